// The property, method and pin-request fuzz target: a warm receiver started on a machine of its
// own, its BDA filter opened as a graph opens it, then a sequence of requests the input spells
// out, each sent raw through DeviceIoControl so that any length is possible:
//   - property and method requests on a filter or a pin: an item of the filter's, its nodes', the
//     class sets', a pin's connection set or an unknown set (fuzz/filter_items.h), any flags, a
//     node or none, the request and the data buffer short, exact or long, with any content;
//   - data intersections with ranges built from the pins' own, bent or garbage;
//   - pin creation with the intersected format, a bent one or garbage, and a bent connection;
//   - run-state changes in any order, stream reads with bent headers on any pin, waits on the
//     machine's clock while frames come, cancels and closes; a second filter opened and closed;
//   - the system's sleep and wake, and the cable pulled, with whatever is open at the time.
// Every buffer is exactly as long as its length (ASan sees every byte). After the sequence every
// handle is closed and the machine shut down.
//
// What aborts (a finding, as a crash or a sanitizer report does): a status outside the clear set
// a request of its kind may answer, more bytes returned than the buffer holds, a frame filled
// past its extent, a refused request that reached the receiver, anything the receiver refused
// (a command, an I2C transfer) after the start, the transport output still on once every pin is
// closed, a pool block or handle left behind, a verifier finding. The message names the request.
//
// A set of a tuning value (frequency, bandwidth, a demodulator parameter) at its node tunes, ~30 ms
// of wall time: unless the input lets it through (at most kTunesPerInput per input), such a set
// carries the value the node holds in its first four bytes, which the driver takes without
// sending anything. Private register and EEPROM pokes are tamed as the table test tames them.
//
// Input format: a sequence of operations, each an opcode byte (modulo the number of operations)
// and its fields, read as the Op* functions below read them; an input that ends early reads
// zeros. VESK_PROPERTIES_TRACE=1 in the environment prints every operation and its status.
//
// Seeds: with VESK_PROPERTIES_SEEDS=FOLDER in the environment, the binary (the fuzzer or the corpus
// replay) writes the seed corpus into FOLDER, each seed run once to check that it finds nothing,
// and exits: one input per item in its normal shape, the tune, the pins created in their
// intersected formats and run with frames queued, run-state changes in odd orders.
//
//     VESK_PROPERTIES_SEEDS=/tmp/seeds build/fuzz/fuzz_corpus_properties -
//     build-fuzz/fuzz/fuzz_properties -merge=1 fuzz/corpus/properties /tmp/seeds
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bdamedia.h"
#include "bdasup.h"
#include "filter/filter.h"
#include "fuzz/filter_items.h"
#include "fuzz/receiver_life.h"
#include "host/graph.h"
#include "host/info.h"
#include "platform/clock/clock.h"
#include "platform/io/user_file.h"
#include "platform/ks/ks_user.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "sim/fault/refusal_log.h"
#include "sim/sky/sky.h"

namespace {

using vesk::hardening::KsItem;
using vesk::hardening::ReceiverLife;

constexpr ULONG kPropertyHeader = sizeof(KSPROPERTY);
constexpr ULONG kNodeHeader = sizeof(KSP_NODE);
constexpr size_t kMaxFilters = 2;
constexpr size_t kMaxPins = 4;
constexpr int kTunesPerInput = 2;
// How long the surprise removal may take to reach the driver once the cable is out.
constexpr uint64_t kRemovalWaitNs = 1'000'000'000;
// The longest request, data buffer, format and frame an input may ask for.
constexpr ULONG kMaxRequest = 4096;
constexpr ULONG kMaxData = 8192;
constexpr ULONG kMaxFrame = 65536;
// The name a pin is created under below its filter, and the separator before its parameters.
constexpr std::u16string_view kPinCreateName = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}\\";
// A full transfer of the stream endpoint: the frame a graph gives the output pin.
constexpr ULONG kFullFrame = 39'480;

// ------------------------------------------------------------------------------------------
// The input

class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return size_ == 0; }
    uint8_t Byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
    uint32_t U32() { return static_cast<uint32_t>(U16() | static_cast<uint32_t>(U16()) << 16); }

    // Content of `length` bytes: 0 zeros, 1 0xFF, 2 bytes of the input (zeros past its end),
    // 3 little words (each 32-bit word 0..3 from one byte of the input: pin ids, node ids, counts).
    void Fill(uint8_t* out, size_t length, uint8_t mode) {
        switch (mode & 3) {
            case 0:
                std::memset(out, 0, length);
                break;
            case 1:
                std::memset(out, 0xFF, length);
                break;
            case 2:
                for (size_t i = 0; i < length; ++i) out[i] = Byte();
                break;
            case 3:
                for (size_t i = 0; i < length; ++i) out[i] = i % 4 == 0 ? Byte() % 4 : 0;
                break;
        }
    }

  private:
    const uint8_t* data_;
    size_t size_;
};

// What the seeds are written with: the same fields in the same order.
class Writer {
  public:
    Writer& Byte(unsigned value) {
        bytes_.push_back(static_cast<uint8_t>(value));
        return *this;
    }
    Writer& U16(unsigned value) { return Byte(value).Byte(value >> 8); }
    Writer& U32(uint32_t value) { return U16(value).U16(value >> 16); }
    Writer& Raw(std::span<const uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

// Buffers exactly as long as asked: an empty one is still a pointer ASan watches.
std::unique_ptr<uint8_t[]> Buffer(size_t length) {
    return std::unique_ptr<uint8_t[]>(new uint8_t[length]);
}

// ------------------------------------------------------------------------------------------
// What every input shares: the sky, the item tables, the pins' ranges.

struct Tables {
    std::shared_ptr<const sim::Sky> sky;
    std::vector<KsItem> filter_items = vesk::hardening::FilterItems();
    std::vector<KsItem> pin_items;  // the pin's own, then the filter's (node requests reach them)
    std::vector<std::vector<uint8_t>> ranges = vesk::hardening::PinFactoryRanges();
    bool trace = std::getenv("VESK_PROPERTIES_TRACE") != nullptr;

    Tables() {
        sim::LoadedSky loaded = sim::Sky::Load(sim::Sky::DefaultRegionPath());
        if (!loaded.sky) {
            std::fprintf(stderr, "properties: the default sky: %s\n", loaded.error.c_str());
            std::abort();
        }
        sky = std::make_shared<const sim::Sky>(std::move(*loaded.sky));
        pin_items = vesk::hardening::PinItems();
        pin_items.insert(pin_items.end(), filter_items.begin(), filter_items.end());
        if (ranges.size() < 2 || ranges[0].empty() || ranges[1].empty()) {
            std::fprintf(stderr, "properties: the filter has no input and output pin ranges\n");
            std::abort();
        }
    }
};

const Tables& Shared() {
    static const Tables tables;
    return tables;
}

// ------------------------------------------------------------------------------------------
// One input's session

enum Op : uint8_t {
    kRequest,      // a property or method request on a filter or a pin
    kIntersect,    // KSPROPERTY_PIN_DATAINTERSECTION with ranges the input builds
    kCreatePin,    // a pin below a filter
    kSetState,     // KSPROPERTY_CONNECTION_STATE of a pin, set or got
    kRead,         // IOCTL_KS_READ_STREAM with frames the input describes
    kWait,         // completions taken for a while on the machine's clock
    kClosePin,
    kCancelPin,
    kOpenFilter,
    kCloseFilter,
    kSystem,  // the system sleeps and wakes, or the cable is pulled
    kOps
};

struct Pin {
    platform::UserFile file;
    ULONG factory = 0;
};

// A read in flight: its headers and frames stay put until its completion is taken.
struct Read {
    std::unique_ptr<uint8_t[]> headers;
    ULONG headers_length = 0;
    std::vector<ULONG> extents;  // each frame's FrameExtent as given, for the check
    std::vector<std::unique_ptr<uint8_t[]>> frames;
    std::string what;
};

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

[[noreturn]] void Finding(const std::string& what) {
    std::fprintf(stderr, "properties: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

class Session {
  public:
    explicit Session(const Tables& tables)
        : tables_(tables), life_(Options(tables)), queue_(life_.Machine()) {}

    void Run(Input& input);

  private:
    static vesk::hardening::LifeOptions Options(const Tables& tables) {
        vesk::hardening::LifeOptions options;
        options.machine.transfers_in_waiting_threads = true;  // cheaper, same wire
        options.receiver.front_end.sky = tables.sky;
        return options;
    }

    void Trace(const std::string& what, NTSTATUS status) const {
        if (tables_.trace)
            std::fprintf(stderr, "  %s: %s\n", what.c_str(), vesk::host::StatusName(status).c_str());
    }
    // A status outside `clear` is a finding.
    void Expect(const std::string& what, NTSTATUS status,
                std::initializer_list<NTSTATUS> clear) const {
        Trace(what, status);
        if (std::find(clear.begin(), clear.end(), status) == clear.end() &&
            !(removed_ && status == STATUS_DEVICE_NOT_CONNECTED))
            Finding(what + ": status " + Hex(static_cast<ULONG>(status)) + " (" +
                    vesk::host::StatusName(status) + ") outside the clear set");
    }

    const platform::UserFile* FilterAt(uint8_t index) const {
        if (filters_.empty()) return nullptr;
        return &filters_[index % filters_.size()];
    }
    Pin* PinAt(uint8_t index) { return pins_.empty() ? nullptr : &pins_[index % pins_.size()]; }
    // URBs the driver sent so far; only counted while no pin exists (a stream sends its own).
    std::optional<uint64_t> QuietUrbs() const {
        if (!pins_.empty() || removed_) return std::nullopt;
        return life_.DriverUrbs();
    }

    void OpRequest(Input& input);
    void OpIntersect(Input& input);
    void OpCreatePin(Input& input);
    void OpSetState(Input& input);
    void OpRead(Input& input);
    void OpWait(Input& input);
    void OpSystem(Input& input);
    // Pulls the cable with every handle open and waits for the surprise removal.
    void PullCable();
    // A request's status is clear: one of the clear set, or, once the receiver is gone, its
    // being gone.
    bool Clear(NTSTATUS status) const {
        return vesk::hardening::IsClearStatus(status) ||
               (removed_ && status == STATUS_DEVICE_NOT_CONNECTED);
    }
    void OpenFilter();
    // Takes one completion (until `deadline_ns`; none: until one comes) and checks its frames.
    bool TakeCompletion(std::optional<uint64_t> deadline_ns);
    void End();

    const Tables& tables_;
    ReceiverLife life_;
    std::u16string link_;
    std::vector<platform::UserFile> filters_;
    std::vector<Pin> pins_;
    platform::IoCompletionQueue queue_;
    std::map<uint64_t, Read> reads_;
    uint64_t next_key_ = 0;
    int tunes_left_ = kTunesPerInput;
    bool removed_ = false;  // the cable was pulled: the handles stay, the receiver is gone
    bool slept_ = false;    // the one sleep and wake of an input (the wake tunes again)
    // The format each pin factory's last data intersection answered.
    std::optional<std::vector<uint8_t>> intersected_[2];
};

void Session::Run(Input& input) {
    if (std::string error = life_.Run(vesk::hardening::Flow::Start); !error.empty())
        Finding("a warm receiver did not start: " + error);
    // What the receiver refused while it started (a probe of a chip that is not there) is the
    // start's business; from here on the driver sends only what the receiver takes.
    life_.Receiver().ClearRefusals();
    vesk::host::Graph graph;
    if (std::string error = vesk::host::Graph::Open(life_.Machine(), &graph); !error.empty())
        Finding("the filter did not open: " + error);
    link_ = graph.Link();
    graph.Close();
    OpenFilter();
    while (!input.Empty()) {
        switch (input.Byte() % kOps) {
            case kRequest:
                OpRequest(input);
                break;
            case kIntersect:
                OpIntersect(input);
                break;
            case kCreatePin:
                OpCreatePin(input);
                break;
            case kSetState:
                OpSetState(input);
                break;
            case kRead:
                OpRead(input);
                break;
            case kWait:
                OpWait(input);
                break;
            case kClosePin:
                if (Pin* pin = PinAt(input.Byte())) {
                    Trace("close pin " + std::to_string(pin - pins_.data()), STATUS_SUCCESS);
                    pins_.erase(pins_.begin() + (pin - pins_.data()));
                }
                break;
            case kCancelPin:
                if (Pin* pin = PinAt(input.Byte())) {
                    Trace("cancel the reads of pin " + std::to_string(pin - pins_.data()),
                          STATUS_SUCCESS);
                    pin->file.CancelIo();
                }
                break;
            case kOpenFilter:
                if (filters_.size() < kMaxFilters) OpenFilter();
                break;
            case kCloseFilter:
                if (!filters_.empty()) {
                    const size_t index = input.Byte() % filters_.size();
                    Trace("close filter " + std::to_string(index), STATUS_SUCCESS);
                    filters_.erase(filters_.begin() + static_cast<std::ptrdiff_t>(index));
                }
                break;
            case kSystem:
                OpSystem(input);
                break;
        }
    }
    End();
}

void Session::OpenFilter() {
    platform::UserFile file;
    const NTSTATUS status = platform::UserFile::Open(life_.Machine(), link_, &file);
    Expect("open filter", status,
           {STATUS_SUCCESS, STATUS_DEVICE_BUSY,
            removed_ ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS});
    if (NT_SUCCESS(status)) filters_.push_back(std::move(file));
}

// b0: object (bit 0 a pin, bits 1-2 which), ioctl (bits 3-4: 0-2 the item's, 3 another), a tune let
//     through (bit 5); b1: the item; b2: flags (bits 0-2), node (bits 3-4: the item's home, none,
//     the small number in bits 5-7, a raw number); b3: request length (bits 0-1: exact, short by
//     bits 2-7, long by them, raw); b4: data length (the same, long by four times them); b5:
//     content of the request after its header (bits 0-1) and of the data (bits 2-3).
// Then as the choices need: raw flags, raw node, raw request length, raw data length, the
// request's content, the data's content.
void Session::OpRequest(Input& input) {
    const uint8_t b0 = input.Byte(), b1 = input.Byte(), b2 = input.Byte(), b3 = input.Byte(),
                  b4 = input.Byte(), b5 = input.Byte();
    const bool on_pin = (b0 & 1) != 0 && !pins_.empty();
    const platform::UserFile* object =
        on_pin ? &PinAt(static_cast<uint8_t>(b0 >> 1 & 3))->file : FilterAt(b0 >> 1 & 3);
    if (object == nullptr) return;
    const std::vector<KsItem>& items = on_pin ? tables_.pin_items : tables_.filter_items;
    const KsItem& item = items[b1 % items.size()];

    ULONG flags = 0;
    const uint8_t flag_choice = b2 & 7;
    if (flag_choice == 6) {
        flags = input.U32();
    } else if (item.method) {
        const ULONG choices[] = {item.method_flags,        KSMETHOD_TYPE_SEND,
                                 KSMETHOD_TYPE_BASICSUPPORT, KSMETHOD_TYPE_SETSUPPORT,
                                 KSMETHOD_TYPE_WRITE,        KSMETHOD_TYPE_MODIFY,
                                 0,                          KSMETHOD_TYPE_SOURCE};
        flags = choices[flag_choice];
    } else {
        const ULONG choices[] = {KSPROPERTY_TYPE_GET,        KSPROPERTY_TYPE_SET,
                                 KSPROPERTY_TYPE_BASICSUPPORT, KSPROPERTY_TYPE_SETSUPPORT,
                                 KSPROPERTY_TYPE_GET,        KSPROPERTY_TYPE_SET,
                                 0,                          0};
        flags = choices[flag_choice];
    }
    vesk::hardening::Target node;
    switch (b2 >> 3 & 3) {
        case 0:
            node = item.home;
            break;
        case 1:
            break;
        case 2:
            node = static_cast<ULONG>(b2 >> 5);
            break;
        case 3:
            node = input.U32();
            break;
    }
    const ULONG topology = item.method ? KSMETHOD_TYPE_TOPOLOGY : KSPROPERTY_TYPE_TOPOLOGY;
    if (node) flags |= topology;

    const ULONG header = node ? kNodeHeader : kPropertyHeader;
    const ULONG exact_request = std::max(item.min_request, header);
    const uint8_t k_request = b3 >> 2;
    ULONG request_length = exact_request;
    switch (b3 & 3) {
        case 1:
            request_length = exact_request > k_request ? exact_request - k_request : 0;
            break;
        case 2:
            request_length = exact_request + k_request;
            break;
        case 3:
            request_length = input.U16() % (kMaxRequest + 1);
            break;
    }
    const uint8_t k_data = b4 >> 2;
    ULONG data_length = item.min_data;
    switch (b4 & 3) {
        case 1:
            data_length = item.min_data > k_data ? item.min_data - k_data : 0;
            break;
        case 2:
            data_length = item.min_data + 4u * k_data;
            break;
        case 3:
            data_length = input.U16() % (kMaxData + 1);
            break;
    }

    std::unique_ptr<uint8_t[]> request = Buffer(request_length);
    KSP_NODE full{};
    full.Property.Set = item.set;
    full.Property.Id = item.id;
    full.Property.Flags = flags;
    full.NodeId = node.value_or(0);
    const ULONG written = std::min(request_length, header);
    std::memcpy(request.get(), &full, written);
    input.Fill(request.get() + written, request_length - written, b5 & 3);
    std::unique_ptr<uint8_t[]> data = Buffer(data_length);
    input.Fill(data.get(), data_length, b5 >> 2 & 3);
    if (request_length > kPropertyHeader) {
        vesk::hardening::TamePrivatePacket(item, request.get() + kPropertyHeader,
                                           request_length - kPropertyHeader);
    }
    vesk::hardening::TamePrivatePacket(item, data.get(), data_length);

    ULONG code = item.method ? IOCTL_KS_METHOD : IOCTL_KS_PROPERTY;
    if ((b0 >> 3 & 3) == 3) {
        const ULONG others[] = {item.method ? IOCTL_KS_PROPERTY : IOCTL_KS_METHOD,
                                IOCTL_KS_ENABLE_EVENT, IOCTL_KS_DISABLE_EVENT,
                                IOCTL_KS_WRITE_STREAM};
        code = others[b1 % 4];
    }

    // A set of a tuning value at a node: the value the node holds, unless a tune is let through.
    // The node is what the request says once it is long enough to say it.
    const bool reaches_node = (flags & topology) != 0 && request_length >= kNodeHeader;
    if (code == IOCTL_KS_PROPERTY && (flags & ~topology) == KSPROPERTY_TYPE_SET &&
        vesk::hardening::IsTuningSet(item.set) && reaches_node && data_length >= sizeof(ULONG)) {
        if ((b0 & 0x20) != 0 && tunes_left_ > 0) {
            --tunes_left_;
        } else {
            const std::vector<uint8_t> get = platform::KsRequest(
                item.set, item.id, KSPROPERTY_TYPE_GET, full.NodeId);
            ULONG stored = 0, returned = 0;
            if (NT_SUCCESS(platform::KsProperty(*object, get, &stored, sizeof(stored), &returned)))
                std::memcpy(data.get(), &stored, sizeof(stored));
        }
    }

    std::string what = std::string(on_pin ? "pin" : "filter") + " " +
                       (code == IOCTL_KS_PROPERTY ? "property"
                        : code == IOCTL_KS_METHOD ? "method"
                                                  : "ioctl " + Hex(code)) +
                       " " + item.set_name + " " + std::to_string(item.id) + " at " +
                       (node ? "node " + std::to_string(*node) : std::string("the object")) +
                       ", flags " + Hex(flags) + ", request " + std::to_string(request_length) +
                       " bytes, data " + std::to_string(data_length) + " bytes";
    const std::optional<uint64_t> urbs = QuietUrbs();
    ULONG returned = 0;
    const NTSTATUS status = object->DeviceIoControl(code, request.get(), request_length,
                                                    data.get(), data_length, &returned);
    Trace(what, status);
    if (!Clear(status))
        Finding(what + ": status " + Hex(static_cast<ULONG>(status)) + " (" +
                vesk::host::StatusName(status) + ") outside the clear set");
    if (NT_SUCCESS(status) && returned > data_length)
        Finding(what + ": " + std::to_string(returned) + " bytes returned");
    const bool refused = !NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW;
    if (refused && urbs && *urbs != life_.DriverUrbs())
        Finding(what + ": refused (" + vesk::host::StatusName(status) +
                ") after it reached the receiver");
}

// b0: pin factory (bits 0-1: 0-2, or 3: raw), filter (bit 2), ranges (bits 3-4), list size raw
//     (bit 5), count raw (bit 6); b1: data length (bits 0-1: the factory's format, none, raw,
//     short of it by bits 2-7). Each range: r0: kind (bits 0-1: the factory's, the other
//     factory's, the factory's with wildcards in bits 5-7, garbage), FormatSize (bits 2-3: its
//     own, short, long, raw), list room (bit 4: its FormatSize, or r1 bytes); r1.
void Session::OpIntersect(Input& input) {
    const uint8_t b0 = input.Byte(), b1 = input.Byte();
    const ULONG factory = (b0 & 3) == 3 ? input.U32() : (b0 & 3);
    const platform::UserFile* filter = FilterAt(b0 >> 2 & 1);
    const size_t count = b0 >> 3 & 3;
    std::vector<uint8_t> list(sizeof(KSMULTIPLE_ITEM));
    for (size_t r = 0; r < count; ++r) {
        const uint8_t r0 = input.Byte(), r1 = input.Byte();
        const std::vector<uint8_t>& own = tables_.ranges[factory % 2];
        const std::vector<uint8_t>& other = tables_.ranges[(factory + 1) % 2];
        std::vector<uint8_t> range = (r0 & 3) == 1 ? other : own;
        ULONG format_size = static_cast<ULONG>(range.size());
        switch (r0 >> 2 & 3) {
            case 1:
                format_size = format_size > r1 ? format_size - r1 : 0;
                break;
            case 2:
                format_size += r1;
                break;
            case 3:
                format_size = input.U32();
                break;
        }
        const size_t room = (r0 & 0x10) == 0 ? (std::min<ULONG>(format_size, 512) + 7) & ~size_t{7}
                                             : r1;
        range.resize(room);
        if ((r0 & 3) == 3) input.Fill(range.data(), range.size(), 2);
        if ((r0 & 3) == 2) {
            // Major format, subformat, specifier: each a wildcard when its bit says so.
            for (int g = 0; g < 3; ++g) {
                const size_t at = offsetof(KSDATARANGE, MajorFormat) + g * sizeof(GUID);
                if ((r0 >> (5 + g) & 1) != 0 && at + sizeof(GUID) <= range.size())
                    std::memcpy(range.data() + at, &KSDATAFORMAT_TYPE_WILDCARD, sizeof(GUID));
            }
        }
        if (range.size() >= sizeof(ULONG)) std::memcpy(range.data(), &format_size, sizeof(ULONG));
        list.insert(list.end(), range.begin(), range.end());
    }
    KSMULTIPLE_ITEM header{static_cast<ULONG>(list.size()), static_cast<ULONG>(count)};
    if ((b0 & 0x20) != 0) header.Size = input.U32();
    if ((b0 & 0x40) != 0) header.Count = input.U32();
    std::memcpy(list.data(), &header, sizeof(header));
    const ULONG format_size = static_cast<ULONG>(tables_.ranges[factory % 2].size());
    ULONG data_length = format_size;
    switch (b1 & 3) {
        case 1:
            data_length = 0;
            break;
        case 2:
            data_length = input.U16() % (kMaxData + 1);
            break;
        case 3:
            data_length = format_size > (b1 >> 2) ? format_size - (b1 >> 2) : 0;
            break;
    }
    if (filter == nullptr) return;

    KSP_PIN pin{};
    pin.Property.Set = KSPROPSETID_Pin;
    pin.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
    pin.Property.Flags = KSPROPERTY_TYPE_GET;
    pin.PinId = factory;
    const ULONG request_length = static_cast<ULONG>(sizeof(pin) + list.size());
    std::unique_ptr<uint8_t[]> request = Buffer(request_length);
    std::memcpy(request.get(), &pin, sizeof(pin));
    std::memcpy(request.get() + sizeof(pin), list.data(), list.size());
    std::unique_ptr<uint8_t[]> data = Buffer(data_length);
    std::memset(data.get(), 0xCD, data_length);
    ULONG returned = 0;
    const NTSTATUS status = filter->DeviceIoControl(IOCTL_KS_PROPERTY, request.get(),
                                                    request_length, data.get(), data_length,
                                                    &returned);
    const std::string what = "data intersection of pin factory " + std::to_string(factory) +
                             " with " + std::to_string(count) + " ranges (list " +
                             std::to_string(header.Size) + " bytes, count " +
                             std::to_string(header.Count) + "), data " +
                             std::to_string(data_length) + " bytes";
    Trace(what, status);
    if (!Clear(status) && status != STATUS_NO_MATCH)
        Finding(what + ": status " + Hex(static_cast<ULONG>(status)) + " (" +
                vesk::host::StatusName(status) + ") outside the clear set");
    if (NT_SUCCESS(status) && returned > data_length)
        Finding(what + ": " + std::to_string(returned) + " bytes returned");
    if (NT_SUCCESS(status) && factory < 2)
        intersected_[factory].emplace(data.get(), data.get() + returned);
}

// b0: pin factory (bits 0-1: 0, 1, a byte, raw), connection (bits 2-3: the graph's, the graph's,
//     bent interface and medium, garbage), format (bits 4-5: the last intersected, the factory's
//     range with edits, garbage, the other factory's range), its length (bits 6-7: as it is,
//     FormatSize raw, cut, longer); b1: filter (bit 0), name (bits 1-2: the pin-create name and
//     its separator, twice, without the separator, cut short), below a pin (bit 3).
// Then as the choices need: the factory, the connection's bytes, the edits (a count, then offset
// and value each), the garbage format (a length, its bytes), the FormatSize, the cut or the added
// bytes (a length, the bytes), the name's length.
void Session::OpCreatePin(Input& input) {
    const uint8_t b0 = input.Byte(), b1 = input.Byte();
    ULONG factory = b0 & 3;
    if (factory == 2) factory = input.Byte();
    if (factory == 3) factory = input.U32();
    KSPIN_CONNECT connect = platform::KsStreamingConnect(factory);
    switch (b0 >> 2 & 3) {
        case 2:
            connect.Interface.Id = input.U32();
            connect.Interface.Flags = input.U32();
            connect.Medium.Id = input.U32();
            connect.Medium.Flags = input.U32();
            break;
        case 3:
            input.Fill(reinterpret_cast<uint8_t*>(&connect), sizeof(connect), 2);
            connect.PinId = factory;
            break;
    }
    std::vector<uint8_t> format;
    switch (b0 >> 4 & 3) {
        case 0:
            format = factory < 2 && intersected_[factory] ? *intersected_[factory]
                                                          : tables_.ranges[factory % 2];
            break;
        case 1: {
            format = tables_.ranges[factory % 2];
            for (int edits = input.Byte() % 4; edits > 0; --edits) {
                const uint8_t at = input.Byte();
                format[at % format.size()] = input.Byte();
            }
            break;
        }
        case 2:
            format.resize(input.Byte());
            input.Fill(format.data(), format.size(), 2);
            break;
        case 3:
            format = tables_.ranges[(factory + 1) % 2];
            break;
    }
    switch (b0 >> 6 & 3) {
        case 1:
            if (format.size() >= sizeof(ULONG)) {
                const ULONG size = input.U32();
                std::memcpy(format.data(), &size, sizeof(size));
            }
            break;
        case 2:
            format.resize(format.size() - std::min<size_t>(format.size(), input.Byte()));
            break;
        case 3: {
            const size_t added = input.Byte();
            const size_t at = format.size();
            format.resize(at + added);
            input.Fill(format.data() + at, added, 2);
            break;
        }
    }
    std::u16string name(kPinCreateName);
    switch (b1 >> 1 & 3) {
        case 2:
            name.pop_back();
            break;
        case 3:
            name.resize(input.Byte() % name.size());
            break;
    }
    const bool below_pin = (b1 & 8) != 0 && !pins_.empty();
    const platform::UserFile* parent = below_pin ? &PinAt(0)->file : FilterAt(b1 & 1);
    if (parent == nullptr || pins_.size() >= kMaxPins) return;
    // The parameters after the name: the connection, then the format.
    std::vector<uint8_t> parameters(sizeof(connect) + format.size());
    std::memcpy(parameters.data(), &connect, sizeof(connect));
    if (!format.empty()) std::memcpy(parameters.data() + sizeof(connect), format.data(), format.size());
    Pin pin;
    pin.factory = factory;
    const NTSTATUS status =
        parent->OpenChild(name, parameters.data(), parameters.size(), &pin.file);
    Expect("create pin of factory " + std::to_string(factory) + " below a " +
               (below_pin ? "pin" : "filter") + ", name of " + std::to_string(name.size()) +
               " characters, a format of " + std::to_string(format.size()) + " bytes",
           status,
           {STATUS_SUCCESS, STATUS_NO_MATCH, STATUS_DEVICE_BUSY, STATUS_INVALID_PARAMETER,
            STATUS_OBJECT_NAME_NOT_FOUND});
    if (NT_SUCCESS(status)) pins_.push_back(std::move(pin));
}

// b0: pin (bits 0-1), what (bits 2-4: set STOP, ACQUIRE, PAUSE, RUN, get, set a raw value, set
//     with a raw data length, set RUN). Then the raw value or length.
void Session::OpSetState(Input& input) {
    const uint8_t b0 = input.Byte();
    const uint8_t what = b0 >> 2 & 7;
    ULONG value = what < 4 ? what : what == 7 ? ULONG{KSSTATE_RUN} : 0;
    ULONG data_length = sizeof(ULONG);
    if (what == 5) value = input.U32();
    if (what == 6) data_length = input.Byte() % 9;
    Pin* pin = PinAt(b0 & 3);
    if (pin == nullptr) return;
    const ULONG flags = what == 4 ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET;
    const std::vector<uint8_t> request =
        platform::KsRequest(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, flags);
    std::unique_ptr<uint8_t[]> data = Buffer(data_length);
    std::memset(data.get(), 0, data_length);
    std::memcpy(data.get(), &value, std::min<ULONG>(data_length, sizeof(value)));
    ULONG returned = 0;
    const NTSTATUS status =
        platform::KsProperty(pin->file, request, data.get(), data_length, &returned);
    const std::string text = std::string(what == 4 ? "get" : "set " + std::to_string(value)) +
                             " the state of pin " + std::to_string(pin - pins_.data()) +
                             " (factory " + std::to_string(pin->factory) + "), data " +
                             std::to_string(data_length) + " bytes";
    Trace(text, status);
    if (!Clear(status))
        Finding(text + ": status " + Hex(static_cast<ULONG>(status)) + " (" +
                vesk::host::StatusName(status) + ") outside the clear set");
}

// b0: pin (bits 0-1), frames (bits 2-3), the headers' length (bits 4-5: exact, longer by b1 % 56,
//     shorter by it, raw b1); b1. Each frame: f0: Size (bit 0: the header's, raw), FrameExtent
//     (bits 1-2: a full transfer, 188 times a byte, 0, raw), Data (bit 3: a frame of FrameExtent
//     bytes, or none), the other fields garbage (bit 4). Then the raw values, the garbage.
void Session::OpRead(Input& input) {
    const uint8_t b0 = input.Byte(), b1 = input.Byte();
    const ULONG count = b0 >> 2 & 3;
    ULONG headers_length = count * sizeof(KSSTREAM_HEADER);
    switch (b0 >> 4 & 3) {
        case 1:
            headers_length += b1 % sizeof(KSSTREAM_HEADER);
            break;
        case 2:
            headers_length -= std::min<ULONG>(headers_length, b1 % sizeof(KSSTREAM_HEADER));
            break;
        case 3:
            headers_length = b1;
            break;
    }
    Read read;
    read.headers = Buffer(headers_length);
    read.headers_length = headers_length;
    std::memset(read.headers.get(), 0, headers_length);
    for (ULONG f = 0; f < count; ++f) {
        const uint8_t f0 = input.Byte();
        KSSTREAM_HEADER header{};
        if ((f0 & 0x10) != 0) input.Fill(reinterpret_cast<uint8_t*>(&header), sizeof(header), 2);
        header.Size = (f0 & 1) == 0 ? sizeof(KSSTREAM_HEADER) : input.U32();
        switch (f0 >> 1 & 3) {
            case 0:
                header.FrameExtent = kFullFrame;
                break;
            case 1:
                header.FrameExtent = 188u * input.Byte();
                break;
            case 2:
                header.FrameExtent = 0;
                break;
            case 3:
                header.FrameExtent = input.U32() % (kMaxFrame + 1);
                break;
        }
        header.Data = nullptr;
        if ((f0 & 8) == 0) {
            read.frames.push_back(Buffer(header.FrameExtent));
            header.Data = read.frames.back().get();
        }
        read.extents.push_back(header.FrameExtent);
        const size_t at = f * sizeof(KSSTREAM_HEADER);
        if (at < headers_length) {
            std::memcpy(read.headers.get() + at, &header,
                        std::min<size_t>(sizeof(header), headers_length - at));
        }
    }
    Pin* pin = PinAt(b0 & 3);
    if (pin == nullptr) return;
    read.what = "read of " + std::to_string(count) + " frames (headers " +
                std::to_string(headers_length) + " bytes) on pin " +
                std::to_string(pin - pins_.data()) + " (factory " + std::to_string(pin->factory) +
                ")";
    const uint64_t key = next_key_++;
    const size_t before = queue_.Outstanding();
    const NTSTATUS status = pin->file.Submit(IOCTL_KS_READ_STREAM, nullptr, 0, read.headers.get(),
                                             headers_length, queue_, key);
    Expect(read.what, status,
           {STATUS_PENDING, STATUS_SUCCESS, STATUS_INVALID_BUFFER_SIZE, STATUS_INVALID_PARAMETER,
            STATUS_INVALID_DEVICE_REQUEST});
    // Its buffers are kept until its completion is taken.
    if (queue_.Outstanding() > before) reads_.emplace(key, std::move(read));
}

// b0: virtual milliseconds.
void Session::OpWait(Input& input) {
    const uint8_t b0 = input.Byte();
    Trace("wait " + std::to_string(b0) + " ms", STATUS_SUCCESS);
    const uint64_t until = life_.Machine().GetClock().NowNs() + b0 * 1'000'000ull;
    while (TakeCompletion(until)) {
    }
}

// b0: bit 0: the system sleeps and wakes (once per input: the wake tunes again), or the cable is
// pulled (once; the handles stay open and every request after it may find the receiver gone).
void Session::OpSystem(Input& input) {
    const uint8_t b0 = input.Byte();
    if (removed_) return;
    if ((b0 & 1) != 0) {
        Trace("the cable pulled", STATUS_SUCCESS);
        removed_ = true;
        PullCable();
        return;
    }
    if (slept_) return;
    slept_ = true;
    platform::PnpManager& pnp = life_.Machine().Pnp();
    Expect("the system's sleep", pnp.SetSystemPower(PowerSystemSleeping3), {STATUS_SUCCESS});
    Expect("the system's wake", pnp.SetSystemPower(PowerSystemWorking), {STATUS_SUCCESS});
}

void Session::PullCable() {
    platform::PnpManager& pnp = life_.Machine().Pnp();
    platform::Clock& clock = life_.Machine().GetClock();
    int port = 0;
    for (int p = 1; p <= 16 && port == 0; ++p) {
        if (pnp.PhysicalDevice(p) != nullptr) port = p;
    }
    if (port == 0) Finding("no receiver on the bus to pull");
    const uint64_t pulled_ns = clock.NowNs();
    pnp.Unplug(port);
    // The surprise removal reaches the driver on the PnP manager's thread (its remove waits for
    // the handles): the requests that follow come after it, as they would a moment later.
    for (;;) {
        for (const platform::PnpEvent& event : pnp.Events()) {
            if (event.kind == platform::PnpEvent::Kind::SurpriseRemoved && event.time_ns >= pulled_ns)
                return;
        }
        if (clock.NowNs() - pulled_ns > kRemovalWaitNs)
            Finding("no surprise removal within a second of the cable pulled");
        KeStallExecutionProcessor(1000);
    }
}

bool Session::TakeCompletion(std::optional<uint64_t> deadline_ns) {
    if (queue_.Outstanding() == 0) return false;
    const std::optional<platform::IoCompletionQueue::Completion> done = queue_.Next(deadline_ns);
    if (!done) return false;
    auto it = reads_.find(done->key);
    if (it == reads_.end()) Finding("a completion of a read never sent");
    const Read& read = it->second;
    if (tables_.trace) {
        std::string used;
        for (size_t f = 0; f < read.extents.size(); ++f) {
            const size_t at = f * sizeof(KSSTREAM_HEADER);
            if (at + sizeof(KSSTREAM_HEADER) > read.headers_length) break;
            KSSTREAM_HEADER header;
            std::memcpy(&header, read.headers.get() + at, sizeof(header));
            used += " " + std::to_string(header.DataUsed);
        }
        std::fprintf(stderr, "  frames filled with%s bytes\n", used.c_str());
    }
    Expect(read.what + " completed", done->status,
           {STATUS_SUCCESS, STATUS_CANCELLED, STATUS_INVALID_BUFFER_SIZE,
            STATUS_INVALID_PARAMETER, STATUS_INVALID_DEVICE_REQUEST});
    if (NT_SUCCESS(done->status)) {
        for (size_t f = 0; f < read.extents.size(); ++f) {
            const size_t at = f * sizeof(KSSTREAM_HEADER);
            if (at + sizeof(KSSTREAM_HEADER) > read.headers_length) break;
            KSSTREAM_HEADER header;
            std::memcpy(&header, read.headers.get() + at, sizeof(header));
            if (header.DataUsed > read.extents[f])
                Finding(read.what + ": frame " + std::to_string(f) + " holds " +
                        std::to_string(header.DataUsed) + " bytes in an extent of " +
                        std::to_string(read.extents[f]));
        }
    }
    reads_.erase(it);
    return true;
}

void Session::End() {
    // The pins go first (their reads come back as they go), then the filters.
    pins_.clear();
    while (TakeCompletion(std::nullopt)) {
    }
    if (queue_.Outstanding() != 0) Finding("reads still out after their pins were closed");
    if (!removed_ && life_.Receiver().Bridge().output_on)
        Finding("the receiver's transport output is still on with every pin closed");
    filters_.clear();
    std::string refused;
    for (const sim::Refusal& refusal : life_.Receiver().Refusals())
        refused += "\n  " + sim::ToString(refusal);
    if (!refused.empty()) Finding("the receiver refused what the driver sent:" + refused);
    std::string findings;
    for (const std::string& finding : life_.Finish()) findings += "\n  " + finding;
    if (!findings.empty()) Finding("the machine at its end:" + findings);
}

// ------------------------------------------------------------------------------------------
// Seeds

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : text) {
        if (c == ' ') c = '-';
    }
    return text;
}

// A request of `item` on filter 0 at its home with flag choice `flags` (OpRequest's b2 bits
// 0-2): the request exact, or `tail` after the header; the data the item's own size in zeros, or
// `data_length` bytes, `data` first and zeros after it.
struct Shape {
    uint8_t object = 0;  // OpRequest's b0 bits 0-2: the filter, or 1 | pin << 1
    std::vector<uint8_t> tail;
    std::optional<ULONG> data_length;
    std::vector<uint8_t> data;
    bool let_tune = false;
};

void RequestOp(Writer& w, size_t item_index, uint8_t flags, const Shape& shape = {}) {
    w.Byte(kRequest).Byte(shape.object | (shape.let_tune ? 0x20 : 0));
    w.Byte(static_cast<uint8_t>(item_index));
    w.Byte(flags);  // node: the item's home
    w.Byte(shape.tail.empty() ? 0 : 3);
    w.Byte(shape.data_length ? 3 : 0);
    w.Byte((shape.tail.empty() ? 0 : 2) | (shape.data.empty() ? 0 : 2 << 2));
    if (!shape.tail.empty()) w.U16(static_cast<unsigned>(kPropertyHeader + shape.tail.size()));
    if (shape.data_length) w.U16(*shape.data_length);
    w.Raw(shape.tail);
    if (!shape.data.empty()) {
        std::vector<uint8_t> data = shape.data;
        data.resize(shape.data_length.value_or(static_cast<ULONG>(data.size())));
        w.Raw(data);
    }
}

std::vector<uint8_t> Ulongs(std::initializer_list<ULONG> values) {
    std::vector<uint8_t> bytes;
    for (ULONG value : values) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return bytes;
}

size_t IndexOf(const std::vector<KsItem>& items, const GUID& set, ULONG id, bool method = false) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (IsEqualGUID(items[i].set, set) && items[i].id == id && items[i].method == method)
            return i;
    }
    std::fprintf(stderr, "properties seeds: no item %s %lu\n",
                 vesk::hardening::KsSetName(set).c_str(), static_cast<unsigned long>(id));
    std::abort();
}

// The tune of the sky's first DVB-T multiplex, as a graph sends it, let through.
void TuneOps(Writer& w, const Tables& tables) {
    const sim::Transmitter* tx = nullptr;
    for (const sim::Transmitter& t : tables.sky->Transmitters()) {
        if (t.system == sim::DeliverySystem::DvbT) {
            tx = &t;
            break;
        }
    }
    if (tx == nullptr) {
        std::fprintf(stderr, "properties seeds: the sky has no DVB-T multiplex\n");
        std::abort();
    }
    const auto& items = tables.filter_items;
    const std::vector<uint8_t> bandwidth = Ulongs({static_cast<ULONG>(tx->bandwidth_hz / 1'000'000)});
    const std::vector<uint8_t> frequency = Ulongs({static_cast<ULONG>(tx->frequency_hz / 1000)});
    RequestOp(w, IndexOf(items, KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_BANDWIDTH),
              1, {0, {}, 4, bandwidth, true});
    RequestOp(w, IndexOf(items, KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY),
              1, {0, {}, 4, frequency, true});
    RequestOp(w, IndexOf(items, KSPROPSETID_BdaSignalStats, KSPROPERTY_BDA_SIGNAL_LOCKED), 0);
}

// Both pins created in their intersected formats.
void PinOps(Writer& w) {
    for (uint8_t factory : {0, 1}) {
        w.Byte(kIntersect).Byte(factory | 1 << 3).Byte(0).Byte(0).Byte(0);  // one range: its own
        w.Byte(kCreatePin).Byte(factory).Byte(0);
    }
}

void StateOp(Writer& w, uint8_t pin, KSSTATE state) {
    w.Byte(kSetState).Byte(pin | state << 2);
}

// `frames` full frames on pin `pin`.
void ReadOp(Writer& w, uint8_t pin, uint8_t frames) {
    w.Byte(kRead).Byte(pin | frames << 2).Byte(0);
    for (uint8_t f = 0; f < frames; ++f) w.Byte(0);
}

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};

std::vector<Seed> Seeds(const Tables& tables) {
    std::vector<Seed> seeds;
    const auto& items = tables.filter_items;
    // Each item in its normal shape: a get (a set for an item that only sets, the method with its
    // own flags), the request and data exact; a list, which the size query sizes, with room for it.
    for (size_t i = 0; i < items.size() && i < 256; ++i) {
        const KsItem& item = items[i];
        Writer w;
        Shape shape;
        // The driver's items have their size; a list, or a class item, gets room for its answer.
        if (!item.gets || item.min_data == 0) shape.data_length = 256;
        if (item.method && IsEqualGUID(item.set, KSMETHODSETID_BdaDeviceConfiguration))
            shape.tail = Ulongs({0, 1});  // the input pin and the output pin of the pair
        // The pin that controls the tuner node between the input and the output pin.
        if (IsEqualGUID(item.set, KSPROPSETID_BdaTopology) &&
            item.id == KSPROPERTY_BDA_CONTROLLING_PIN_ID)
            shape.tail = Ulongs({0, 0, 1, 0});  // node type, input pin, output pin
        // The private items take their record after the header too, as the application sends it.
        if (IsEqualGUID(item.set, KSPROPSETID_TunerPrivate))
            shape.tail.resize(item.min_data);
        const bool set_only = !item.method && !item.gets && item.sets;
        RequestOp(w, i, set_only ? 1 : 0, shape);
        seeds.push_back({Lower((item.method ? "method-" : set_only ? "set-" : "get-") +
                               item.set_name + "-" + std::to_string(item.id) +
                               (item.home ? "-node" + std::to_string(*item.home) : "")),
                         w.Bytes()});
    }
    // Each of a pin's own items on the output pin, and a node's item through it.
    for (size_t i = 0; i < tables.pin_items.size(); ++i) {
        const KsItem& item = tables.pin_items[i];
        const bool node_item = item.home && item.gets && IsEqualGUID(item.set, KSPROPSETID_BdaSignalStats);
        if (i >= vesk::hardening::PinItems().size() && !node_item) continue;
        Writer w;
        PinOps(w);
        Shape shape;
        shape.object = 1 | 1 << 1;
        if (!item.gets || item.min_data == 0) shape.data_length = 256;
        RequestOp(w, i, 0, shape);
        seeds.push_back({Lower("pin-get-" + item.set_name + "-" + std::to_string(item.id) +
                               (item.home ? "-node" + std::to_string(*item.home) : "")),
                         w.Bytes()});
    }
    {
        Writer w;
        TuneOps(w, tables);
        seeds.push_back({"tune", w.Bytes()});
    }
    {
        // What a graph does to stream: tune, the pins, frames queued, both pins walked to RUN
        // (output first), frames taken for a while, back to STOP, closed.
        Writer w;
        TuneOps(w, tables);
        PinOps(w);
        ReadOp(w, 1, 3);
        for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
            StateOp(w, 1, state);
            StateOp(w, 0, state);
        }
        w.Byte(kWait).Byte(100);
        ReadOp(w, 1, 2);
        w.Byte(kWait).Byte(100);
        for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) {
            StateOp(w, 0, state);
            StateOp(w, 1, state);
        }
        w.Byte(kClosePin).Byte(1).Byte(kClosePin).Byte(0);
        seeds.push_back({"stream", w.Bytes()});
    }
    {
        // The states in an order no graph gives them: the input pin first, straight to RUN and
        // back, a read on the input pin, the output pin closed while it runs.
        Writer w;
        PinOps(w);
        StateOp(w, 0, KSSTATE_RUN);
        ReadOp(w, 0, 1);
        ReadOp(w, 1, 1);
        StateOp(w, 1, KSSTATE_RUN);
        w.Byte(kWait).Byte(20);
        StateOp(w, 0, KSSTATE_STOP);
        StateOp(w, 0, KSSTATE_PAUSE);
        w.Byte(kCancelPin).Byte(1);
        w.Byte(kClosePin).Byte(1);
        seeds.push_back({"states", w.Bytes()});
    }
    // The system sleeps and wakes, and the cable is pulled, while both pins run with frames
    // queued; then the requests a graph still sends, and the stop.
    for (uint8_t system : {0, 1}) {
        Writer w;
        TuneOps(w, tables);
        PinOps(w);
        ReadOp(w, 1, 2);
        StateOp(w, 1, KSSTATE_RUN);
        StateOp(w, 0, KSSTATE_RUN);
        w.Byte(kWait).Byte(20);
        w.Byte(kSystem).Byte(system);
        ReadOp(w, 1, 2);
        w.Byte(kWait).Byte(50);
        RequestOp(w, IndexOf(items, KSPROPSETID_BdaSignalStats, KSPROPERTY_BDA_SIGNAL_LOCKED), 0);
        StateOp(w, 0, KSSTATE_STOP);
        StateOp(w, 1, KSSTATE_STOP);
        seeds.push_back({system == 0 ? "sleep-while-running" : "pulled-while-running", w.Bytes()});
    }
    {
        // A second filter, and the first closed under its pins.
        Writer w;
        w.Byte(kOpenFilter);
        PinOps(w);
        w.Byte(kCloseFilter).Byte(0);
        RequestOp(w, IndexOf(items, KSPROPSETID_BdaSignalStats, KSPROPERTY_BDA_SIGNAL_LOCKED), 0);
        seeds.push_back({"two-filters", w.Bytes()});
    }
    return seeds;
}

bool WriteSeeds(const std::filesystem::path& folder) {
    const Tables& tables = Shared();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    for (const Seed& seed : Seeds(tables)) {
        {
            Input input(seed.bytes.data(), seed.bytes.size());
            Session(tables).Run(input);  // a finding aborts
        }
        std::ofstream out(folder / seed.name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.bytes.data()),
                  static_cast<std::streamsize>(seed.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", (folder / seed.name).c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("VESK_PROPERTIES_SEEDS")) std::exit(WriteSeeds(folder) ? 0 : 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Tables& tables = Shared();
    if (tables.trace) std::fprintf(stderr, "properties: an input of %zu bytes\n", size);
    Input input(data, size);
    Session(tables).Run(input);
    return 0;
}
