// The USB bus driver seen by a client that builds its own URBs, with the simulated receiver on
// the wire: configuration, NAKed reads, cancel, overrun, a device that goes away, refused
// submissions, and configuration descriptors that lie.
#include "platform/usb/usb_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "sim/fault/fault_plan.h"
#include "sim/usb/receiver.h"
#include "tests/support/forwarding_device.h"
#include "usbdlib.h"
#include "usbioctl.h"

namespace {

using Forwarding = vesk::test::ForwardingDevice;

// The receiver behind a gate, to catch the host controller inside a transfer: once armed, the next
// bulk OUT packet waits inside the device call until the test opens the gate with an answer (ACK:
// the packet goes on to the receiver; NAK: refused for now).
//
//     gate.Arm();
//     ... submit a bulk OUT ...
//     gate.WaitEntered();                // the host controller is inside BulkOut now
//     gate.Open(wire::Handshake::Nak);
class Gate : public Forwarding {
  public:
    using Forwarding::Forwarding;

    wire::Handshake BulkOut(uint8_t endpoint, std::span<const uint8_t> packet) override {
        std::unique_lock lock(mutex_);
        if (armed_) {
            armed_ = false;
            entered_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return answer_.has_value(); });
            const wire::Handshake answer = *answer_;
            answer_.reset();
            if (answer != wire::Handshake::Ack) return answer;
        }
        lock.unlock();
        return inner_.BulkOut(endpoint, packet);
    }

    void Arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
        entered_ = false;
    }
    void WaitEntered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    void Open(wire::Handshake answer) {
        std::lock_guard lock(mutex_);
        answer_ = answer;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool entered_ = false;
    std::optional<wire::Handshake> answer_;
};

struct ClientOptions {
    platform::MachineOptions machine;
    sim::ReceiverConfig receiver;  // always warm
    // What stands between the bus and the receiver (a Gate, say); empty: nothing.
    std::function<std::unique_ptr<Forwarding>(wire::Device& receiver)> front;
};

// A client of the bus: submits URBs to the receiver's PDO and waits for them.
class Client {
  public:
    explicit Client(ClientOptions options = {}) : machine_(options.machine) {
        options.receiver.warm = true;
        receiver_ = std::make_unique<sim::Receiver>(options.receiver);
        if (options.front) front_ = options.front(*receiver_);
        port_ = machine_.Pnp().Plug(front_ ? static_cast<wire::Device&>(*front_) : *receiver_);
        machine_.Pnp().Settle();
        pdo_ = machine_.Pnp().PhysicalDevice(port_);
        // Held as an application holds a handle: the PDO outlives an unplug until it is closed.
        EXPECT_TRUE(machine_.Pnp().Open(pdo_));
    }
    ~Client() {
        if (select_ != nullptr) ExFreePool(select_);
        machine_.Pnp().Close(pdo_);
        machine_.Pnp().Unplug(port_);
        machine_.Pnp().Settle();
        for (const std::string& finding : machine_.ShutDown()) ADD_FAILURE() << finding;
    }

    // An IRP that carries `urb` to the receiver's PDO, or to `pdo`.
    PIRP Build(URB* urb, KEVENT* event, IO_STATUS_BLOCK* io_status, PDEVICE_OBJECT pdo = nullptr) {
        KeInitializeEvent(event, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB,
                                                 pdo != nullptr ? pdo : pdo_, nullptr, 0, nullptr,
                                                 0, TRUE, event, io_status);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
        return irp;
    }
    // Sends `urb` to the receiver's PDO, or to `pdo`, and waits for it.
    NTSTATUS Send(URB* urb, PDEVICE_OBJECT pdo = nullptr) {
        if (pdo == nullptr) pdo = pdo_;
        KEVENT event;
        IO_STATUS_BLOCK io_status{};
        NTSTATUS status = IoCallDriver(pdo, Build(urb, &event, &io_status, pdo));
        if (status != STATUS_PENDING) return status;
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        return io_status.Status;
    }
    void Configure() {
        std::vector<uint8_t> descriptor(512);
        URB urb{};
        urb.UrbHeader.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
        urb.UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        urb.UrbControlDescriptorRequest.DescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
        urb.UrbControlDescriptorRequest.TransferBuffer = descriptor.data();
        urb.UrbControlDescriptorRequest.TransferBufferLength = 512;
        ASSERT_EQ(Send(&urb), STATUS_SUCCESS);
        config_ = descriptor;
        USHORT size = 0;
        select_ = USBD_CreateConfigurationRequest(
            reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data()), &size);
        ASSERT_NE(select_, nullptr);
        ASSERT_EQ(Send(select_), STATUS_SUCCESS);
        ASSERT_EQ(select_->UrbSelectConfiguration.Interface.NumberOfPipes, 4u);
    }
    URB Bulk(int pipe, void* buffer, ULONG length) {
        URB urb{};
        urb.UrbHeader.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
        urb.UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        urb.UrbBulkOrInterruptTransfer.PipeHandle =
            select_->UrbSelectConfiguration.Interface.Pipes[pipe].PipeHandle;
        urb.UrbBulkOrInterruptTransfer.TransferFlags =
            USBD_SHORT_TRANSFER_OK | ((pipe % 2) == 1 ? USBD_TRANSFER_DIRECTION_IN : 0);
        urb.UrbBulkOrInterruptTransfer.TransferBuffer = buffer;
        urb.UrbBulkOrInterruptTransfer.TransferBufferLength = length;
        return urb;
    }

    // The bridge's speed query, 07 05, and a read of its one-byte reply into `reply` (1: a
    // high-speed link); the read's URB.
    URB QuerySpeed(uint8_t* reply) {
        static uint8_t query[] = {0x07, 0x05};
        URB out = Bulk(0, query, sizeof(query));
        EXPECT_EQ(Send(&out), STATUS_SUCCESS);
        URB in = Bulk(1, reply, 1);
        EXPECT_EQ(Send(&in), STATUS_SUCCESS);
        return in;
    }
    // A command that changes nothing but the bridge's count of pause notices: a bulk OUT whose
    // every arrival at the device shows.
    URB PauseNotice() {
        static uint8_t notice[] = {0x07, 0x04, 0x01};
        return Bulk(0, notice, sizeof(notice));
    }
    // An abort or a reset of pipe `pipe`.
    URB PipeRequest(USHORT function, int pipe) {
        URB urb{};
        urb.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
        urb.UrbHeader.Function = function;
        urb.UrbPipeRequest.PipeHandle =
            select_->UrbSelectConfiguration.Interface.Pipes[pipe].PipeHandle;
        return urb;
    }
    // A descriptor request: the device descriptor into `buffer`.
    static URB DeviceDescriptorRequest(USB_DEVICE_DESCRIPTOR* buffer) {
        URB urb{};
        urb.UrbHeader.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
        urb.UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        urb.UrbControlDescriptorRequest.DescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
        urb.UrbControlDescriptorRequest.TransferBuffer = buffer;
        urb.UrbControlDescriptorRequest.TransferBufferLength = sizeof(*buffer);
        return urb;
    }
    // Waits until the bus has sent `count` requests of its own in all. Enumeration needs no time
    // to pass, and the PnP events it queues hold virtual time still: this looks, and yields.
    // Polls the records a millisecond apart: each stall lets the host controller's enumeration
    // move on, as a busy loop of this thread (one of the machine's) would not.
    bool WaitForHubRequests(size_t count) {
        for (int polls = 0; polls < 1000; ++polls) {
            size_t sent = 0;
            for (const platform::UrbRecord& record : machine_.Usb().Traffic())
                sent += record.by_bus;
            if (sent >= count) return true;
            KeStallExecutionProcessor(1000);
        }
        return false;
    }

    platform::Machine machine_;
    std::unique_ptr<sim::Receiver> receiver_;
    std::unique_ptr<Forwarding> front_;
    int port_ = -1;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::vector<uint8_t> config_;
    PURB select_ = nullptr;
};

// An IRP of the test's own carrying `urb` to the client's PDO. Its completion routine counts its
// calls, notes the IRQL it ran at and takes the IRP back; the IRP is freed with the record.
struct TrackedIrp {
    TrackedIrp(Client& client, URB* urb) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp = IoAllocateIrp(client.pdo_->StackSize, FALSE);
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        stack->Parameters.Others.Argument1 = urb;
        IoSetCompletionRoutine(irp, &TrackedIrp::Completed, this, TRUE, TRUE, TRUE);
    }
    ~TrackedIrp() { IoFreeIrp(irp); }
    TrackedIrp(const TrackedIrp&) = delete;
    TrackedIrp& operator=(const TrackedIrp&) = delete;

    void Wait() { KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr); }
    NTSTATUS Status() const { return irp->IoStatus.Status; }

    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP, PVOID context) {
        auto* self = static_cast<TrackedIrp*>(context);
        self->irql = KeGetCurrentIrql();
        self->thread = std::this_thread::get_id();
        ++self->completions;
        KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PIRP irp = nullptr;
    KEVENT done;
    std::atomic<int> completions = 0;
    std::atomic<KIRQL> irql = 0xFF;
    std::atomic<std::thread::id> thread;  // the one the completion routine ran on
};

TEST(UsbBus, AReadWithNothingToSayWaitsUntilCancelled) {
    Client client;
    client.Configure();
    uint8_t reply[2];
    URB urb = client.Bulk(1, reply, sizeof(reply));
    KEVENT event;
    IO_STATUS_BLOCK io_status{};
    PIRP irp = client.Build(&urb, &event, &io_status);
    ASSERT_EQ(IoCallDriver(client.pdo_, irp), STATUS_PENDING);
    LARGE_INTEGER second;
    second.QuadPart = -10'000'000;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &second), STATUS_TIMEOUT);
    EXPECT_EQ(client.machine_.Usb().PendingUrbs(), 1u);
    EXPECT_TRUE(IoCancelIrp(irp));
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(io_status.Status, STATUS_CANCELLED);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(client.machine_.Usb().PendingUrbs(), 0u);
}

// A stream endpoint that gives one full packet and then has nothing more (NAKs).
class OnePacketThenNothing : public Forwarding {
  public:
    using Forwarding::Forwarding;
    wire::InResult BulkIn(uint8_t endpoint, std::span<uint8_t> packet) override {
        if (endpoint != sim::EP_STREAM_IN) return inner_.BulkIn(endpoint, packet);
        if (given_) return {wire::Handshake::Nak, 0, std::nullopt};
        given_ = true;
        std::fill(packet.begin(), packet.end(), 0x47);
        return {wire::Handshake::Ack, packet.size(), std::nullopt};
    }

  private:
    std::atomic<bool> given_ = false;
};

// A bulk IN cancelled part-way says what moved, in the URB and in the traffic record alike (a
// usbmon capture shows those bytes too).
TEST(UsbBus, ACancelledBulkInReportsTheBytesThatArrived) {
    Client client({.front = [](wire::Device& receiver) {
        return std::make_unique<OnePacketThenNothing>(receiver);
    }});
    client.Configure();
    std::vector<uint8_t> buffer(4096);
    URB read = client.Bulk(3, buffer.data(), 4096);
    KEVENT event;
    IO_STATUS_BLOCK io_status{};
    PIRP irp = client.Build(&read, &event, &io_status);
    ASSERT_EQ(IoCallDriver(client.pdo_, irp), STATUS_PENDING);
    KeStallExecutionProcessor(10'000);  // the packet arrives, then the endpoint NAKs
    EXPECT_TRUE(IoCancelIrp(irp));
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(io_status.Status, STATUS_CANCELLED);
    EXPECT_EQ(read.UrbBulkOrInterruptTransfer.TransferBufferLength, 512u);
    const platform::UrbRecord record = client.machine_.Usb().Traffic().back();
    EXPECT_EQ(record.status, STATUS_CANCELLED);
    EXPECT_EQ(record.arrived, 512u);
    EXPECT_EQ(record.data, std::vector<uint8_t>(512, 0x47));
}

TEST(UsbBus, AReplyLongerThanTheBufferIsAnOverrun) {
    Client client;
    client.Configure();
    uint8_t power_up[] = {0x07, 0x00, 0x01};
    URB power = client.Bulk(0, power_up, sizeof(power_up));
    ASSERT_EQ(client.Send(&power), STATUS_SUCCESS);
    uint8_t command[] = {0x02, 0xA3, 0x00, 0x00, 0x00, 0x04};  // EEPROM: four bytes from 0x0000
    URB out = client.Bulk(0, command, sizeof(command));
    ASSERT_EQ(client.Send(&out), STATUS_SUCCESS);
    uint8_t reply[2];
    URB in = client.Bulk(1, reply, sizeof(reply));
    EXPECT_EQ(client.Send(&in), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(in.UrbHeader.Status, USBD_STATUS_DATA_OVERRUN);
    EXPECT_EQ(in.UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);
}

TEST(UsbBus, UnpluggingFailsWhatIsPendingAndRefusesWhatComesAfter) {
    Client client;
    client.Configure();
    uint8_t reply[2];
    URB urb = client.Bulk(1, reply, sizeof(reply));
    KEVENT event;
    IO_STATUS_BLOCK io_status{};
    ASSERT_EQ(IoCallDriver(client.pdo_, client.Build(&urb, &event, &io_status)), STATUS_PENDING);
    client.machine_.Usb().Unplug(client.port_);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(io_status.Status, STATUS_DEVICE_NOT_CONNECTED);
    URB again = client.Bulk(1, reply, sizeof(reply));
    EXPECT_EQ(client.Send(&again), STATUS_DEVICE_NOT_CONNECTED);
}

TEST(UsbBus, AnInjectedSubmissionFailureHappensInsideTheCall) {
    Client client;
    client.Configure();
    client.machine_.Usb().FailSubmission(1, STATUS_INSUFFICIENT_RESOURCES);
    uint8_t command[] = {0x07, 0x00, 0x01};
    URB out = client.Bulk(0, command, sizeof(command));
    KEVENT event;
    IO_STATUS_BLOCK io_status{};
    EXPECT_EQ(IoCallDriver(client.pdo_, client.Build(&out, &event, &io_status)),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(client.machine_.Usb().Traffic().back().failed_at_submission);
    EXPECT_EQ(client.Send(&out), STATUS_SUCCESS);
}

// The device re-enumerates on the same port while the client still holds the PDO of its old
// instance: the URB is refused inside the call, and the IRP's completion (which sets the caller's
// event, taking the clock's lock) runs with no bus lock held, in either clock mode.
TEST(UsbBus, AUrbToTheOldPdoOfAReEnumeratedDeviceIsRefused) {
    for (bool real_time : {false, true}) {
        SCOPED_TRACE(real_time ? "real time" : "virtual time");
        Client client({.machine = {.real_time = real_time}});
        const PDEVICE_OBJECT old_pdo = client.pdo_;
        size_t hub_requests = 0;
        for (const platform::UrbRecord& record : client.machine_.Usb().Traffic())
            hub_requests += record.by_bus;
        client.machine_.Usb().Unplug(client.port_);
        ASSERT_EQ(client.machine_.Usb().Plug(*client.receiver_), client.port_);
        // The old PDO stays until PnP removes it, which it has not been asked to do yet.
        ASSERT_TRUE(client.WaitForHubRequests(2 * hub_requests));

        USB_DEVICE_DESCRIPTOR descriptor{};
        URB urb = Client::DeviceDescriptorRequest(&descriptor);
        EXPECT_EQ(client.Send(&urb, old_pdo), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    }
}

// An observer may ask the bus for its records from inside the call: it is made with no bus lock
// held. It sees every submission before that URB's completion.
TEST(UsbBus, ATrafficObserverMayCallBackIntoTheBus) {
    Client client;
    std::vector<std::pair<uint64_t, bool>> seen;
    size_t largest_log = 0;
    client.machine_.Usb().SetTrafficObserver(
        [&](const platform::UrbRecord& record, bool completion) {
            largest_log = std::max(largest_log, client.machine_.Usb().Traffic().size());
            seen.emplace_back(record.id, completion);
        });
    USB_DEVICE_DESCRIPTOR descriptor{};
    URB urb = Client::DeviceDescriptorRequest(&descriptor);
    ASSERT_EQ(client.Send(&urb), STATUS_SUCCESS);
    client.machine_.Usb().SetTrafficObserver(nullptr);

    const uint64_t id = client.machine_.Usb().Traffic().back().id;
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, bool>>{{id, false}, {id, true}}));
    EXPECT_EQ(largest_log, client.machine_.Usb().Traffic().size());
}

// A STALL halts the bulk endpoint on the host controller: every later transfer on the pipe fails
// inside the call without reaching the device, until the client resets the pipe. The reset is
// CLEAR_FEATURE(ENDPOINT_HALT) on the wire, and the pipe works again; other pipes never stopped.
TEST(UsbBus, AStalledBulkPipeStaysHaltedUntilItIsReset) {
    Client client;
    client.Configure();
    client.receiver_->SetFaults(*sim::FaultPlan::Parse("error@1").plan);
    uint8_t power_up[] = {0x07, 0x00, 0x01};
    URB first = client.Bulk(0, power_up, sizeof(power_up));
    EXPECT_EQ(client.Send(&first), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(first.UrbHeader.Status, USBD_STATUS_STALL_PID);

    for (int attempt = 0; attempt < 3; ++attempt) {
        URB again = client.Bulk(0, power_up, sizeof(power_up));
        KEVENT event;
        IO_STATUS_BLOCK io_status{};
        EXPECT_EQ(IoCallDriver(client.pdo_, client.Build(&again, &event, &io_status)),
                  STATUS_UNSUCCESSFUL);
        EXPECT_EQ(again.UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
        EXPECT_EQ(again.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
        EXPECT_TRUE(client.machine_.Usb().Traffic().back().failed_at_submission);
    }
    EXPECT_EQ(client.receiver_->Bridge().commands, 1u);  // nothing more reached the device
    uint8_t status[5];
    URB vendor{};
    vendor.UrbHeader.Length = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    vendor.UrbHeader.Function = URB_FUNCTION_VENDOR_DEVICE;
    vendor.UrbControlVendorClassRequest.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
    vendor.UrbControlVendorClassRequest.Request = 4;
    vendor.UrbControlVendorClassRequest.TransferBuffer = status;
    vendor.UrbControlVendorClassRequest.TransferBufferLength = sizeof(status);
    EXPECT_EQ(client.Send(&vendor), STATUS_SUCCESS);  // the default pipe is not halted

    URB reset = client.PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 0);
    EXPECT_EQ(client.Send(&reset), STATUS_SUCCESS);
    const platform::UrbRecord cleared = client.machine_.Usb().Traffic().back();
    EXPECT_EQ(cleared.kind, platform::UrbRecord::Kind::Control);
    EXPECT_FALSE(cleared.by_bus);
    EXPECT_EQ(cleared.setup.bmRequestType, 0x02);  // standard, to an endpoint
    EXPECT_EQ(cleared.setup.bRequest, 0x01);       // CLEAR_FEATURE
    EXPECT_EQ(cleared.setup.wValue, 0);            // ENDPOINT_HALT
    EXPECT_EQ(cleared.setup.wIndex, 0x01);

    URB after = client.Bulk(0, power_up, sizeof(power_up));
    EXPECT_EQ(client.Send(&after), STATUS_SUCCESS);
    EXPECT_TRUE(client.receiver_->Bridge().powered);
}

// A pipe request names a pipe of the current configuration: once the client has dropped the
// configuration its old handles are refused, and so is a request shorter than the record.
TEST(UsbBus, APipeRequestNeedsAPipeOfTheCurrentConfiguration) {
    Client client;
    client.Configure();
    URB reset = client.PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 1);
    URB unconfigure{};
    unconfigure.UrbHeader.Length = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    unconfigure.UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    ASSERT_EQ(client.Send(&unconfigure), STATUS_SUCCESS);
    EXPECT_EQ(client.Send(&reset), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(reset.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    URB short_request = client.PipeRequest(URB_FUNCTION_ABORT_PIPE, 0);
    short_request.UrbHeader.Length = sizeof(_URB_HEADER);
    EXPECT_EQ(client.Send(&short_request), STATUS_INVALID_PARAMETER);
}

// ABORT_PIPE cancels every transfer queued on the pipe before it completes itself; a reset while
// transfers are queued is refused as busy, and goes through once the pipe is empty.
TEST(UsbBus, AbortPipeCancelsWhatIsQueuedAndAResetWantsAnEmptyPipe) {
    Client client;
    client.Configure();
    constexpr int kReads = 3;
    uint8_t replies[kReads][2];
    URB reads[kReads];
    KEVENT events[kReads];
    IO_STATUS_BLOCK statuses[kReads] = {};
    for (int i = 0; i < kReads; ++i) {
        reads[i] = client.Bulk(1, replies[i], sizeof(replies[i]));
        ASSERT_EQ(IoCallDriver(client.pdo_, client.Build(&reads[i], &events[i], &statuses[i])),
                  STATUS_PENDING);
    }

    URB busy = client.PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 1);
    EXPECT_EQ(client.Send(&busy), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(busy.UrbHeader.Status, USBD_STATUS_ERROR_BUSY);

    URB abort = client.PipeRequest(URB_FUNCTION_ABORT_PIPE, 1);
    EXPECT_EQ(client.Send(&abort), STATUS_SUCCESS);
    for (int i = 0; i < kReads; ++i) {
        EXPECT_EQ(KeReadStateEvent(&events[i]), 1) << i;  // done before the abort was
        EXPECT_EQ(statuses[i].Status, STATUS_CANCELLED) << i;
        EXPECT_EQ(reads[i].UrbHeader.Status, USBD_STATUS_CANCELED) << i;
    }
    EXPECT_EQ(client.machine_.Usb().PendingUrbs(), 0u);
    const platform::UrbRecord aborted = client.machine_.Usb().Traffic().back();
    EXPECT_EQ(aborted.kind, platform::UrbRecord::Kind::Other);
    EXPECT_EQ(aborted.endpoint, 0x81);

    URB reset = client.PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 1);
    EXPECT_EQ(client.Send(&reset), STATUS_SUCCESS);
}

// Sends IRP_MN_QUERY_ID for `type` to `pdo` as the PnP manager does; the answer with every zero in
// it (a list of ids ends with an empty one), or nothing.
std::optional<std::u16string> QueryId(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type) {
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = IRP_MN_QUERY_ID;
    stack->Parameters.QueryId.IdType = type;
    // The bus answers at once; the IRP is taken back for its answer.
    IoSetCompletionRoutine(
        irp, [](PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr,
        TRUE, TRUE, TRUE);
    const NTSTATUS status = IoCallDriver(pdo, irp);
    auto* text = reinterpret_cast<WCHAR*>(irp->IoStatus.Information);
    IoFreeIrp(irp);
    if (!NT_SUCCESS(status) || text == nullptr) return std::nullopt;
    size_t length = 0;
    while (text[length] != 0 || (type == BusQueryHardwareIDs && text[length + 1] != 0)) ++length;
    std::u16string answer(text, length + (type == BusQueryHardwareIDs ? 1 : 0));
    ExFreePool(text);
    return answer;
}

// The bus answers IRP_MN_QUERY_ID as a USB hub does, and the PnP manager names the instance from
// the answers: by the serial number when the device has a usable one, else by its port under the
// hub's prefix.
TEST(UsbBus, TheInstanceIsNamedFromTheIdsTheBusGives) {
    using namespace std::string_literals;
    struct Case {
        const char* serial;
        std::u16string instance_id;
        std::u16string path;
    };
    const Case cases[] = {
        {"VSK000000001", u"VSK000000001", u"USB\\VID_1209&PID_0001\\VSK000000001"},
        {"", u"1", u"USB\\VID_1209&PID_0001\\5&0&0&1"},
        {"VSK,1", u"1", u"USB\\VID_1209&PID_0001\\5&0&0&1"},  // a comma cannot be in a name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        Client client({.receiver = {.serial = c.serial}});
        EXPECT_EQ(QueryId(client.pdo_, BusQueryDeviceID), u"USB\\VID_1209&PID_0001");
        EXPECT_EQ(QueryId(client.pdo_, BusQueryInstanceID), c.instance_id);
        EXPECT_EQ(QueryId(client.pdo_, BusQueryHardwareIDs),
                  u"USB\\VID_1209&PID_0001&REV_0510\0USB\\VID_1209&PID_0001\0"s);
        EXPECT_EQ(QueryId(client.pdo_, BusQueryCompatibleIDs), std::nullopt);

        const std::vector<platform::PnpEvent> events = client.machine_.Pnp().Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().kind, platform::PnpEvent::Kind::Arrived);
        EXPECT_EQ(events.front().instance_id, c.path);
    }
}

// ---------------------------------------------------------------------------------------------
// Races between the submitter, the cancel and the host controller

// A cancel right after the submission races the host controller, which may be running the
// transfer or done with it: either outcome is legal, but each IRP completes exactly once, a
// cancelled command never reaches the device, and nothing is left behind.
TEST(UsbBusRaces, CancelRacingCompletionEndsEachUrbOnce) {
    Client client;
    client.Configure();
    constexpr int kRounds = 300;
    std::vector<URB> urbs(kRounds);
    std::vector<std::unique_ptr<TrackedIrp>> irps;
    uint64_t succeeded = 0;
    for (int round = 0; round < kRounds; ++round) {
        urbs[round] = client.PauseNotice();
        irps.push_back(std::make_unique<TrackedIrp>(client, &urbs[round]));
        TrackedIrp& tracked = *irps.back();
        ASSERT_EQ(IoCallDriver(client.pdo_, tracked.irp), STATUS_PENDING);
        // A little later each round, so that the cancel meets the transfer at every stage.
        for (int spin = 0; spin < round % 8 * 20; ++spin) std::this_thread::yield();
        IoCancelIrp(tracked.irp);
        tracked.Wait();
        if (tracked.Status() == STATUS_SUCCESS) {
            ++succeeded;
            EXPECT_EQ(urbs[round].UrbHeader.Status, USBD_STATUS_SUCCESS);
        } else {
            ASSERT_EQ(tracked.Status(), STATUS_CANCELLED) << round;
            EXPECT_EQ(urbs[round].UrbHeader.Status, USBD_STATUS_CANCELED);
            EXPECT_EQ(urbs[round].UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
        }
    }
    EXPECT_EQ(client.machine_.Usb().PendingUrbs(), 0u);
    for (const auto& tracked : irps) EXPECT_EQ(tracked->completions, 1);
    EXPECT_EQ(client.receiver_->Bridge().pause_notices, succeeded);
    // The records agree with the IRPs.
    uint64_t recorded_successes = 0;
    for (const platform::UrbRecord& record : client.machine_.Usb().Traffic()) {
        if (record.kind != platform::UrbRecord::Kind::Bulk) continue;
        EXPECT_TRUE(record.completed);
        recorded_successes += record.status == STATUS_SUCCESS;
    }
    EXPECT_EQ(recorded_successes, succeeded);
}

// A cancel that finds the host controller inside the transfer leaves it there: the transfer ends
// as the device answers (sent: success), or, when the device puts it off with a NAK, as cancelled.
TEST(UsbBusRaces, ACancelDuringTheTransferIsDecidedByTheDevicesAnswer) {
    struct Case {
        const char* what;
        wire::Handshake answer;
        NTSTATUS status;
        USBD_STATUS usbd_status;
        uint64_t pause_notices;
    };
    const Case cases[] = {
        {"sent", wire::Handshake::Ack, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 1},
        {"put off", wire::Handshake::Nak, STATUS_CANCELLED, USBD_STATUS_CANCELED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(
            {.front = [](wire::Device& receiver) { return std::make_unique<Gate>(receiver); }});
        Gate& gate = static_cast<Gate&>(*client.front_);
        client.Configure();
        URB urb = client.PauseNotice();
        TrackedIrp tracked(client, &urb);
        gate.Arm();
        ASSERT_EQ(IoCallDriver(client.pdo_, tracked.irp), STATUS_PENDING);
        gate.WaitEntered();
        EXPECT_TRUE(IoCancelIrp(tracked.irp));
        EXPECT_EQ(tracked.completions, 0);  // the cancel routine left it to the host controller
        gate.Open(c.answer);
        tracked.Wait();
        EXPECT_EQ(tracked.Status(), c.status);
        EXPECT_EQ(urb.UrbHeader.Status, c.usbd_status);
        EXPECT_EQ(tracked.completions, 1);
        EXPECT_EQ(client.receiver_->Bridge().pause_notices, c.pause_notices);
        EXPECT_EQ(client.machine_.Usb().PendingUrbs(), 0u);
    }
}

// An IRP cancelled before it was sent (Cancel set, no cancel routine yet) is cancelled by the bus
// as soon as it could be: it never reaches the device.
TEST(UsbBusRaces, AnIrpCancelledBeforeSubmissionNeverReachesTheDevice) {
    Client client;
    client.Configure();
    URB urb = client.PauseNotice();
    TrackedIrp tracked(client, &urb);
    tracked.irp->Cancel = TRUE;
    EXPECT_EQ(IoCallDriver(client.pdo_, tracked.irp), STATUS_PENDING);
    tracked.Wait();
    EXPECT_EQ(tracked.Status(), STATUS_CANCELLED);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(tracked.completions, 1);
    EXPECT_EQ(client.receiver_->Bridge().commands, 0u);
    const platform::UrbRecord record = client.machine_.Usb().Traffic().back();
    EXPECT_TRUE(record.completed);
    EXPECT_EQ(record.status, STATUS_CANCELLED);
    EXPECT_EQ(client.machine_.Usb().PendingUrbs(), 0u);
}

// Completion routines run at DISPATCH_LEVEL whoever ends the URB (the host controller, a cancel,
// an unplug), as they do from a host controller's DPC; a refusal inside the call completes at the
// caller's IRQL. The thread's IRQL is back where it was afterwards.
TEST(UsbBusRaces, CompletionRoutinesRunAtDispatchLevel) {
    enum class Ending { HostController, Cancel, Unplug, Refusal };
    struct Case {
        const char* what;
        Ending ending;
        KIRQL irql;
    };
    const Case cases[] = {
        {"completed by the host controller", Ending::HostController, DISPATCH_LEVEL},
        {"cancelled", Ending::Cancel, DISPATCH_LEVEL},
        {"failed by an unplug", Ending::Unplug, DISPATCH_LEVEL},
        {"refused inside the call", Ending::Refusal, PASSIVE_LEVEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client client;
        client.Configure();
        uint8_t reply[1];
        // A read of the reply pipe waits (nothing to say) until it is cancelled or unplugged.
        URB urb = c.ending == Ending::Cancel || c.ending == Ending::Unplug
                      ? client.Bulk(1, reply, sizeof(reply))
                      : client.PauseNotice();
        TrackedIrp tracked(client, &urb);
        if (c.ending == Ending::Refusal) {
            client.machine_.Usb().FailSubmission(1, STATUS_INSUFFICIENT_RESOURCES);
        }
        IoCallDriver(client.pdo_, tracked.irp);
        if (c.ending == Ending::Cancel) IoCancelIrp(tracked.irp);
        if (c.ending == Ending::Unplug) client.machine_.Usb().Unplug(client.port_);
        tracked.Wait();
        EXPECT_EQ(tracked.irql, c.irql);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
}

// A stream endpoint with a USB packet every 100 µs, as a paced transport stream has: until a
// packet's time it NAKs and names that time; if `tells`, it also says when a transfer can end
// (wire::Device::InCompleteAt). Counts its NAKs.
class PacedPackets : public Forwarding {
  public:
    static constexpr uint64_t kEveryNs = 100'000;
    PacedPackets(wire::Device& inner, bool tells) : Forwarding(inner), tells_(tells) {}

    void Connect(wire::Port* port) override {
        port_ = port;
        inner_.Connect(port);
    }
    wire::InResult BulkIn(uint8_t endpoint, std::span<uint8_t> packet) override {
        if (endpoint != sim::EP_STREAM_IN) return inner_.BulkIn(endpoint, packet);
        const uint64_t now = port_->NowNs();
        if (!start_ns_) start_ns_ = now;
        const uint64_t due = *start_ns_ + (sent_ + 1) * kEveryNs;
        if (now < due) {
            ++naks_;
            return {wire::Handshake::Nak, 0, due};
        }
        std::fill(packet.begin(), packet.end(), static_cast<uint8_t>(sent_++));
        return {wire::Handshake::Ack, packet.size(), std::nullopt};
    }
    std::optional<uint64_t> InCompleteAt(uint8_t endpoint, size_t bytes) override {
        if (endpoint != sim::EP_STREAM_IN || !tells_ || !start_ns_) return std::nullopt;
        return *start_ns_ + (sent_ + (bytes + 511) / 512) * kEveryNs;
    }
    int Naks() const { return naks_; }
    // When the `n`-th packet (from 1) was there. After the transfer.
    uint64_t DueNs(uint64_t n) const { return *start_ns_ + n * kEveryNs; }

  private:
    const bool tells_;
    wire::Port* port_ = nullptr;
    std::optional<uint64_t> start_ns_;  // the host controller's thread only, as sent_
    uint64_t sent_ = 0;
    std::atomic<int> naks_{0};
};

// The host controller asks a NAKing endpoint again at the time the device named: exactly in
// virtual time, where waiting costs nothing; in real time at the next frame boundary, taking all
// that is due by then, and if the device tells when the transfer can end, only then. The data is
// the same either way, and the transfer ends its bus time after its last packet was there, never
// sooner (in virtual time exactly then).
TEST(UsbBus, ANakingEndpointIsAskedAgainAtItsTimeOrInRealTimeOnceAFrameOrAtTheEnd) {
    // 8 ms of packets; the transfer's bus time (1.15 ms) is longer than a frame.
    constexpr size_t kPackets = 80;
    struct Case {
        bool real_time;
        bool tells;
        int most_naks;
    };
    // Real time: one look a frame over the 8 ms, give or take the frames at either end; or the
    // look at submission and the one at the end.
    for (const Case& c : {Case{false, false, static_cast<int>(kPackets)},
                          Case{false, true, static_cast<int>(kPackets)}, Case{true, false, 10},
                          Case{true, true, 2}}) {
        SCOPED_TRACE(std::string(c.real_time ? "real time" : "virtual time") +
                     (c.tells ? ", the device tells the end" : ""));
        PacedPackets* paced = nullptr;
        Client client({.machine = {.real_time = c.real_time}, .front = [&](wire::Device& receiver) {
                           auto front = std::make_unique<PacedPackets>(receiver, c.tells);
                           paced = front.get();
                           return front;
                       }});
        client.Configure();
        std::vector<uint8_t> data(kPackets * 512);
        URB in = client.Bulk(3, data.data(), static_cast<ULONG>(data.size()));
        ASSERT_EQ(client.Send(&in), STATUS_SUCCESS);
        ASSERT_EQ(in.UrbBulkOrInterruptTransfer.TransferBufferLength, data.size());
        for (size_t i = 0; i < kPackets; ++i) EXPECT_EQ(data[i * 512 + 511], i) << "packet " << i;
        const uint64_t bus_ns = 125'000 + 25 * data.size();  // at high speed
        const uint64_t completed = client.machine_.Usb().Traffic().back().complete_ns;
        if (c.real_time) {
            EXPECT_LE(paced->Naks(), c.most_naks);
            EXPECT_GE(completed, paced->DueNs(kPackets) + bus_ns);
        } else {
            EXPECT_EQ(paced->Naks(), c.most_naks);  // one at each packet
            EXPECT_EQ(completed, paced->DueNs(kPackets) + bus_ns);
        }
    }
}

// In real time, with transfers in waiting threads, the thread that waits for a paced transfer runs
// it itself when it is due, completion included: the host controller's thread is not woken for
// it. If nobody waits, the host controller's thread takes it, a while later.
TEST(UsbBus, InRealTimeTheThreadThatWaitsRunsAPacedTransferAndTheHostControllerOnlyLater) {
    constexpr size_t kPackets = 20;  // 2 ms of packets
    for (const bool waits : {true, false}) {
        SCOPED_TRACE(waits ? "the sender waits" : "the sender runs on");
        PacedPackets* paced = nullptr;
        Client client({.machine = {.real_time = true, .transfers_in_waiting_threads = true},
                       .front = [&](wire::Device& receiver) {
                           auto front = std::make_unique<PacedPackets>(receiver, true);
                           paced = front.get();
                           return front;
                       }});
        client.Configure();
        std::vector<uint8_t> data(kPackets * 512);
        URB in = client.Bulk(3, data.data(), static_cast<ULONG>(data.size()));
        TrackedIrp tracked(client, &in);
        ASSERT_EQ(IoCallDriver(client.pdo_, tracked.irp), STATUS_PENDING);
        // Busy outside every wait of the machine until the transfer is done.
        while (!waits && tracked.completions == 0) std::this_thread::yield();
        tracked.Wait();
        ASSERT_EQ(tracked.Status(), STATUS_SUCCESS);
        ASSERT_EQ(in.UrbBulkOrInterruptTransfer.TransferBufferLength, data.size());
        for (size_t i = 0; i < kPackets; ++i) EXPECT_EQ(data[i * 512 + 511], i) << "packet " << i;
        const uint64_t end = paced->DueNs(kPackets) + 125'000 + 25 * data.size();  // + bus time
        const uint64_t completed = client.machine_.Usb().Traffic().back().complete_ns;
        if (waits) {
            EXPECT_EQ(tracked.thread.load(), std::this_thread::get_id());
            EXPECT_GE(completed, end);
            EXPECT_LE(paced->Naks(), 2);  // at submission, and when the transfer's end was near
        } else {
            EXPECT_NE(tracked.thread.load(), std::this_thread::get_id());
            EXPECT_GE(completed, end + platform::UsbBus::kHelpedLagNs);
        }
    }
}

// The same bus in real time: a command and its reply, paced by the wall clock.
TEST(UsbBusRaces, ACommandAndItsReplyInRealTime) {
    Client client({.machine = {.real_time = true}});
    client.Configure();
    uint8_t reply = 0;
    const URB in = client.QuerySpeed(&reply);
    EXPECT_EQ(in.UrbBulkOrInterruptTransfer.TransferBufferLength, 1u);
    EXPECT_EQ(reply, 1);  // a high-speed link
    const platform::UrbRecord record = client.machine_.Usb().Traffic().back();
    EXPECT_GT(record.complete_ns, record.submit_ns);
}

// Clearing the traffic while a URB is in flight forgets its record for Traffic(), but its
// completion still finds it, and the observer sees that completion.
TEST(UsbBus, ClearingTheTrafficKeepsWhatIsInFlightForItsCompletion) {
    Client client;
    client.Configure();
    uint8_t reply[2];
    URB urb = client.Bulk(1, reply, sizeof(reply));  // nothing to say: it waits
    TrackedIrp tracked(client, &urb);
    ASSERT_EQ(IoCallDriver(client.pdo_, tracked.irp), STATUS_PENDING);
    const uint64_t id = client.machine_.Usb().Traffic().back().id;
    client.machine_.Usb().ClearTraffic();
    EXPECT_TRUE(client.machine_.Usb().Traffic().empty());

    std::vector<platform::UrbRecord> seen;
    client.machine_.Usb().SetTrafficObserver(
        [&](const platform::UrbRecord& record, bool completion) {
            if (completion) seen.push_back(record);
        });
    IoCancelIrp(tracked.irp);
    tracked.Wait();
    client.machine_.Usb().SetTrafficObserver(nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, id);
    EXPECT_EQ(seen[0].status, STATUS_CANCELLED);
    EXPECT_EQ(seen[0].endpoint, 0x81);
    EXPECT_TRUE(client.machine_.Usb().Traffic().empty());
}

// ---------------------------------------------------------------------------------------------
// Forced pending I/O

// The client's records since `first` (an index into the traffic log), the bus's own left out.
std::vector<platform::UrbRecord> ClientRecords(Client& client, size_t first = 0) {
    std::vector<platform::UrbRecord> records;
    const std::vector<platform::UrbRecord> all = client.machine_.Usb().Traffic();
    for (size_t i = first; i < all.size(); ++i) {
        if (!all[i].by_bus) records.push_back(all[i]);
    }
    return records;
}

// Whatever the bus refuses inside the call pends instead, and completes from the host controller
// (at DISPATCH_LEVEL) with the status the refusal gave, never before the submitter blocks; a
// refusal that was recorded stays marked as one.
TEST(UsbBusForcedPending, ARefusalPendsAndCompletesLaterWithItsStatus) {
    enum class Refusal { Injected, UnknownFunction, TooShort, DeviceGone };
    struct Case {
        const char* what;
        Refusal refusal;
        NTSTATUS status;
        USBD_STATUS usbd_status;
        bool recorded;
    };
    const Case cases[] = {
        {"an injected failure", Refusal::Injected, STATUS_INSUFFICIENT_RESOURCES,
         USBD_STATUS_INVALID_PARAMETER, true},
        {"an unknown function", Refusal::UnknownFunction, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_URB_FUNCTION, false},
        {"a URB shorter than its function's", Refusal::TooShort, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PARAMETER, false},
        {"a device gone", Refusal::DeviceGone, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client client;
        client.Configure();
        USB_DEVICE_DESCRIPTOR descriptor{};
        URB urb = Client::DeviceDescriptorRequest(&descriptor);
        if (c.refusal == Refusal::Injected)
            client.machine_.Usb().FailSubmission(1, STATUS_INSUFFICIENT_RESOURCES);
        if (c.refusal == Refusal::UnknownFunction) urb.UrbHeader.Function = 0x7777;
        if (c.refusal == Refusal::TooShort) urb.UrbHeader.Length = sizeof(_URB_HEADER);
        if (c.refusal == Refusal::DeviceGone) client.machine_.Usb().Unplug(client.port_);
        client.machine_.Usb().ForcePending(true);
        const size_t logged = client.machine_.Usb().Traffic().size();

        TrackedIrp tracked(client, &urb);
        EXPECT_EQ(IoCallDriver(client.pdo_, tracked.irp), STATUS_PENDING);
        // This thread runs, so virtual time stands: the held completion cannot come yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(tracked.completions, 0);
        tracked.Wait();
        EXPECT_TRUE(tracked.irp->PendingReturned);  // the bus marked it pending
        EXPECT_EQ(tracked.Status(), c.status);
        EXPECT_EQ(urb.UrbHeader.Status, c.usbd_status);
        EXPECT_EQ(tracked.irql, DISPATCH_LEVEL);
        EXPECT_EQ(tracked.completions, 1);
        const std::vector<platform::UrbRecord> records = ClientRecords(client, logged);
        ASSERT_EQ(records.size(), c.recorded ? 1u : 0u);
        if (c.recorded) {
            EXPECT_TRUE(records[0].failed_at_submission);
            EXPECT_FALSE(records[0].reached_wire);
            EXPECT_EQ(records[0].status, c.status);
            EXPECT_GE(records[0].complete_ns, records[0].submit_ns + 1'000);
        }
        EXPECT_EQ(client.machine_.Usb().PendingUrbs(), 0u);
    }
}

// A URB the host controller ends at once (an abort takes no bus time) or after its transfer
// completes only once the submitter has blocked: its completion is held a tick.
TEST(UsbBusForcedPending, AUrbTheHostControllerEndsWaitsForTheSubmitterToBlock) {
    struct Case {
        const char* what;
        bool abort;  // else a command to the device
        uint64_t pause_notices;
    };
    const Case cases[] = {{"an abort", true, 0}, {"a command", false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client client;
        client.Configure();
        client.machine_.Usb().ForcePending(true);
        URB urb = c.abort ? client.PipeRequest(URB_FUNCTION_ABORT_PIPE, 1) : client.PauseNotice();
        TrackedIrp tracked(client, &urb);
        EXPECT_EQ(IoCallDriver(client.pdo_, tracked.irp), STATUS_PENDING);
        // Time enough for the host controller to run anything that needs no bus time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(tracked.completions, 0);
        tracked.Wait();
        EXPECT_EQ(tracked.Status(), STATUS_SUCCESS);
        EXPECT_EQ(tracked.completions, 1);
        EXPECT_EQ(client.receiver_->Bridge().pause_notices, c.pause_notices);
        const platform::UrbRecord record = ClientRecords(client).back();
        EXPECT_EQ(record.reached_wire, !c.abort);
        EXPECT_GE(record.complete_ns, record.submit_ns + 1'000);
    }
}

// A held URB is cancellable: the cancel completes it at once, with the status it was held with,
// and the tick that would have ended it completes nothing more. An IRP cancelled before it was
// sent is held all the same, and the tick ends it as cancelled.
TEST(UsbBusForcedPending, ACancelledHeldUrbCompletesOnce) {
    struct Case {
        const char* what;
        bool cancelled_before;  // else cancelled while held
        NTSTATUS status;
        int completions_after_cancel;
    };
    const Case cases[] = {
        {"a refusal cancelled while held", false, STATUS_INSUFFICIENT_RESOURCES, 1},
        {"an IRP cancelled before it was sent", true, STATUS_CANCELLED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client client;
        client.Configure();
        client.machine_.Usb().ForcePending(true);
        URB urb = client.PauseNotice();
        TrackedIrp tracked(client, &urb);
        if (c.cancelled_before) {
            tracked.irp->Cancel = TRUE;
        } else {
            client.machine_.Usb().FailSubmission(1, STATUS_INSUFFICIENT_RESOURCES);
        }
        EXPECT_EQ(IoCallDriver(client.pdo_, tracked.irp), STATUS_PENDING);
        if (!c.cancelled_before) {
            EXPECT_TRUE(IoCancelIrp(tracked.irp));
        }
        EXPECT_EQ(tracked.completions, c.completions_after_cancel);
        tracked.Wait();
        KeStallExecutionProcessor(100);  // well past the tick
        EXPECT_EQ(tracked.completions, 1);
        EXPECT_EQ(tracked.Status(), c.status);
        EXPECT_EQ(client.machine_.Usb().PendingUrbs(), 0u);
        EXPECT_EQ(client.receiver_->Bridge().commands, 0u);
    }
}

// URBs held when the device leaves the bus and the machine shuts down complete, each once, with
// the status they were held with or the one the unplug gave.
TEST(UsbBusForcedPending, HeldUrbsCompleteThroughAnUnplugAndShutdown) {
    uint8_t reply[2];
    URB refused{};
    URB read{};
    KEVENT events[2];
    IO_STATUS_BLOCK statuses[2] = {};
    std::optional<Client> client(std::in_place);
    client->Configure();
    client->machine_.Usb().ForcePending(true);
    client->machine_.Usb().FailSubmission(1, STATUS_INSUFFICIENT_RESOURCES);
    refused = client->PauseNotice();
    read = client->Bulk(1, reply, sizeof(reply));  // nothing to say: it waits for the unplug
    EXPECT_EQ(IoCallDriver(client->pdo_, client->Build(&refused, &events[0], &statuses[0])),
              STATUS_PENDING);
    EXPECT_EQ(IoCallDriver(client->pdo_, client->Build(&read, &events[1], &statuses[1])),
              STATUS_PENDING);
    client.reset();  // unplugs, settles, shuts the machine down
    EXPECT_EQ(statuses[0].Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(statuses[1].Status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(read.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
}

// ---------------------------------------------------------------------------------------------
// The cable pulled at the N-th URB

// The N-th URB from the call on pulls the cable as it reaches the wire (or, refused inside the
// call, at its submission): it and everything queued or sent after it fail as "device gone",
// the URBs before it crossed the wire, the PnP manager hears of the departure, and nothing more
// reaches the device.
TEST(UsbBus, TheCableComesOutAtTheNthUrb) {
    struct Case {
        const char* what;
        uint64_t nth;  // the first URB is a read that waits on the wire; commands follow
        bool refused_at_once;
        bool forced_pending;
    };
    const Case cases[] = {
        {"at the first command", 2, false, false},
        {"at a later command", 4, false, false},
        {"at a command the bus refuses inside the call", 3, true, false},
        {"with forced pending", 3, false, true},
    };
    constexpr uint64_t kUrbs = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client client;
        client.Configure();
        client.machine_.Usb().ClearTraffic();
        client.machine_.Usb().ForcePending(c.forced_pending);
        client.machine_.Usb().UnplugAtSubmission(c.nth);
        if (c.refused_at_once)
            client.machine_.Usb().FailSubmission(c.nth, STATUS_INSUFFICIENT_RESOURCES);

        uint8_t reply[2];
        URB read = client.Bulk(1, reply, sizeof(reply));
        TrackedIrp reading(client, &read);
        ASSERT_EQ(IoCallDriver(client.pdo_, reading.irp), STATUS_PENDING);
        std::vector<NTSTATUS> statuses;
        for (uint64_t i = 2; i <= kUrbs; ++i) {
            URB command = client.PauseNotice();
            statuses.push_back(client.Send(&command));
            if (i >= c.nth) {
                EXPECT_EQ(command.UrbHeader.Status, USBD_STATUS_DEVICE_GONE) << i;
            }
        }
        reading.Wait();
        EXPECT_EQ(reading.Status(), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(read.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
        for (uint64_t i = 2; i <= kUrbs; ++i) {
            EXPECT_EQ(statuses[i - 2], i < c.nth ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED)
                << i;
        }
        // A request after the unplug is recorded, and refused.
        USB_DEVICE_DESCRIPTOR descriptor{};
        URB late = Client::DeviceDescriptorRequest(&descriptor);
        EXPECT_EQ(client.Send(&late), STATUS_DEVICE_NOT_CONNECTED);

        // The records: the read and the commands before the N-th crossed the wire; from the N-th
        // on nothing did (a command sent after the unplug has no pipe left, so no record).
        const std::vector<platform::UrbRecord> records = ClientRecords(client);
        ASSERT_EQ(records.size(), c.nth + 1);
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].reached_wire, i + 1 < c.nth) << i;
            EXPECT_TRUE(records[i].completed) << i;
            EXPECT_EQ(records[i].status,
                      i + 1 < c.nth && i > 0 ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED)
                << i;
        }
        EXPECT_EQ(client.receiver_->Bridge().pause_notices, c.nth - 2);
        EXPECT_EQ(client.receiver_->Bridge().commands, c.nth - 2);
        EXPECT_EQ(client.machine_.Usb().PortSpeed(client.port_), std::nullopt);  // cable out
        // The PnP manager's worker logs the departure; its removal waits for the client's handle.
        bool departed = false;
        for (int polls = 0; polls < 1000 && !departed; ++polls) {
            for (const platform::PnpEvent& event : client.machine_.Pnp().Events()) {
                departed |=
                    event.kind == platform::PnpEvent::Kind::Departed && event.port == client.port_;
            }
            KeStallExecutionProcessor(1000);
        }
        EXPECT_TRUE(departed);
        EXPECT_EQ(client.machine_.Usb().PendingUrbs(), 0u);
    }
}

// ---------------------------------------------------------------------------------------------
// Transfers in waiting threads

// A stream endpoint whose packets come due `kGapNs` apart: an IN before its packet's time is NAKed
// with the time it will be ready, as the receiver's stream does.
class PacketsDueApart : public Forwarding {
  public:
    static constexpr uint64_t kGapNs = 2'000'000;
    using Forwarding::Forwarding;
    void Connect(wire::Port* port) override {
        port_ = port;
        Forwarding::Connect(port);
    }
    wire::InResult BulkIn(uint8_t endpoint, std::span<uint8_t> packet) override {
        if (endpoint != sim::EP_STREAM_IN) return inner_.BulkIn(endpoint, packet);
        const uint64_t now = port_->NowNs();
        if (now < due_ns_) return {wire::Handshake::Nak, 0, due_ns_};
        due_ns_ = now + kGapNs;
        std::fill(packet.begin(), packet.end(), static_cast<uint8_t>(now / kGapNs));
        return {wire::Handshake::Ack, packet.size(), std::nullopt};
    }

  private:
    wire::Port* port_ = nullptr;
    uint64_t due_ns_ = 0;
};

// A thread that waits in the kernel for its transfer runs it, completion routine and all; one
// that stalls instead leaves it to the host controller's thread, which takes it once every
// thread of the machine is blocked. Either way the routine runs at DISPATCH_LEVEL.
TEST(UsbBusWaitingThreads, ATransferRunsInTheThreadThatWaitsForIt) {
    for (const bool waits : {true, false}) {
        SCOPED_TRACE(waits ? "waits for it" : "stalls until it completes");
        Client client({.machine = {.transfers_in_waiting_threads = true}});
        client.Configure();
        URB urb = client.PauseNotice();
        TrackedIrp tracked(client, &urb);
        ASSERT_EQ(IoCallDriver(client.pdo_, tracked.irp), STATUS_PENDING);
        if (waits) {
            tracked.Wait();
        } else {
            for (int polls = 0; polls < 1000 && tracked.completions == 0; ++polls) {
                KeStallExecutionProcessor(100);
            }
        }
        ASSERT_EQ(tracked.completions, 1);
        EXPECT_EQ(tracked.Status(), STATUS_SUCCESS);
        EXPECT_EQ(tracked.thread.load() == std::this_thread::get_id(), waits);
        EXPECT_EQ(tracked.irql, DISPATCH_LEVEL);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(client.receiver_->Bridge().pause_notices, 1u);
    }
}

// Where a transfer runs changes nothing on the wire: a command, its reply and a stream read
// whose packets come due apart cross it with the same data at the same virtual times either way.
TEST(UsbBusWaitingThreads, TheWireSeesTheSameTrafficAtTheSameTimes) {
    auto exchange = [](bool in_waiting_threads) {
        Client client({.machine = {.transfers_in_waiting_threads = in_waiting_threads},
                       .front = [](wire::Device& receiver) {
                           return std::make_unique<PacketsDueApart>(receiver);
                       }});
        client.Configure();
        uint8_t reply = 0;
        client.QuerySpeed(&reply);
        std::vector<uint8_t> packets(4 * 512);
        URB read = client.Bulk(3, packets.data(), static_cast<ULONG>(packets.size()));
        EXPECT_EQ(client.Send(&read), STATUS_SUCCESS);
        EXPECT_EQ(read.UrbBulkOrInterruptTransfer.TransferBufferLength, packets.size());
        std::vector<std::tuple<uint8_t, uint64_t, uint64_t, NTSTATUS, std::vector<uint8_t>>> seen;
        for (const platform::UrbRecord& r : ClientRecords(client)) {
            seen.emplace_back(r.endpoint, r.submit_ns, r.complete_ns, r.status, r.data);
        }
        return seen;
    };
    const auto own_thread = exchange(false);
    ASSERT_EQ(own_thread.size(), 5u);  // the configuration's descriptor and selection, then ours
    // The read waited for its last packet: three gaps.
    EXPECT_GE(std::get<2>(own_thread.back()) - std::get<1>(own_thread.back()),
              3 * PacketsDueApart::kGapNs);
    EXPECT_EQ(exchange(true), own_thread);
}

TEST(Usbd, DescriptorsThatLieYieldNothing) {
    platform::Machine machine;
    // Configuration (9), interface (9) with two endpoints, endpoints (7 each).
    std::vector<uint8_t> good = {9, 2, 32, 0, 1,    1, 0, 0x80, 50, 9, 4, 0,    0, 2, 0xFF, 0,
                                 0, 0, 7,  5, 0x01, 2, 0, 2,    0,  7, 5, 0x81, 2, 0, 2,    0};
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
        bool parses;
    } cases[] = {
        {"intact", 0, 9, true},
        {"a descriptor of length zero", 18, 0, false},
        {"an endpoint running past the end", 25, 30, false},
        {"no interface at all", 10, 0x24, false},
        {"fewer endpoints than announced", 13, 3, false},
        {"wTotalLength shorter than the interface", 2, 12, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> descriptor = good;
        descriptor[c.offset] = c.value;
        // Copy into a buffer of exactly wTotalLength bytes, so that an over-read is caught.
        size_t total = std::min<size_t>(descriptor[2], descriptor.size());
        std::vector<uint8_t> exact(descriptor.begin(),
                                   descriptor.begin() + static_cast<long>(total));
        auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(exact.data());
        USHORT size = 0;
        PURB urb = USBD_CreateConfigurationRequest(config, &size);
        EXPECT_EQ(urb != nullptr, c.parses) << c.what;
        if (urb != nullptr) {
            EXPECT_EQ(urb->UrbSelectConfiguration.Interface.NumberOfPipes, 2u);
            EXPECT_EQ(size, urb->UrbHeader.Length);
            ExFreePool(urb);
        }
    }
}

}  // namespace
