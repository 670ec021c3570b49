// The USB request layer against the platform's bus driver and a simulated receiver: configuration
// descriptors of every size and some broken ones, and the timed transfers' answers to a device that
// does not reply, refuses, vanishes or is refused by the bus itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device.h"
#include "device/device_context.h"
#include "firmware/firmware_download.h"
#include "platform/kernel/pool.h"
#include "platform/machine.h"
#include "platform/usb/usb_bus.h"
#include "tests/driver/wire_records.h"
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

// A descriptor the bus library cannot make sense of selects nothing: Start fails without a single
// bridge command, and nothing is loaded either, because nothing said the bridge is cold.
TEST(Configuration, BrokenDescriptorSelectsNothing) {
    for (const char* faults : {"config-malformed:zero-length", "config-malformed:no-interface"}) {
        SCOPED_TRACE(faults);
        Rig rig;
        rig.Receiver().SetFaults(*sim::FaultPlan::Parse(faults).plan);
        rig.Plug();
        EXPECT_EQ(rig.Device(), nullptr);
        const auto traffic = DriverRecords(rig.Traffic());
        EXPECT_FALSE(AnyBulk(traffic));
        for (const platform::UrbRecord& record : traffic) {
            EXPECT_NE(record.kind, platform::UrbRecord::Kind::SelectConfiguration);
            EXPECT_FALSE(IsVendorRequest(record));
        }
    }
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
    platform::Pool& pool = rig_.Machine().GetPool();
    const uint64_t driver_blocks = pool.OutstandingBlocks(POOL_TAG_DRIVER);
    EXPECT_EQ(DeviceStart(Device(), nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(pool.OutstandingBlocks(POOL_TAG_DRIVER), driver_blocks);
    EXPECT_EQ(ConfigurationRequests(Traffic()), std::vector<uint16_t>{521});
    EXPECT_EQ(Commands(Traffic()), (Packets{{0x07, 0x00, 0x01}, {0x07, 0x05}}));
}

}  // namespace
}  // namespace vesk::test
