// The private property set on the filter: its data layouts byte by byte, the bridge commands each
// request sends, and the requests refused before anything is sent.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/driver/filter_fixture.h"

namespace vesk::test {
namespace {

class FilterPrivateTest : public FilterTest {
  protected:
    // The bridge commands since the last ClearTraffic, as raw packets.
    Packets Sent() { return Commands(DriverRecords(rig_.Traffic())); }
};

TEST_F(FilterPrivateTest, BridgeStatusCarriesTheFiveStatusBytesAfter24Zeros) {
    rig_.Receiver().SetStatusBytes({0x02, 0x10, 0xEF, 0x08, 0xF7});
    KsAnswer answer =
        Private(KSPROPERTY_TYPE_GET, KSPROPERTY_TUNERPRIVATE_BRIDGE_STATUS, Bytes(32, 0xCC));
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.returned, 32u);
    Bytes expected(24, 0);
    expected.insert(expected.end(), {0x01, 0x10, 0xEF, 0x08, 0xF7, 0x00, 0x00, 0x00});
    EXPECT_EQ(answer.data, expected);
    // One vendor request on the default pipe, no bridge command.
    const auto records = DriverRecords(rig_.Traffic());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(IsVendorRequest(records[0]));
    EXPECT_EQ(records[0].setup.bRequest, BRIDGE_STATUS_REQUEST);

    // A request the bridge never answers: all 32 bytes zero, and still success.
    const uint64_t next = rig_.Receiver().State().control_transfers + 1;
    rig_.Receiver().SetFaults(*sim::FaultPlan::Parse("control-nak@" + std::to_string(next)).plan);
    rig_.ExpectRefusals();
    answer = Private(KSPROPERTY_TYPE_GET, KSPROPERTY_TUNERPRIVATE_BRIDGE_STATUS, Bytes(32, 0xCC));
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.returned, 32u);
    EXPECT_EQ(answer.data, Bytes(32, 0));
}

class FilterFullSpeedTest : public FilterTest {
  protected:
    FilterFullSpeedTest() : FilterTest(FullSpeed()) {}
    static RigOptions FullSpeed() {
        RigOptions options;
        options.receiver.speed = wire::Speed::Full;
        return options;
    }
};

TEST_F(FilterFullSpeedTest, DeviceStatusCarriesTheStatusBlockTheLinkAndTheFilterFlag) {
    Demod(0).Force(0x0188, 0x1234);  // level
    Demod(0).Force(0x01F4, 0x0001);  // errors, high half
    Demod(0).Force(0x01F5, 0x0002);  // errors, low half
    Demod(0).Force(0x01F6, 0x00AB);
    Demod(0).Force(0x01FA, 0x00CD);
    Demod(0).Force(0x01FD, 0x20D0);  // bits 13, 7, 6 and 4
    Bytes on = Le32({0xFFFFFFFF});   // the PID list's count -1: the filter on
    on.resize(132, 0);
    ASSERT_EQ(Private(KSPROPERTY_TYPE_SET, KSPROPERTY_TUNERPRIVATE_PID_LIST, on).status,
              STATUS_SUCCESS);
    rig_.ClearTraffic();

    const KsAnswer answer =
        Private(KSPROPERTY_TYPE_GET, KSPROPERTY_TUNERPRIVATE_DEVICE_STATUS, Bytes(64, 0xCC));
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.returned, 64u);
    Bytes expected(28, 0);  // 24 zeros, then the block's caller word
    expected = Concat(expected, Le32({0x1234, 0x00010002, 0x00AB}));
    expected.resize(52, 0);  // the block's caller bytes
    expected.insert(expected.end(), {0xCD, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00});
    expected.push_back(0x00);  // HighSpeed
    expected.push_back(0x01);  // PidFilterEnabled
    EXPECT_EQ(answer.data, expected);
    EXPECT_EQ(Wire(), (AccessList{R(DEMOD_0, 0x01FD), R(DEMOD_0, 0x01F4), R(DEMOD_0, 0x01F5),
                                  R(DEMOD_0, 0x01F6), R(DEMOD_0, 0x01FA), R(DEMOD_0, 0x0188)}));
}

TEST_F(FilterPrivateTest, RegisterPeekAndPokeOfTheFirstDemodulator) {
    Demod(0).Force(0x01FD, 0x1234);
    // The input follows the header: register, a value that is replaced, two spare bytes that come
    // back as sent. The high half of the register is not part of the address.
    for (uint32_t reg : {0x000001FDu, 0xABCD01FDu}) {
        SCOPED_TRACE(reg);
        rig_.ClearTraffic();
        const Bytes input = Concat(Le32({reg}), {0x77, 0x66, 0xAA, 0xBB});
        const KsAnswer answer = Private(KSPROPERTY_TYPE_GET, KSPROPERTY_TUNERPRIVATE_DEMOD_REGISTER,
                                        Bytes(8, 0xCC), input);
        EXPECT_EQ(answer.status, STATUS_SUCCESS);
        EXPECT_EQ(answer.returned, 8u);
        EXPECT_EQ(answer.data, Concat(Le32({reg}), {0x34, 0x12, 0xAA, 0xBB}));
        EXPECT_EQ(Sent(), (Packets{{0x02, 0x15, 0x81, 0xFD, 0x00, 0x02}}));
    }

    rig_.ClearTraffic();
    const KsAnswer answer = Private(KSPROPERTY_TYPE_SET, KSPROPERTY_TUNERPRIVATE_DEMOD_REGISTER,
                                    Concat(Le32({0xFFFF0123}), {0x67, 0x45, 0x00, 0x00}));
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.returned, 0u);
    EXPECT_EQ(Sent(), (Packets{{0x03, 0x14, 0x01, 0x23, 0x45, 0x67}}));
}

TEST_F(FilterPrivateTest, EepromBytesReadAndWritten) {
    rig_.Receiver().EepromChip().Poke(0x0123, 0x5A);
    const KsAnswer read = Private(KSPROPERTY_TYPE_GET, KSPROPERTY_TUNERPRIVATE_EEPROM_BYTE,
                                  Bytes(8, 0xCC), Concat(Le32({0x0123}), {0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.returned, 8u);
    EXPECT_EQ(read.data, Concat(Le32({0x0123}), {0x5A, 0x22, 0x33, 0x44}));
    EXPECT_EQ(Sent(), (Packets{{0x02, 0xA3, 0x01, 0x23, 0x00, 0x01}}));

    rig_.ClearTraffic();
    const KsAnswer write = Private(KSPROPERTY_TYPE_SET, KSPROPERTY_TUNERPRIVATE_EEPROM_BYTE,
                                   Concat(Le32({0xFFFF0456}), {0xA5, 0x00, 0x00, 0x00}));
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    EXPECT_EQ(write.returned, 0u);
    EXPECT_EQ(Sent(), (Packets{{0x03, 0xA2, 0x04, 0x56, 0xA5}}));
    EXPECT_EQ(rig_.Receiver().EepromChip().Peek(0x0456), 0xA5);
}

TEST_F(FilterPrivateTest, AnUnansweredEepromReadReadsZero) {
    rig_.Receiver().EepromChip().Poke(0x0010, 0x5A);
    rig_.ExpectRefusals();
    rig_.Receiver().I2c().SetNackHook(
        [](uint8_t target, bool read) { return read && (target & 0xFE) == EEPROM_ADDRESS; });
    const KsAnswer read = Private(KSPROPERTY_TYPE_GET, KSPROPERTY_TUNERPRIVATE_EEPROM_BYTE,
                                  Bytes(8, 0xCC), Concat(Le32({0x0010}), {0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.data, Concat(Le32({0x0010}), {0x00, 0x22, 0x33, 0x44}));
}

TEST_F(FilterPrivateTest, ThePidListSetsTheImageTheRunLoads) {
    struct {
        const char* name;
        int32_t count;
        UCHAR enabled_before;
        NTSTATUS status;
        ULONG replaced;  // leading entries taken from the list
        UCHAR enabled;
        LONG pid_count;
    } const cases[] = {
        {"three", 3, 0, STATUS_SUCCESS, 3, 0, 3},
        {"all 32", 32, 1, STATUS_SUCCESS, 32, 1, 32},
        {"filter on", -1, 0, STATUS_SUCCESS, 0, 1, 7},
        {"filter off", -2, 1, STATUS_SUCCESS, 0, 0, 7},
        {"zero", 0, 1, STATUS_SUCCESS, 0, 1, 0},
        {"another negative count", -7, 0, STATUS_SUCCESS, 0, 0, -7},
        // More than the table holds is not taken in part.
        {"33", 33, 1, STATUS_INVALID_PARAMETER, 0, 1, 7},
        {"2^31-1", 0x7FFFFFFF, 0, STATUS_INVALID_PARAMETER, 0, 0, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceContext* context = Context();
        std::vector<ULONG> before(PID_TABLE_SIZE);
        for (ULONG i = 0; i < PID_TABLE_SIZE; ++i) before[i] = context->PidTable[i] = 0x1000 + i;
        context->PidCount = 7;
        context->PidFilterEnabled = c.enabled_before;
        Bytes list = Le32({uint32_t(c.count)});
        for (uint32_t i = 0; i < 32; ++i) Append32(list, 0x0200 + i);

        const KsAnswer answer =
            Private(KSPROPERTY_TYPE_SET, KSPROPERTY_TUNERPRIVATE_PID_LIST, list);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.returned, 0u);
        std::vector<ULONG> expected = before;
        for (ULONG i = 0; i < c.replaced; ++i) expected[i] = 0x0200 + i;
        EXPECT_EQ(PidTable(), expected);
        EXPECT_EQ(context->PidFilterEnabled, c.enabled);
        EXPECT_EQ(context->PidCount, c.pid_count);
    }
    EXPECT_EQ(Wire(), AccessList{});
}

TEST_F(FilterPrivateTest, LastChannelAndRegionMapping) {
    ChannelSettings last = {506000, 8, 2, -1, 1, 3, -1, 2, 0, -1, 0};
    Context()->LastChannel = last;
    KsAnswer answer =
        Private(KSPROPERTY_TYPE_GET, KSPROPERTY_TUNERPRIVATE_LAST_CHANNEL, Bytes(24, 0xCC));
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.returned, 24u);
    Bytes expected(sizeof(last));
    std::memcpy(expected.data(), &last, sizeof(last));
    EXPECT_EQ(answer.data, expected);

    // The value travels after the header; the data buffer says nothing. Any value is kept.
    for (uint32_t value : {0u, 2u, 1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(value);
        answer = Private(KSPROPERTY_TYPE_SET, KSPROPERTY_TUNERPRIVATE_REGION_MAPPING,
                         Le32({0x5A5A5A5A}), Le32({value}));
        EXPECT_EQ(answer.status, STATUS_SUCCESS);
        EXPECT_EQ(answer.returned, 0u);
        EXPECT_EQ(Context()->RegionMappingEnabled, value);
    }
    EXPECT_EQ(Wire(), AccessList{});
}

// Ids 2 and 6 (get) and 5 take input after the header, which the item's sizes do not cover: a
// request that ends before all of it is refused, with nothing sent and nothing changed.
TEST_F(FilterPrivateTest, ARequestThatEndsBeforeItsInputIsRefused) {
    struct {
        ULONG id;
        ULONG flags;
        size_t input;
        size_t data;
    } const items[] = {
        {KSPROPERTY_TUNERPRIVATE_DEMOD_REGISTER, KSPROPERTY_TYPE_GET, 8, 8},
        {KSPROPERTY_TUNERPRIVATE_EEPROM_BYTE, KSPROPERTY_TYPE_GET, 8, 8},
        {KSPROPERTY_TUNERPRIVATE_REGION_MAPPING, KSPROPERTY_TYPE_SET, 4, 4},
    };
    Context()->RegionMappingEnabled = 1;
    for (const auto& item : items) {
        for (size_t length = 0; length < item.input; ++length) {
            SCOPED_TRACE(::testing::Message() << "id " << item.id << ", " << length << " bytes");
            const KsAnswer answer =
                Private(item.flags, item.id, Bytes(item.data, 0xCC), Bytes(length, 0));
            EXPECT_EQ(answer.status, STATUS_INVALID_BUFFER_SIZE);
            EXPECT_EQ(answer.returned, 0u);
            EXPECT_EQ(answer.data, Bytes(item.data, 0xCC));
        }
    }
    EXPECT_EQ(Context()->RegionMappingEnabled, 1u);
    EXPECT_EQ(Wire(), AccessList{});
}

}  // namespace
}  // namespace vesk::test
