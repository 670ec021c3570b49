// The USB request layer against the platform's bus driver and a simulated receiver: configuration
// descriptors of every size and some broken or short ones, a selection the bus refuses, a second
// Start that cannot read the receiver again, start-time requests the device never finishes, and
// the timed transfers' answers to a device that does not reply, refuses, vanishes or is refused by
// the bus itself.
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "device/device.h"
#include "device/device_context.h"
#include "firmware/firmware_download.h"
#include "platform/kernel/pool.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"
#include "sim/usb/receiver.h"
#include "tests/driver/wire_records.h"
#include "tests/support/forwarding_device.h"
#include "tests/support/rig.h"
#include "usb/usb_request.h"

namespace vesk::test {
namespace {

// The wLength of every configuration-descriptor request the driver made.
std::vector<uint16_t> ConfigurationRequests(const std::vector<platform::UrbRecord>& records) {
    std::vector<uint16_t> lengths;
    for (const platform::UrbRecord& record : records) {
        if (record.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE &&
            record.setup.wValue >> 8 == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            lengths.push_back(record.setup.wLength);
        }
    }
    return lengths;
}

bool AnyBulk(const std::vector<platform::UrbRecord>& records) {
    for (const platform::UrbRecord& record : records) {
        if (record.kind == platform::UrbRecord::Kind::Bulk) return true;
    }
    return false;
}

using Kind = platform::PnpEvent::Kind;

std::vector<Kind> EventKinds(platform::Machine& machine) {
    std::vector<Kind> kinds;
    for (const platform::PnpEvent& event : machine.Pnp().Events()) kinds.push_back(event.kind);
    return kinds;
}

// A Start that selected nothing: it failed, Remove followed, and the device stays without driver.
void ExpectFailedStart(Rig& rig) {
    EXPECT_EQ(rig.Device(), nullptr);
    EXPECT_EQ(EventKinds(rig.Machine()),
              (std::vector<Kind>{Kind::Arrived, Kind::StartFailed, Kind::Removed}));
    for (const platform::PnpEvent& event : rig.Machine().Pnp().Events()) {
        if (event.kind == Kind::StartFailed) {
            EXPECT_EQ(event.status, STATUS_UNSUCCESSFUL);
        }
    }
}

bool IsDescriptorRequest(const platform::UrbRecord& record, uint8_t type) {
    return record.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE &&
           record.setup.wValue >> 8 == type;
}

bool IsSelection(const platform::UrbRecord& record) {
    return record.kind == platform::UrbRecord::Kind::SelectConfiguration;
}

// Where the first request `is` falls among the driver's submissions, counted from 1 (0: never).
template <typename Predicate>
uint64_t SubmissionNumber(const std::vector<platform::UrbRecord>& records, Predicate is) {
    const auto driver = DriverRecords(records);
    for (size_t i = 0; i < driver.size(); ++i) {
        if (is(driver[i])) return i + 1;
    }
    return 0;
}

TEST(Configuration, BufferGrowsOnceToTheReportedTotalLength) {
    struct Case {
        const char* faults;
        std::vector<uint16_t> requests;
    };
    const Case cases[] = {
        {"", {521}},                 // the receiver's own 46 bytes
        {"config-size:521", {521}},  // exactly the first buffer
        {"config-size:522", {521, 522}},
        {"config-size:600", {521, 600}},
        {"config-size:65535", {521, 65535}},  // the largest wTotalLength there is
        // @N counts the driver's configuration requests: the bus's enumeration reads none.
        {"config-size:600@1", {521, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        Rig rig;
        if (*c.faults != '\0') rig.Receiver().SetFaults(*sim::FaultPlan::Parse(c.faults).plan);
        rig.Plug();
        ASSERT_NE(rig.Device(), nullptr);
        EXPECT_EQ(ConfigurationRequests(DriverRecords(rig.Traffic())), c.requests);
        const DeviceContext* context = GetDeviceContext(rig.Device());
        EXPECT_EQ(context->Configured, 1u);
        EXPECT_EQ(context->Usb->InterfaceInformation->NumberOfPipes, 4u);
    }
}

// A descriptor the driver or the bus library cannot make sense of selects nothing: Start fails
// without a single bridge command, and nothing is loaded either, because nothing said the bridge
// is cold. A device descriptor under 18 bytes ends the reading before the configuration.
TEST(Configuration, BrokenOrShortDescriptorSelectsNothing) {
    struct Case {
        const char* faults;
        std::vector<uint16_t> configuration_requests;
    };
    const Case cases[] = {
        {"config-malformed:zero-length", {521}},
        {"config-malformed:no-interface", {521}},
        {"device-short", {}},     // 8 of 18 bytes
        {"config-short", {521}},  // 6 of 9 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        RigOptions options;
        options.driver_faults = c.faults;
        Rig rig(options);
        rig.Plug();
        ExpectFailedStart(rig);
        const auto traffic = DriverRecords(rig.Traffic());
        EXPECT_EQ(ConfigurationRequests(traffic), c.configuration_requests);
        EXPECT_FALSE(AnyBulk(traffic));
        for (const platform::UrbRecord& record : traffic) {
            EXPECT_FALSE(IsSelection(record));
            EXPECT_FALSE(IsVendorRequest(record));
        }
    }
}

// The bus refuses the selection itself: no flag is set and Start fails before any bridge command.
TEST(Configuration, SelectionTheBusRefusesFailsTheStart) {
    uint64_t selection = 0;
    {
        Rig reference;
        reference.Plug();
        selection = SubmissionNumber(reference.Traffic(), IsSelection);
    }
    ASSERT_GT(selection, 0u);

    Rig rig;
    rig.Machine().Usb().FailSubmission(selection, STATUS_INSUFFICIENT_RESOURCES);
    rig.Plug();
    ExpectFailedStart(rig);
    const auto traffic = DriverRecords(rig.Traffic());
    ASSERT_EQ(traffic.size(), selection);
    EXPECT_TRUE(IsSelection(traffic.back()));
    EXPECT_TRUE(traffic.back().failed_at_submission);
    EXPECT_EQ(traffic.back().status, STATUS_INSUFFICIENT_RESOURCES);
}

// A second Start (after a Stop) that cannot read the receiver again fails: it does not run on the
// pipes the first Start selected.
TEST(SecondStart, AReadingThatFailsFailsTheStart) {
    struct Case {
        const char* request;
        bool (*is)(const platform::UrbRecord&);
    };
    const Case cases[] = {
        {"device descriptor",
         [](const platform::UrbRecord& r) { return IsDescriptorRequest(r, 1); }},
        {"configuration descriptor",
         [](const platform::UrbRecord& r) { return IsDescriptorRequest(r, 2); }},
        {"selection", IsSelection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Rig rig;
        rig.Plug();
        ASSERT_NE(rig.Device(), nullptr);
        // A second Start submits what the first did, in the same order.
        const uint64_t nth = SubmissionNumber(rig.Traffic(), c.is);
        ASSERT_GT(nth, 0u);
        rig.ClearTraffic();
        rig.Machine().Usb().FailSubmission(nth, STATUS_UNSUCCESSFUL);

        EXPECT_EQ(DeviceStart(rig.Device(), nullptr, nullptr, nullptr), STATUS_UNSUCCESSFUL);

        // Nothing after the failed request: no bridge command on the old pipes.
        const auto traffic = DriverRecords(rig.Traffic());
        EXPECT_EQ(traffic.size(), nth);
        EXPECT_TRUE(!traffic.empty() && traffic[nth - 1].failed_at_submission);
        EXPECT_EQ(Commands(traffic), Packets{});
        const DeviceContext* context = GetDeviceContext(rig.Device());
        EXPECT_EQ(context->Configured, 0u);
        EXPECT_EQ(context->NeedsFirmware, 0);
    }
}

// A device that NAKs a start-time request for ever: the driver cancels it after
// CONTROL_REQUEST_TIMEOUT, and the Start fails instead of hanging Plug and Play.
TEST(StartTimeRequest, OneThatNeverCompletesCostsTheBoundAndFailsTheStart) {
    RigOptions options;
    options.driver_faults = "control-nak";
    Rig rig(options);
    rig.Plug();

    ExpectFailedStart(rig);
    const auto traffic = DriverRecords(rig.Traffic());
    ASSERT_EQ(traffic.size(), 1u);  // the device descriptor, and nothing after it
    EXPECT_TRUE(IsDescriptorRequest(traffic[0], 1));
    EXPECT_EQ(traffic[0].status, STATUS_CANCELLED);
    // The bound, and no more: time stops at the driver's deadline until it has cancelled, however
    // often the host controller retries the NAKed transfer meanwhile (one retry may be on the bus).
    const uint64_t bound_ns = -CONTROL_REQUEST_TIMEOUT * 100;
    EXPECT_GE(traffic[0].complete_ns - traffic[0].submit_ns, bound_ns);
    EXPECT_LE(traffic[0].complete_ns - traffic[0].submit_ns, bound_ns + 1'000'000);
}

// Remove of a cold bridge whose loader hangs on the first piece: that piece is cancelled after
// CONTROL_REQUEST_TIMEOUT and the load goes on. The image lacks its first piece, so the bridge
// comes back cold, and the next removal loads it whole.
TEST(StartTimeRequest, ALoadPieceThatNeverCompletesCostsTheBoundAndTheLoadGoesOn) {
    RigOptions options;
    options.receiver.warm = false;
    Rig rig(options);
    rig.Receiver().SetFaults(*sim::FaultPlan::Parse("loader-nak@1").plan);
    rig.Plug();
    ASSERT_NE(rig.Device(), nullptr);

    std::vector<platform::UrbRecord> loads;
    for (const platform::UrbRecord& record : DriverRecords(rig.Traffic())) {
        if (IsVendorRequest(record) && record.setup.bRequest == 0xA0) loads.push_back(record);
    }
    ASSERT_EQ(loads.size(), 36u);
    EXPECT_EQ(loads[0].status, STATUS_CANCELLED);
    const uint64_t bound_ns = -CONTROL_REQUEST_TIMEOUT * 100;
    EXPECT_GE(loads[0].complete_ns - loads[0].submit_ns, bound_ns);
    EXPECT_LE(loads[0].complete_ns - loads[0].submit_ns, bound_ns + 1'000'000);
    // Every other write arrives; the last of each load restarts the bridge, which leaves the bus
    // inside that very request.
    for (size_t i = 1; i < loads.size(); ++i) {
        if (i % 18 != 17) {
            EXPECT_EQ(loads[i].status, STATUS_SUCCESS) << i;
        }
    }
    EXPECT_EQ(loads[1].setup.wValue, 0x0200);
    EXPECT_EQ(rig.Receiver().State().images_rejected, 1u);
    EXPECT_EQ(rig.Receiver().State().program_starts, 1u);
}

// The broken descriptor lies after the interface and its endpoints: what the receiver needs is
// intact, and the walk never reads past the bytes that arrived.
TEST(Configuration, DefectBehindTheEndpointsStillSelectsTheInterface) {
    Rig rig;
    rig.Receiver().SetFaults(*sim::FaultPlan::Parse("config-malformed:past-end").plan);
    rig.Plug();
    ASSERT_NE(rig.Device(), nullptr);
    EXPECT_EQ(GetDeviceContext(rig.Device())->Usb->InterfaceInformation->NumberOfPipes, 4u);
}

// A receiver whose configuration descriptor has bytes bent on their way to the host: the device
// still works as it is, but the host sees the interface the bent bytes describe.
class BentConfiguration : public ForwardingDevice {
  public:
    struct Edit {
        size_t offset;
        uint8_t value;
    };
    BentConfiguration(wire::Device& inner, std::vector<Edit> edits)
        : ForwardingDevice(inner), edits_(std::move(edits)) {}

    wire::ControlReply Control(const wire::SetupPacket& setup,
                               std::span<const uint8_t> out) override {
        wire::ControlReply reply = inner_.Control(setup, out);
        if (setup.bRequest == 6 && setup.wValue >> 8 == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            for (const Edit& edit : edits_) {
                if (edit.offset < reply.data.size()) reply.data[edit.offset] = edit.value;
            }
        }
        return reply;
    }

  private:
    std::vector<Edit> edits_;
};

// A configuration the bus selects but whose endpoints cannot carry the receiver's work: the
// command pipe facing in, the reply or stream pipe facing out, a pipe that is not bulk, or too few
// endpoints. Start fails after the selection, before a single bridge command.
TEST(Configuration, EndpointsThatCannotCarryTheWorkFailTheStart) {
    // Configuration (9 bytes), interface (9), then the endpoints of 7 bytes from offset 18.
    struct Case {
        const char* what;
        std::vector<BentConfiguration::Edit> edits;
    };
    const Case cases[] = {
        {"command endpoint 0x01 facing in", {{18 + 2, 0x81}}},
        {"reply endpoint 0x81 facing out", {{25 + 2, 0x7E}}},
        {"stream endpoint 0x82 facing out", {{39 + 2, 0x03}}},
        {"reply endpoint an interrupt one", {{25 + 3, USB_ENDPOINT_TYPE_INTERRUPT}}},
        {"two endpoints, no stream pipe", {{9 + 4, 2}, {2, 9 + 9 + 2 * 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig({.front = [&](sim::Receiver& receiver, platform::Machine&) {
            return std::make_unique<BentConfiguration>(receiver, c.edits);
        }});
        rig.Plug();
        ExpectFailedStart(rig);
        const auto traffic = DriverRecords(rig.Traffic());
        ASSERT_FALSE(traffic.empty());
        EXPECT_TRUE(IsSelection(traffic.back()));
        EXPECT_EQ(traffic.back().status, STATUS_SUCCESS);
        EXPECT_FALSE(AnyBulk(traffic));
    }
}

using TransferTest = StartedReceiverTest;

TEST_F(TransferTest, ReadThatIsNeverAnsweredTimesOutAfterOneSecondAndLeavesNothing) {
    platform::Pool& pool = rig_.Machine().GetPool();
    const uint64_t driver_blocks = pool.OutstandingBlocks(POOL_TAG_DRIVER);
    UCHAR reply[2] = {};
    const uint64_t start = VirtualNowNs();

    EXPECT_EQ(BulkRead(Device(), PIPE_REPLY_IN, reply, sizeof(reply)), STATUS_TIMEOUT);

    const uint64_t elapsed = VirtualNowNs() - start;
    EXPECT_GE(elapsed, SECOND_NS);
    EXPECT_LT(elapsed, SECOND_NS + SECOND_NS / 10);
    EXPECT_EQ(rig_.Machine().Usb().PendingUrbs(), 0u);
    EXPECT_EQ(pool.OutstandingBlocks(MakePoolTag("Irp ")), 0u);
    EXPECT_EQ(pool.OutstandingBlocks(POOL_TAG_DRIVER), driver_blocks);
    EXPECT_EQ(Context()->Connected, 1);
}

// The bridge stalls the command: the transfer was pending and then finished with an error, and
// that error is what the caller gets. The STALL halted the pipe; the layer resets it before it
// returns, so the next command reaches the bridge.
TEST_F(TransferTest, TransferTheDeviceRefusesReportsItsErrorAndResetsThePipe) {
    FaultNextCommand(rig_.Receiver(), "error");
    const UCHAR command[] = {0x07, 0x00, 0x01};

    const NTSTATUS status = BulkWrite(Device(), PIPE_COMMAND_OUT, command, sizeof(command));

    auto traffic = Traffic();
    ASSERT_EQ(traffic.size(), 2u);
    EXPECT_FALSE(traffic[0].failed_at_submission);
    EXPECT_FALSE(NT_SUCCESS(traffic[0].status));
    EXPECT_EQ(traffic[0].usbd_status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(status, traffic[0].status);
    EXPECT_TRUE(IsPipeReset(traffic[1], COMMAND_ENDPOINT));
    EXPECT_EQ(traffic[1].status, STATUS_SUCCESS);
    EXPECT_EQ(Context()->Connected, 1);

    EXPECT_EQ(BulkWrite(Device(), PIPE_COMMAND_OUT, command, sizeof(command)), STATUS_SUCCESS);
    EXPECT_TRUE(rig_.Receiver().Bridge().powered);
    EXPECT_EQ(Traffic().size(), 3u);
}

TEST_F(TransferTest, SubmissionTheBusRefusesReturnsTheBusStatus) {
    const UCHAR command[] = {0x07, 0x05};
    rig_.Machine().Usb().FailSubmission(1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(BulkWrite(Device(), PIPE_COMMAND_OUT, command, sizeof(command)),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Context()->Connected, 1);

    // A bus that says the device is gone is believed: nothing reaches it any more.
    rig_.Machine().Usb().FailSubmission(1, STATUS_DEVICE_NOT_CONNECTED);
    UCHAR status_bytes[5];
    EXPECT_EQ(VendorRequest(Device(), 4, 0, 0, status_bytes, 5, USB_DIRECTION_READ),
              STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Context()->Connected, 0);
    const size_t sent = Traffic().size();
    EXPECT_EQ(BulkWrite(Device(), PIPE_COMMAND_OUT, command, sizeof(command)),
              STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Traffic().size(), sent);
}

// The receiver drops off the bus at the command: the transfer fails as "device gone" and the
// device counts as disconnected from then on.
TEST_F(TransferTest, DeviceVanishingMidTransferMarksItDisconnected) {
    FaultNextCommand(rig_.Receiver(), "vanish");
    const UCHAR command[] = {0x07, 0x05};
    EXPECT_EQ(BulkWrite(Device(), PIPE_COMMAND_OUT, command, sizeof(command)),
              STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Context()->Connected, 0);
}

TEST_F(TransferTest, AfterSurpriseRemovalEveryRequestFailsAtOnce) {
    DeviceSurpriseRemoval(Device(), nullptr);
    const uint64_t start = VirtualNowNs();
    UCHAR buffer[4] = {};

    EXPECT_EQ(BulkWrite(Device(), PIPE_COMMAND_OUT, buffer, 2), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(BulkRead(Device(), PIPE_REPLY_IN, buffer, 2), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(VendorRequest(Device(), 4, 0, 0, buffer, 4, USB_DIRECTION_READ),
              STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(ReadConfiguration(Device()), STATUS_UNSUCCESSFUL);
    ULONG length = 0;
    EXPECT_EQ(ReadStringDescriptor(Device(), 0, 0, &length), nullptr);
    // A cold bridge unplugged before its removal gets no piece of the program.
    EXPECT_EQ(DownloadFirmware(Device()), STATUS_SUCCESS);
    EXPECT_EQ(rig_.Machine().SectionLocks().load(), 0);

    EXPECT_TRUE(Traffic().empty());
    EXPECT_EQ(VirtualNowNs(), start);
}

TEST_F(TransferTest, PipeTheInterfaceDoesNotHaveIsRefused) {
    UCHAR buffer[2] = {};
    EXPECT_EQ(BulkRead(Device(), 4, buffer, sizeof(buffer)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BulkWrite(Device(), 0xFFFFFFFF, buffer, sizeof(buffer)), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Traffic().empty());
}

// A second Start on the same record (after a Stop, which changes nothing) reads everything anew and
// keeps one copy of each buffer.
TEST_F(TransferTest, SecondStartReadsTheReceiverAnew) {
    // The front end stays powered between the two starts, so its demodulator keeps the address
    // the first start gave it and the second finds nobody at the power-on address.
    rig_.ExpectRefusals();
    platform::Pool& pool = rig_.Machine().GetPool();
    const uint64_t driver_blocks = pool.OutstandingBlocks(POOL_TAG_DRIVER);
    EXPECT_EQ(DeviceStart(Device(), nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(pool.OutstandingBlocks(POOL_TAG_DRIVER), driver_blocks);
    EXPECT_EQ(ConfigurationRequests(Traffic()), std::vector<uint16_t>{521});
    EXPECT_EQ(ControlCommands(Commands(Traffic())), (Packets{{0x07, 0x00, 0x01}, {0x07, 0x05}}));
}

}  // namespace
}  // namespace vesk::test
