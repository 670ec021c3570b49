// The receiver as a USB device: descriptors cold and warm, the loader, re-enumeration, and the
// descriptor faults. Everything goes through wire::Device calls.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim/bridge/program_image.h"
#include "sim/usb/receiver.h"
#include "tests/sim/wire_host.h"

namespace {

using Events = std::vector<std::string>;
// The event text the fake port records for a delayed attach, built from the constant so that the
// expectation follows a changed delay.
const std::string REATTACH = "attach after " + std::to_string(sim::RE_ENUMERATION_NS);

// Standard USB descriptor types; GET_DESCRIPTOR carries them in the high byte of wValue, with the
// index in the low byte.
constexpr uint8_t DEVICE = 1, CONFIGURATION = 2, STRING = 3;

// Multi-byte fields are little-endian: 0x09, 0x12 is vendor 0x1209, and 0x10, 0x05 is bcdDevice
// 0x0510. The 1, 2, 3 near the end are the string indexes of manufacturer, product and serial.
const Bytes WARM_DEVICE = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x09,
                           0x12, 0x01, 0x00, 0x10, 0x05, 0x01, 0x02, 0x03, 0x01};

// The total 0x2E is 9 + 9 + 4 * 7 = 46. Several tests index into these bytes: the interface starts
// at offset 9, the first endpoint at 18, and the endpoints follow in steps of 7.
const Bytes WARM_HIGH_SPEED_CONFIGURATION = {
    0x09, 0x02, 0x2E, 0x00, 0x01, 0x01, 0x00, 0x80, 0xFA,  // configuration, 46 bytes
    0x09, 0x04, 0x00, 0x00, 0x04, 0xFF, 0x00, 0x00, 0x00,  // interface 0: four endpoints
    0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0x00,              // 0x01 bulk OUT, 512
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // 0x81 bulk IN
    0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,              // 0x02 bulk OUT
    0x07, 0x05, 0x82, 0x02, 0x00, 0x02, 0x00,              // 0x82 bulk IN
};

// Here wTotalLength is 0x12, 18 bytes: the configuration and interface headers alone.
const Bytes COLD_CONFIGURATION = {
    0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0xFA,
    0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,  // no endpoints
};

// A receiver plugged into a fake port, seen from the host side.
class ReceiverTest : public ::testing::Test {
  protected:
    // Builds a new receiver on each call, so a test can plug several times and start with fresh
    // memory, counters and faults. The host must be rebuilt as well because it is constructed on
    // the receiver that was just replaced. The port is kept, and its recorded events are not
    // cleared here.
    void Plug(sim::ReceiverConfig config = {}) {
        receiver_ = std::make_unique<sim::Receiver>(std::move(config));
        receiver_->Connect(&port_);
        receiver_->BusReset();
        host_ = std::make_unique<WireHost>(*receiver_);
    }
    // Call this after Plug, which replaces the receiver and the plan with it. A failed ASSERT
    // leaves this helper only; the calling test goes on.
    void SetFaults(const char* specs) {
        auto parsed = sim::FaultPlan::Parse(specs);
        ASSERT_TRUE(parsed.plan) << parsed.error;
        receiver_->SetFaults(*parsed.plan);
    }
    // Expects an Ack, so tests that look for a stall or a NAK ask the host directly. The default
    // length of 0xFFFF is the largest wLength, which lets the device send the whole descriptor.
    Bytes Descriptor(uint8_t type, uint8_t index = 0, uint16_t language = 0,
                     uint16_t length = 0xFFFF) {
        wire::ControlReply reply = host_->Descriptor(type, index, language, length);
        EXPECT_EQ(reply.handshake, wire::Handshake::Ack);
        return reply.data;
    }
    // The faults of the plan that never fired, as the plan prints them.
    std::string FaultsNeverFired() const {
        // The unfired faults are collected in a new plan just to reuse its ToString; the result is
        // empty when all have fired.
        sim::FaultPlan never;
        for (const sim::Fault& fault : receiver_->Faults().NeverFired()) never.Add(fault);
        return never.ToString();
    }
    // 0x40 is a vendor request from host to device. The target address travels in wValue, and
    // wIndex stays 0.
    wire::Handshake LoaderWrite(uint16_t address, const Bytes& data) {
        return host_->Out(0x40, sim::Loader::REQUEST, address, 0, data).handshake;
    }
    // The driver's download: 16 chunks of 512 bytes (the first `chunks` of them), then 1, 0.
    void Download(const Bytes& image, int chunks = 16) {
        // The image must hold at least chunks * 512 bytes, since each chunk is cut from it without
        // a bounds check. Sixteen chunks cover 0x0000 to 0x1FFF; with fifteen, memory from 0x1E00
        // up is never written.
        for (int i = 0; i < chunks; ++i) {
            Bytes chunk(image.begin() + i * 512, image.begin() + (i + 1) * 512);
            ASSERT_EQ(LoaderWrite(static_cast<uint16_t>(i * 512), chunk), wire::Handshake::Ack);
        }
        // Writing 1 holds the CPU in reset and writing 0 lets it go. The release is what makes the
        // receiver judge the image and re-enumerate, so it has to come after the last chunk.
        ASSERT_EQ(LoaderWrite(sim::Loader::CPUCS, {0x01}), wire::Handshake::Ack);
        ASSERT_EQ(LoaderWrite(sim::Loader::CPUCS, {0x00}), wire::Handshake::Ack);
        receiver_->BusReset();  // the host enumerates what comes back
    }

    // Members are destroyed in reverse order: the host goes first, then the receiver it was built
    // on, then the port the receiver was connected to. Keep this order of declaration.
    FakePort port_;
    std::unique_ptr<sim::Receiver> receiver_;
    std::unique_ptr<WireHost> host_;
};

// Reads each descriptor of a default, warm receiver, then requests that must stall, and finally
// checks which of those stalls were recorded as refusals.
TEST_F(ReceiverTest, AWarmReceiverShowsItsDescriptors) {
    Plug();
    EXPECT_EQ(Descriptor(DEVICE), WARM_DEVICE);
    EXPECT_EQ(Descriptor(CONFIGURATION), WARM_HIGH_SPEED_CONFIGURATION);
    // Read as a host does: the header first, then wTotalLength.
    EXPECT_EQ(Descriptor(CONFIGURATION, 0, 0, 9), Bytes(WARM_HIGH_SPEED_CONFIGURATION.begin(),
                                                        WARM_HIGH_SPEED_CONFIGURATION.begin() + 9));

    EXPECT_EQ(Descriptor(STRING, 0), (Bytes{0x04, 0x03, 0x09, 0x04}));
    // bLength counts the two header bytes and two bytes per UTF-16 unit: four letters give 2 + 4 *
    // 2 = 0x0A, and the twelve characters of the serial give 0x1A.
    EXPECT_EQ(Descriptor(STRING, 1, 0x0409), (Bytes{0x0A, 0x03, 'V', 0, 'e', 0, 's', 0, 'k', 0}));
    Bytes serial = {0x1A, 0x03};
    for (char c : std::string("VSK000000001")) serial.insert(serial.end(), {uint8_t(c), 0});
    EXPECT_EQ(Descriptor(STRING, 3, 0x0409), serial);
    // A short wLength cuts the reply but not the length it states: four bytes arrive, and the
    // first still says 0x1A.
    EXPECT_EQ(Descriptor(STRING, 3, 0x0409, 4), (Bytes{0x1A, 0x03, 'V', 0}));

    // A refusal prints the setup packet as request type, request, wValue, wIndex and wLength in
    // hex. This one, string 3 in language 0x0407, becomes 80 06 0303 0407 FFFF.
    EXPECT_EQ(host_->Descriptor(STRING, 3, 0x0407).handshake, wire::Handshake::Stall);
    EXPECT_EQ(host_->Descriptor(STRING, 4, 0x0409).handshake, wire::Handshake::Stall);
    EXPECT_EQ(host_->Descriptor(CONFIGURATION, 1).handshake, wire::Handshake::Stall);
    EXPECT_EQ(host_->Descriptor(6, 0).handshake, wire::Handshake::Stall);  // no qualifier

    // The stall that tells a host the device runs at one speed is no refusal; the others are.
    EXPECT_EQ(
        Refused(receiver_->Refusals(), sim::RefusalKind::ControlRequest),
        (Strings{"80 06 0303 0407 FFFF stalled: a standard request the device does not take",
                 "80 06 0304 0409 FFFF stalled: a standard request the device does not take",
                 "80 06 0201 0000 FFFF stalled: a standard request the device does not take"}));
}

TEST_F(ReceiverTest, TheConfigurationFollowsTheIdentityAndTheLink) {
    // A cold, full-speed receiver with two empty strings. The product name is chosen to have a
    // two-byte UTF-8 character and a byte that is not valid UTF-8.
    Plug({.product_id = 0xBEEF,
          .serial = "",
          .manufacturer = "",
          .product = "Stick \xC3\xA9\xFF",
          .speed = wire::Speed::Full,
          .warm = false});
    // An empty string gets index 0 in the device descriptor, while the product keeps index 2 and
    // does not move up. bcdDevice is 0 while no program runs.
    EXPECT_EQ(Descriptor(DEVICE), (Bytes{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x09, 0x12,
                                         0xEF, 0xBE, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01}));
    EXPECT_EQ(Descriptor(CONFIGURATION), COLD_CONFIGURATION);
    // The manufacturer is empty, so its string index stalls. The product below has eight UTF-16
    // units, which makes its length 2 + 8 * 2 = 0x12.
    EXPECT_EQ(host_->Descriptor(STRING, 1, 0x0409).handshake, wire::Handshake::Stall);
    // UTF-8 goes out as UTF-16LE; the stray byte becomes U+FFFD.
    EXPECT_EQ(Descriptor(STRING, 2, 0x0409), (Bytes{0x12, 0x03, 'S', 0, 't', 0, 'i', 0, 'c', 0, 'k',
                                                    0, ' ', 0, 0xE9, 0, 0xFD, 0xFF}));

    // The download turns the receiver warm, so its endpoints appear; on this full-speed link they
    // differ from the high-speed set in packet size only.
    Download(sim::BuildProgramImage(0x0510));
    Bytes full_speed = WARM_HIGH_SPEED_CONFIGURATION;
    // Visits the endpoint descriptors at 18, 25, 32 and 39; bytes 4 and 5 of each hold
    // wMaxPacketSize, low byte first.
    for (size_t offset = 18; offset < full_speed.size(); offset += 7) {
        full_speed[offset + 4] = 0x40;  // wMaxPacketSize 64
        full_speed[offset + 5] = 0x00;
    }
    EXPECT_EQ(Descriptor(CONFIGURATION), full_speed);
}

// Walks the standard requests in an order that matters: SET_INTERFACE stalls before Configure and
// succeeds after it, and GET_CONFIGURATION goes from 0 to 1.
TEST_F(ReceiverTest, StandardRequestsKeepAddressAndConfiguration) {
    Plug();
    EXPECT_EQ(host_->Out(0x00, 5, 7, 0).handshake, wire::Handshake::Ack);  // SET_ADDRESS
    // USB addresses have seven bits, so 128 is out of range. The stall must leave the address at
    // 7, which the state check further down confirms.
    EXPECT_EQ(host_->Out(0x00, 5, 128, 0).handshake, wire::Handshake::Stall);
    EXPECT_EQ(host_->In(0x80, 8, 0, 0, 1).data, Bytes{0x00});                 // GET_CONFIGURATION
    EXPECT_EQ(host_->Out(0x01, 11, 0, 0).handshake, wire::Handshake::Stall);  // not configured
    EXPECT_EQ(host_->Out(0x00, 9, 2, 0).handshake, wire::Handshake::Stall);
    host_->Configure();
    EXPECT_EQ(host_->In(0x80, 8, 0, 0, 1).data, Bytes{0x01});
    EXPECT_EQ(host_->Out(0x01, 11, 0, 0).handshake, wire::Handshake::Ack);  // SET_INTERFACE 0/0
    EXPECT_EQ(host_->Out(0x01, 11, 1, 0).handshake, wire::Handshake::Stall);
    EXPECT_EQ(host_->In(0x80, 0, 0, 0, 2).data, (Bytes{0x00, 0x00}));     // GET_STATUS device
    EXPECT_EQ(host_->In(0x82, 0, 0, 0x81, 2).data, (Bytes{0x00, 0x00}));  // endpoint 0x81
    // 0x83 is not among the four endpoints of the warm configuration, so its status cannot be
    // asked for.
    EXPECT_EQ(host_->In(0x82, 0, 0, 0x83, 2).handshake, wire::Handshake::Stall);
    EXPECT_EQ(host_->In(0x80, 99, 0, 0, 2).handshake, wire::Handshake::Stall);  // unknown
    EXPECT_EQ(host_->In(0xA0, 0, 0, 0, 2).handshake, wire::Handshake::Stall);   // class
    const std::string refused = " stalled: a standard request the device does not take";
    // The list is compared in order and as a whole, so a request that was answered must leave no
    // entry. Numbers are in hex: the unknown request 99 shows up as 63.
    EXPECT_EQ(Refused(receiver_->Refusals(), sim::RefusalKind::ControlRequest),
              (Strings{"00 05 0080 0000 0000" + refused, "01 0B 0000 0000 0000" + refused,
                       "00 09 0002 0000 0000" + refused, "01 0B 0001 0000 0000" + refused,
                       "82 00 0000 0083 0002" + refused, "80 63 0000 0000 0002" + refused,
                       "A0 00 0000 0000 0002 stalled: the device has no class requests"}));

    // This is a copy taken before the bus reset, so the checks after it have to call State() again
    // to see address and configuration cleared.
    const sim::ReceiverState state = receiver_->State();
    EXPECT_EQ(state.address, 7);
    EXPECT_EQ(state.configuration, 1);
    receiver_->BusReset();
    EXPECT_EQ(receiver_->State().address, 0);
    EXPECT_EQ(receiver_->State().configuration, 0);
}

TEST_F(ReceiverTest, TheLoaderWritesAndReadsProgramMemoryAndTheControlRegisterOnly) {
    Plug({.warm = false});
    // Four bytes from 0x1FFC end exactly on the last byte of program memory, 0x1FFF. The read that
    // follows starts one byte earlier, which shows that the neighbour was left at zero.
    EXPECT_EQ(LoaderWrite(0x1FFC, {0xDE, 0xAD, 0xBE, 0xEF}), wire::Handshake::Ack);
    EXPECT_EQ(host_->In(0xC0, 0xA0, 0x1FFB, 0, 5).data, (Bytes{0x00, 0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(host_->In(0xC0, 0xA0, 0xE600, 0, 1).data, Bytes{0x01});  // CPU held at power-on

    // The whole range has to fit, not just its start: three bytes from 0x1FFE would reach 0x2000.
    EXPECT_EQ(LoaderWrite(0x1FFE, {0x01, 0x02, 0x03}), wire::Handshake::Stall);  // past 0x1FFF
    EXPECT_EQ(LoaderWrite(0x4000, {0x01}), wire::Handshake::Stall);
    // The control register is one byte wide, so two bytes at its address are refused even though
    // the first would fit.
    EXPECT_EQ(LoaderWrite(0xE600, {0x01, 0x00}), wire::Handshake::Stall);
    EXPECT_EQ(host_->In(0xC0, 0xA0, 0x1FFF, 0, 2).handshake, wire::Handshake::Stall);
    EXPECT_EQ(host_->In(0xC0, 0x04, 0, 0, 5).handshake, wire::Handshake::Stall);  // no program
    EXPECT_EQ(host_->In(0xC0, 0xA0, 0x1FFC, 0, 1).data, Bytes{0xDE});  // refusals wrote nothing
    // Loading and reading memory must not disturb the bus; no detach is expected until the CPU is
    // released.
    EXPECT_TRUE(port_.events.empty());

    // One refusal is a control request and four belong to the loader. The total of 5 is checked
    // apart, because the filtered lists would not reveal a refusal of some third kind.
    const std::vector<sim::Refusal> refusals = receiver_->Refusals();
    EXPECT_EQ(refusals.size(), 5u);
    EXPECT_EQ(
        Refused(refusals, sim::RefusalKind::ControlRequest),
        Strings{"C0 04 0000 0000 0005 stalled: the loader answers only its own request (A0)"});
    EXPECT_EQ(Refused(refusals, sim::RefusalKind::Loader),
              (Strings{"40 A0 1FFE 0000 0003 stalled: 3 bytes at 1FFE leave program memory and "
                       "miss the CPU control register",
                       "40 A0 4000 0000 0001 stalled: 1 bytes at 4000 leave program memory and "
                       "miss the CPU control register",
                       "40 A0 E600 0000 0002 stalled: 2 bytes at E600 leave program memory and "
                       "miss the CPU control register",
                       "C0 A0 1FFF 0000 0002 stalled: a read outside program memory and the CPU "
                       "control register"}));
}

// Follows a good download to its result: detach, delayed attach, warm state, and the image's
// version 0x0623 in the status bytes, the bridge state and the device descriptor.
TEST_F(ReceiverTest, AValidImageComesBackWarmAfterTheRestartDelay) {
    Plug({.warm = false});
    Download(sim::BuildProgramImage(0x0623));

    EXPECT_EQ(port_.events, (Events{"detach", REATTACH}));
    const sim::ReceiverState state = receiver_->State();
    EXPECT_TRUE(state.warm);
    EXPECT_EQ(state.program_starts, 1u);
    EXPECT_EQ(state.status, (sim::StatusBytes{0x02, 0x01, 0x00, 0x06, 0x23}));
    EXPECT_TRUE(state.bridge.running);
    EXPECT_EQ(state.bridge.program_version, 0x0623);

    Bytes device = Descriptor(DEVICE);
    // bcdDevice is little-endian, so 0x0623 arrives as 0x23 and then 0x06; the status bytes above
    // carry it high byte first.
    EXPECT_EQ(device[12], 0x23);  // bcdDevice: the program's version
    EXPECT_EQ(device[13], 0x06);
    EXPECT_EQ(Descriptor(CONFIGURATION), WARM_HIGH_SPEED_CONFIGURATION);
    EXPECT_EQ(LoaderWrite(0x0000, {0x00}), wire::Handshake::Stall);  // the loader is gone

    // A cable pull powers the bridge off: it comes back cold, memory cleared.
    receiver_->Connect(nullptr);
    // Connecting again is the power-on. The image began with 0x02, so reading 0x00 at address 0
    // proves that memory was cleared.
    receiver_->Connect(&port_);
    EXPECT_FALSE(receiver_->State().warm);
    EXPECT_EQ(host_->In(0xC0, 0xA0, 0x0000, 0, 1).data, Bytes{0x00});
}

// One way to make a download fail. A null spoil leaves the image good, an empty fault string means
// no fault plan, and the rejection text must match in full.
struct ImageCase {
    const char* name;
    std::function<void(Bytes&)> spoil;
    int chunks;
    const char* fault;
    const char* rejection;
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the one ReceiverTest already has.
class ReceiverImageTest : public ReceiverTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ReceiverImageTest, AnInvalidImageComesBackCold) {
    const ImageCase& c = GetParam();
    Plug({.warm = false});
    // The empty string has to be skipped here, because Parse reports an empty spec as an error.
    if (*c.fault) SetFaults(c.fault);
    Bytes image = sim::BuildProgramImage(0x0510);
    if (c.spoil) c.spoil(image);
    Download(image, c.chunks);

    // A rejected image causes the same detach and delayed attach as a good one; the difference
    // lies in the descriptors that come back.
    EXPECT_EQ(port_.events, (Events{"detach", REATTACH}));
    const sim::ReceiverState state = receiver_->State();
    EXPECT_FALSE(state.warm);
    EXPECT_EQ(state.images_rejected, 1u);
    EXPECT_EQ(state.last_rejection, c.rejection);
    EXPECT_EQ(Descriptor(CONFIGURATION), COLD_CONFIGURATION);
    // Held in reset again, memory as loaded: the driver may try once more.
    EXPECT_EQ(host_->In(0xC0, 0xA0, 0xE600, 0, 1).data, Bytes{0x01});
    // Memory outlives a rejected start, unlike the cable pull, so the first byte is still the one
    // that was downloaded.
    EXPECT_EQ(host_->In(0xC0, 0xA0, 0x0000, 0, 1).data, Bytes{image[0]});
}

// Re-seals the CRC after a change, so that only the change itself is wrong.
void Reseal(Bytes& image) {
    // The CRC covers the first 0x1FFE bytes and sits high byte first in the last two, so it is not
    // part of its own input.
    const uint16_t crc = sim::Crc16CcittFalse(std::span(image).first(0x1FFE));
    image[0x1FFE] = static_cast<uint8_t>(crc >> 8);
    image[0x1FFF] = static_cast<uint8_t>(crc);
}

// The first two cases fail on the CRC: a missing last chunk takes the CRC bytes with it, and the
// flipped byte is not resealed. The magic and jump cases are resealed so that the check gets past
// the CRC to the fault under test. The jump goes to 0x2000, the first address after program
// memory.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverImageTest,
    ::testing::Values(
        ImageCase{"LastChunkMissing", nullptr, 15, "", "CRC mismatch"},
        ImageCase{"OneByteFlipped", [](Bytes& i) { i[0x1000] ^= 0x01; }, 16, "", "CRC mismatch"},
        ImageCase{"NoMagic", [](Bytes& i) { i[0x40] = 'X', Reseal(i); }, 16, "",
                  "no program magic at 0x40"},
        ImageCase{"JumpOutsideMemory", [](Bytes& i) { i[1] = 0x20, i[2] = 0x00, Reseal(i); }, 16,
                  "", "no LJMP into program memory at the reset vector"},
        ImageCase{"RejectImageFault", nullptr, 16, "reject-image",
                  "refused by the reject-image fault"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgramImage, TheChecksumIsCrc16CcittFalse) {
    const std::string check = "123456789";
    // 0x29B1 is the published check value of this CRC for the digits 1 to 9, so the routine is
    // tested against something other than itself.
    EXPECT_EQ(sim::Crc16CcittFalse(Bytes(check.begin(), check.end())), 0x29B1);
    // One byte short of the 0x2000 an image needs.
    EXPECT_FALSE(sim::CheckProgramImage(Bytes(0x1FFF, 0)).valid);
    const Bytes image = sim::BuildProgramImage(0x0102);
    EXPECT_EQ(image.size(), sim::PROGRAM_IMAGE_SIZE);
    // An 8051 LJMP: opcode 0x02 followed by the target, high byte first, here 0x0080.
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 3), (Bytes{0x02, 0x00, 0x80}));
    const sim::ProgramImageCheck result = sim::CheckProgramImage(image);
    EXPECT_TRUE(result.valid) << result.problem;
    EXPECT_EQ(result.version, 0x0102);
}

// Walks a configuration by bLength; returns the descriptor offsets, or stops at a bad one.
std::vector<size_t> Walk(const Bytes& configuration) {
    std::vector<size_t> offsets;
    size_t offset = 0;
    // A descriptor needs its two header bytes, a length of at least 2 and an end inside the
    // buffer. The lower limit also guarantees progress: a bLength of 0 would keep the loop at the
    // same offset forever.
    while (offset + 2 <= configuration.size() && configuration[offset] >= 2 &&
           offset + configuration[offset] <= configuration.size()) {
        offsets.push_back(offset);
        offset += configuration[offset];
    }
    return offsets;
}

// Reads wTotalLength from bytes 2 and 3, low byte first; the configuration must have at least four
// bytes.
uint16_t TotalLength(const Bytes& configuration) {
    return static_cast<uint16_t>(configuration[2] | configuration[3] << 8);
}

TEST_F(ReceiverTest, ConfigSizeGrowsWithWellFormedPaddingOrCutsTheDescriptor) {
    // 47 is the awkward size: one extra byte is too short to be a descriptor of its own, yet the
    // walk must still end exactly at the total. 65535 is the largest value wTotalLength can hold.
    for (uint16_t size : {uint16_t{47}, uint16_t{48}, uint16_t{600}, uint16_t{65535}}) {
        Plug();
        SetFaults(("config-size:" + std::to_string(size)).c_str());
        const Bytes configuration = Descriptor(CONFIGURATION);
        ASSERT_EQ(configuration.size(), size);
        EXPECT_EQ(TotalLength(configuration), size);
        EXPECT_EQ(Bytes(configuration.begin() + 9, configuration.begin() + 18),
                  Bytes(WARM_HIGH_SPEED_CONFIGURATION.begin() + 9,
                        WARM_HIGH_SPEED_CONFIGURATION.begin() + 18));
        // Every byte belongs to a descriptor a parser can step over.
        const std::vector<size_t> offsets = Walk(configuration);
        // The walk stops early at a bad descriptor, so the last one ending at the full size shows
        // that the chain is unbroken.
        EXPECT_EQ(offsets.back() + configuration[offsets.back()], size) << size;
    }
    Plug();
    // Below the normal 46 bytes the fault cuts instead of padding: 18 bytes of headers and two
    // bytes of the first endpoint remain.
    SetFaults("config-size:20");
    Bytes cut(WARM_HIGH_SPEED_CONFIGURATION.begin(), WARM_HIGH_SPEED_CONFIGURATION.begin() + 20);
    cut[2] = 20;  // wTotalLength; the first endpoint descriptor is cut after two bytes
    EXPECT_EQ(Descriptor(CONFIGURATION), cut);
}

TEST_F(ReceiverTest, ConfigMalformedBreaksTheDescriptorAsNamed) {
    Plug();
    SetFaults("config-malformed:zero-length");
    Bytes configuration = Descriptor(CONFIGURATION);
    // Two bytes are inserted at offset 18, giving 46 + 2. The walk then stops at the zero length,
    // having seen just the configuration and the interface.
    EXPECT_EQ(TotalLength(configuration), 48);
    EXPECT_EQ(configuration[18], 0x00);  // right after the interface
    EXPECT_EQ(Walk(configuration).size(), 2u);

    Plug();
    SetFaults("config-malformed:past-end");
    configuration = Descriptor(CONFIGURATION);
    // Four bytes are added at the end, 46 + 4, and their first byte claims a descriptor of 255
    // bytes.
    EXPECT_EQ(TotalLength(configuration), 50);
    EXPECT_EQ(Bytes(configuration.begin() + 46, configuration.end()),
              (Bytes{0xFF, 0xFF, 0x00, 0x00}));

    Plug();
    SetFaults("config-malformed:no-interface");
    configuration = Descriptor(CONFIGURATION);
    // The nine bytes of the interface descriptor are gone, 46 - 9, while the endpoints stay. Type
    // 0x04 in the second byte of a descriptor would mark an interface.
    EXPECT_EQ(TotalLength(configuration), 37);
    for (size_t offset : Walk(configuration)) EXPECT_NE(configuration[offset + 1], 0x04);
}

TEST_F(ReceiverTest, StringFaultsShortenTheirDescriptors) {
    Plug();
    SetFaults("serial-odd");
    Bytes serial = Descriptor(STRING, 3, 0x0409);
    // One byte less than the normal 26, and bLength agrees with it, so the last UTF-16 unit is cut
    // in half.
    EXPECT_EQ(serial.size(), 25u);
    EXPECT_EQ(serial[0], 25);

    Plug();
    SetFaults("serial-short,no-languages");
    // Both replies shrink to a bare header: a valid length of 2 and no content.
    EXPECT_EQ(Descriptor(STRING, 3, 0x0409), (Bytes{0x02, 0x03}));
    EXPECT_EQ(Descriptor(STRING, 0), (Bytes{0x02, 0x03}));
    EXPECT_EQ(Descriptor(DEVICE)[16], 3);  // iSerialNumber still points at it
}

TEST_F(ReceiverTest, ShortDescriptorFaultsCutTheirDescriptors) {
    struct Case {
        const char* fault;
        uint8_t type;
        Bytes expected;
    };
    // The device and configuration faults send the first bytes unchanged, so bLength still claims
    // more than arrives. The language list differs: its length byte is rewritten to 3, leaving
    // half a language code.
    const Case cases[] = {
        {"device-short", DEVICE, Bytes(WARM_DEVICE.begin(), WARM_DEVICE.begin() + 8)},
        {"config-short", CONFIGURATION,
         Bytes(WARM_HIGH_SPEED_CONFIGURATION.begin(), WARM_HIGH_SPEED_CONFIGURATION.begin() + 6)},
        {"languages-odd", STRING, Bytes{0x03, 0x03, 0x09}},
    };
    for (const Case& c : cases) {
        // All three cases share the same assertion, so the trace is what names the fault when one
        // of them fails.
        SCOPED_TRACE(c.fault);
        Plug();
        SetFaults(c.fault);
        EXPECT_EQ(Descriptor(c.type), c.expected);
    }
}

// A NAK fault hangs its transfer: the host controller's retries of it are NAKed too and are not
// new transfers; the next transfer is answered.
TEST_F(ReceiverTest, ANakFaultHangsItsTransferUntilAnotherComes) {
    Plug();
    SetFaults("control-nak@2");
    EXPECT_EQ(host_->Descriptor(DEVICE, 0).handshake, wire::Handshake::Ack);
    // The same request three times stands for the controller's retries; together with the first
    // descriptor they must count as two transfers.
    for (int retry = 0; retry < 3; ++retry) {
        EXPECT_EQ(host_->Descriptor(CONFIGURATION, 0).handshake, wire::Handshake::Nak);
    }
    EXPECT_EQ(receiver_->State().control_transfers, 2u);
    EXPECT_EQ(host_->Descriptor(STRING, 0).handshake, wire::Handshake::Ack);
    // The request that hung is now answered, because the string request in between ended the hang
    // and this one counts as a new transfer.
    EXPECT_EQ(host_->Descriptor(CONFIGURATION, 0).handshake, wire::Handshake::Ack);

    // The loader's writes count from power-on, across the restarts that re-enumerate the bridge.
    Plug({.warm = false});
    SetFaults("loader-nak@2");
    EXPECT_EQ(LoaderWrite(0x0000, {0x11}), wire::Handshake::Ack);
    // The second loader write hangs, and its repetition stays hung without being counted as the
    // third.
    EXPECT_EQ(LoaderWrite(0x0001, {0x22}), wire::Handshake::Nak);
    EXPECT_EQ(LoaderWrite(0x0001, {0x22}), wire::Handshake::Nak);
    EXPECT_EQ(LoaderWrite(0x0002, {0x33}), wire::Handshake::Ack);
    // The zero in the middle shows that a NAKed write stores nothing, while the write after it
    // lands as usual.
    EXPECT_EQ(host_->In(0xC0, 0xA0, 0x0000, 0, 3).data, (Bytes{0x11, 0x00, 0x33}));
    EXPECT_TRUE(receiver_->Refusals().empty());
}

// @N counts the requests for the descriptor the fault changes, whatever else the host asks in
// between, and the fault fires only when that descriptor goes out.
TEST_F(ReceiverTest, ADescriptorFaultWithACountHitsThatRequestForItsDescriptorOnly) {
    Plug();
    // Each fault counts requests for its own descriptor. The device request below moves none of
    // these counts, and the string requests for list and serial are counted separately.
    SetFaults("config-size:600@2,serial-short@2,no-languages@3");
    EXPECT_EQ(Descriptor(CONFIGURATION).size(), 46u);  // configuration request 1
    EXPECT_EQ(Descriptor(DEVICE), WARM_DEVICE);
    EXPECT_EQ(Descriptor(STRING, 0).size(), 4u);           // language list request 1
    EXPECT_EQ(Descriptor(STRING, 3, 0x0409).size(), 26u);  // serial request 1
    EXPECT_EQ(Descriptor(CONFIGURATION).size(), 600u);     // configuration request 2
    EXPECT_EQ(Descriptor(STRING, 3, 0x0409), (Bytes{0x02, 0x03}));
    EXPECT_EQ(Descriptor(CONFIGURATION).size(), 46u);
    EXPECT_EQ(Descriptor(STRING, 0).size(), 4u);  // language list request 2
    // The list was asked for twice, so the fault for its third request is still waiting.
    EXPECT_EQ(FaultsNeverFired(), "no-languages@3");

    // The plan and its tallies survive the reconnect although the request counts do not. The
    // second configuration request hits the fault again, which brings its tally to 2.
    receiver_->Connect(&port_);  // back on the bus: counting starts again
    EXPECT_EQ(Descriptor(CONFIGURATION).size(), 46u);
    EXPECT_EQ(Descriptor(CONFIGURATION).size(), 600u);
    EXPECT_EQ(receiver_->Faults().TimesFired(0), 2u);
}

TEST_F(ReceiverTest, ARejectedImageFiresItsFaultOnlyWhenTheImageWasGood) {
    Plug({.warm = false});
    SetFaults("reject-image");
    // The right size, but not a valid image, so the receiver rejects it before the fault has any
    // part in it.
    Bytes garbage(8192, 0x55);
    Download(garbage);
    EXPECT_EQ(FaultsNeverFired(), "reject-image");  // the image failed on its own
    // No new Plug is needed: after a rejection the loader is active again and takes a second
    // download.
    Download(sim::BuildProgramImage(0x0510));
    EXPECT_EQ(receiver_->State().last_rejection, "refused by the reject-image fault");
    EXPECT_EQ(FaultsNeverFired(), "");
}

}  // namespace

namespace {

TEST(Utf8ToUtf16, DecodesValidTextAndReplacesWhatIsNot) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // A malformed sequence gives one U+FFFD as a whole, not one per byte, and the text after it is
    // kept. The last two cases test the length limit: bLength is one byte, so at most 126 units
    // fit, 2 + 126 * 2 = 254. After 125 letters a surrogate pair would need 127, and it is dropped
    // entirely instead of being split.
    const Case cases[] = {
        {"Ab\xC3\xA9", u"Ab\u00E9"},
        {"\xF0\x9F\x93\xBA", u"\U0001F4FA"},  // outside the BMP: a surrogate pair
        {"a\xC0\xAFz", u"a\uFFFDz"},          // overlong form
        {"\xED\xA0\x80", u"\uFFFD"},          // an encoded surrogate
        {"\xE2\x82", u"\uFFFD"},              // cut short at the end
        {"\xE2\x82x", u"\uFFFDx"},            // cut short before a plain byte
        {"\xF4\x90\x80\x80", u"\uFFFD"},      // above U+10FFFF
        {std::string(127, 'a'), std::u16string(126, u'a')},
        {std::string(125, 'a') + "\xF0\x9F\x93\xBA", std::u16string(125, u'a')},  // pair won't fit
    };
    for (const Case& c : cases) EXPECT_EQ(sim::Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
}

}  // namespace
