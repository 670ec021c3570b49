// Every property and method item the filter answers, tried with every flag a caller can give, every
// data length from 0 to the item's size plus 8, request lengths short and long, and garbage
// content, on the filter, on each node and on a node that does not exist.
//
// The items are the driver's own, read from its filter descriptor (the filter's table and each
// node's), the class sets every filter answers (pins, topology, general) and the BDA topology set
// the support library answers, each with an id past its last one, and a set nobody has: the table
// of fuzz/filter_items.h, which the properties fuzzer sends in sequences.
//
// What must hold for every request:
//   - the status is one of a small clear set: success, the size query's overflow, a buffer too
//     small, a request too short, something not found, a refused parameter, a table run full;
//   - a request that fails sends nothing to the receiver and changes nothing in the driver's
//     record of it; so does the size query;
//   - a get or a basic-support request writes nothing to the receiver (it may read) and changes
//     nothing but the record of the last lock, which a lock test keeps;
//   - a set of a node's tuning or demodulator value, given the value it already holds, sends
//     nothing (that is also how the fuzz keeps clear of tunes, ~30 ms of wall time each: a set
//     of such an item carries the stored value in its first four bytes, garbage after them);
//   - nothing writes past the caller's buffers (the ASan build sees every byte: the buffers are
//     exactly as long as the lengths given) and the verifier finds nothing.
// The private register and EEPROM pokes carry garbage values, but a register in a range the
// demodulator keeps as plain storage and an address inside the EEPROM, so that a poke does not
// move the chip off its address or make it refuse the write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bdasup.h"
#include "fuzz/filter_items.h"
#include "platform/ks/ks_user.h"
#include "tests/driver/tuning_fixture.h"

namespace vesk::test {
namespace {

using hardening::KsItem;
using hardening::Target;
constexpr ULONG MISSING_NODE = 3;

// What of the driver's record of the receiver a request could change, field by field.
struct Field {
    const char* name;
    size_t offset;
    size_t size;
};
#define RECORD_FIELD(name) Field{#name, offsetof(DeviceContext, name), sizeof(DeviceContext::name)}
const Field RECORD_FIELDS[] = {
    RECORD_FIELD(Frequency),        RECORD_FIELD(FrequencyMultiplier),
    RECORD_FIELD(Bandwidth),        RECORD_FIELD(InnerFecRate),
    RECORD_FIELD(OuterFecRate),     RECORD_FIELD(Modulation),
    RECORD_FIELD(TransmissionMode), RECORD_FIELD(GuardInterval),
    RECORD_FIELD(SpectralInversion), RECORD_FIELD(LastChannel),
    RECORD_FIELD(PidFilterEnabled), RECORD_FIELD(PidTable),
    RECORD_FIELD(PidCount),         RECORD_FIELD(RegionMappingEnabled),
    RECORD_FIELD(LockedFrequency),  RECORD_FIELD(CurrentMapIndex),
    RECORD_FIELD(Filter),           RECORD_FIELD(OutputPin),
    RECORD_FIELD(StreamState),
};
#undef RECORD_FIELD

using Snapshot = std::vector<std::vector<uint8_t>>;

Snapshot SnapshotOf(const DeviceContext* context) {
    Snapshot snapshot;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(context);
    for (const Field& field : RECORD_FIELDS) {
        snapshot.emplace_back(bytes + field.offset, bytes + field.offset + field.size);
    }
    return snapshot;
}

// The fields that differ, but for the one named `except`; empty when none does.
std::string Differences(const Snapshot& a, const Snapshot& b, const char* except = "") {
    std::string text;
    for (size_t i = 0; i < std::size(RECORD_FIELDS); ++i) {
        if (a[i] == b[i] || std::strcmp(RECORD_FIELDS[i].name, except) == 0) continue;
        text += std::string(text.empty() ? "" : ", ") + RECORD_FIELDS[i].name;
    }
    return text;
}

bool IsWrite(const Bytes& packet) {
    // I2C writes (demodulator registers, tuner frames, the EEPROM) and bridge control commands.
    return !packet.empty() && (packet[0] == 0x03 || packet[0] == 0x07);
}

// One request as sent.
struct Shot {
    ULONG flags;
    ULONG request_length;
    ULONG data_length;
};

class FilterFuzzTest : public TuningTest, public ::testing::WithParamInterface<Target> {
  protected:
    // The request bytes for `item` at `target` with `flags`: the header, then garbage up to
    // `length` bytes.
    std::vector<uint8_t> Request(const KsItem& item, Target target, ULONG flags, ULONG length,
                                 std::mt19937& random) {
        std::vector<uint8_t> full(std::max<size_t>(length, sizeof(KSP_NODE)));
        for (uint8_t& byte : full) byte = static_cast<uint8_t>(random());
        KSP_NODE header{};
        header.Property.Set = item.set;
        header.Property.Id = item.id;
        header.Property.Flags =
            flags | (target ? (item.method ? KSMETHOD_TYPE_TOPOLOGY : KSPROPERTY_TYPE_TOPOLOGY)
                            : 0);
        header.NodeId = target.value_or(0);
        std::memcpy(full.data(), &header, target ? sizeof(KSP_NODE) : sizeof(KSPROPERTY));
        hardening::TamePrivatePacket(item, full.data() + sizeof(KSPROPERTY),
                                     full.size() - sizeof(KSPROPERTY));
        full.resize(length);
        return full;
    }

    // The data: garbage, except for a set of a node value that could tune, at its own node, once
    // garbage has been taken there: from then on the stored value, then garbage.
    std::vector<uint8_t> Data(const KsItem& item, Target target, ULONG flags, ULONG length,
                              std::mt19937& random, bool* repeats) {
        std::vector<uint8_t> data(length);
        for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
        const bool set = !item.method && (flags & KSPROPERTY_TYPE_SET) != 0;
        *repeats = set && item.tuning_value && target == item.home && garbage_taken_ &&
                   length >= sizeof(ULONG);
        if (*repeats) {
            const KsAnswer stored = Get(item.set, item.id, item.home);
            EXPECT_EQ(stored.status, STATUS_SUCCESS);
            std::memcpy(data.data(), stored.data.data(), sizeof(ULONG));
        }
        if (set) hardening::TamePrivatePacket(item, data.data(), length);
        return data;
    }

    void Try(const KsItem& item, Target target, const Shot& shot, std::mt19937& random) {
        const std::vector<uint8_t> request =
            Request(item, target, shot.flags, shot.request_length, random);
        bool repeats = false;
        std::vector<uint8_t> data =
            Data(item, target, shot.flags, shot.data_length, random, &repeats);
        const DeviceContext* context = Context();
        rig_->ClearTraffic();
        const Snapshot before = SnapshotOf(context);
        ULONG returned = 0;
        const NTSTATUS status =
            item.method
                ? platform::KsMethod(filter_, request, data.data(), shot.data_length,
                                     &returned)
                : platform::KsProperty(filter_, request, data.data(), shot.data_length,
                                       &returned);
        const Snapshot after = SnapshotOf(context);
        const std::vector<platform::UrbRecord> records = DriverRecords(rig_->Traffic());
        const Packets commands = vesk::test::Commands(records);
        ++requests_;

        std::ostringstream where;
        where << item.set_name << " " << item.id << (item.method ? " (method)" : "") << " at "
              << (target ? "node " + std::to_string(*target) : std::string("the filter"))
              << ", flags 0x" << std::hex << shot.flags << std::dec << ", request "
              << shot.request_length << " bytes, data " << shot.data_length
              << " bytes: status 0x" << std::hex << static_cast<ULONG>(status) << std::dec;
        auto fail = [&](const std::string& what) {
            if (failures_++ < 25) ADD_FAILURE() << where.str() << ": " << what;
        };

        if (!hardening::IsClearStatus(status)) fail("a status outside the clear set");
        // A size query or a buffer too small learns the size it needs; anything else, what was
        // written.
        if (NT_SUCCESS(status) && returned > shot.data_length) {
            fail("more bytes returned than the buffer holds");
        }
        const bool reads_only = item.method || (shot.flags & KSPROPERTY_TYPE_SET) == 0;
        const bool table_full = IsEqualGUID(item.set, KSPROPSETID_BdaPIDFilter) &&
                                item.id == KSPROPERTY_BDA_PIDFILTER_MAP_PIDS &&
                                status == STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) {
            if (!records.empty()) fail("a refused request reached the receiver");
            const std::string changed = Differences(before, after);
            if (!changed.empty() && !table_full) fail("a refused request changed " + changed);
            return;
        }
        if (reads_only) {
            for (const Bytes& packet : commands) {
                if (IsWrite(packet)) fail("a get or support request wrote to the receiver");
            }
            // A lock test keeps the frequency at which it found lock.
            const std::string changed = Differences(before, after, "LockedFrequency");
            if (!changed.empty()) fail("a get or support request changed " + changed);
        } else if (repeats) {
            if (!records.empty()) fail("the stored value again reached the receiver");
            const std::string changed = Differences(before, after);
            if (!changed.empty()) fail("the stored value again changed " + changed);
        } else if (item.tuning_value) {
            garbage_taken_ = true;
        }
    }

    // Every shot for one item at one target.
    std::vector<Shot> Shots(const KsItem& item, Target target) {
        const ULONG header = target ? sizeof(KSP_NODE) : sizeof(KSPROPERTY);
        const ULONG full = std::max(item.min_request, header) + item.min_data + 8;
        std::set<ULONG> request_lengths = {0,
                                           16,
                                           sizeof(KSPROPERTY) - 1,
                                           sizeof(KSPROPERTY),
                                           sizeof(KSP_NODE) - 1,
                                           sizeof(KSP_NODE),
                                           item.min_request - 1,
                                           item.min_request,
                                           item.min_request + 8,
                                           header + item.min_data - 1,
                                           header + item.min_data,
                                           full};
        std::vector<ULONG> flags;
        if (item.method) {
            flags = {item.method_flags, KSMETHOD_TYPE_SEND, KSMETHOD_TYPE_BASICSUPPORT};
        } else {
            flags = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT};
        }
        std::vector<Shot> shots;
        for (ULONG f : flags) {
            // Every data length with a request long enough for any input after the header.
            for (ULONG data = 0; data <= item.min_data + 8; ++data) shots.push_back({f, full, data});
            // Every request length with a data buffer short, exact and long.
            for (ULONG length : request_lengths) {
                if (length > 0x1000) continue;  // item.min_request - 1 of an item without one
                for (ULONG data : {0u, item.min_data > 0 ? item.min_data - 1 : 1u, item.min_data,
                                   item.min_data + 8}) {
                    shots.push_back({f, length, data});
                }
            }
        }
        return shots;
    }

    // The item now tried took a garbage value (and may have tuned to it).
    bool garbage_taken_ = false;
    size_t requests_ = 0;
    size_t failures_ = 0;
};

TEST_P(FilterFuzzTest, EveryItemEveryLengthEveryFlag) {
    Start();
    const Target target = GetParam();
    const std::vector<KsItem> items = hardening::FilterItems();
    ASSERT_GT(items.size(), 40u) << "the descriptor lists the filter's and the nodes' items";
    for (const KsItem& item : items) {
        std::seed_seq seed{item.id, item.set.Data1, target.value_or(0xFFFF),
                           static_cast<ULONG>(item.method)};
        std::mt19937 random(seed);
        garbage_taken_ = false;
        for (const Shot& shot : Shots(item, target)) Try(item, target, shot, random);
    }
    EXPECT_EQ(failures_, 0u) << "of " << requests_ << " requests";

    // The filter still answers, and the receiver still tunes and locks.
    EXPECT_EQ(SetRegionMapping(1), STATUS_SUCCESS);
    EXPECT_EQ(SetBandwidth(8), STATUS_SUCCESS);
    EXPECT_EQ(SetFrequency(MULTIPLEX_KHZ), STATUS_SUCCESS);
    EXPECT_EQ(Locked(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Targets, FilterFuzzTest,
                         ::testing::Values(Target{}, Target{TUNER_NODE}, Target{DEMODULATOR_NODE},
                                           Target{PID_FILTER_NODE}, Target{MISSING_NODE}),
                         [](const ::testing::TestParamInfo<Target>& info) {
                             return info.param ? "Node" + std::to_string(*info.param)
                                               : std::string("Filter");
                         });

}  // namespace
}  // namespace vesk::test
