// The PnP manager's own worker: a driver that waits inside Start while its device leaves the bus
// sees its wait end on time, and an open handle holds the removal back until it is closed, without
// holding the manager up.
#include <gtest/gtest.h>

#include "ntddk.h"
#include "platform/clock/clock.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"
#include "sim/usb/receiver.h"

namespace {

// A function driver of its own: AddDevice attaches an FDO; Start does what the test asks.
struct TestDriver {
    static inline std::function<void()> on_start;
    static inline std::vector<UCHAR> minors;

    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
        PDEVICE_OBJECT fdo = nullptr;
        NTSTATUS status = IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, 0, 0, FALSE, &fdo);
        if (!NT_SUCCESS(status)) return status;
        *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension) = IoAttachDeviceToDeviceStack(fdo, pdo);
        return STATUS_SUCCESS;
    }
    static NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
        PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension);
        UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
        minors.push_back(minor);
        if (minor == IRP_MN_START_DEVICE && on_start) on_start();
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(lower, irp);
        if (minor == IRP_MN_REMOVE_DEVICE) {
            IoDetachDevice(lower);
            IoDeleteDevice(fdo);
        }
        return status;
    }
    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
        driver->DriverExtension->AddDevice = AddDevice;
        driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
        return STATUS_SUCCESS;
    }
};

sim::ReceiverConfig Warm() {
    sim::ReceiverConfig config;
    config.warm = true;
    return config;
}

// A warm receiver plugged in and started under the test driver, with an application's handle
// open on its PDO.
struct HeldReceiver {
    platform::Machine machine;
    sim::Receiver receiver{Warm()};
    int port = -1;
    PDEVICE_OBJECT pdo = nullptr;

    HeldReceiver() {
        TestDriver::minors.clear();
        EXPECT_EQ(machine.LoadDriver(u"test", TestDriver::Entry), STATUS_SUCCESS);
        port = machine.Pnp().Plug(receiver);
        machine.Pnp().Settle();
        pdo = machine.Pnp().PhysicalDevice(port);
        EXPECT_TRUE(machine.Pnp().Open(pdo));
    }
};

TEST(Pnp, AWaitInsideStartEndsOnTimeWhileTheDeviceLeaves) {
    platform::Machine machine;
    sim::Receiver receiver(Warm());
    TestDriver::minors.clear();
    int port = -1;
    NTSTATUS waited = STATUS_PENDING;
    uint64_t waited_ns = 0;
    TestDriver::on_start = [&] {
        // The device leaves the bus (as a bridge that restarts with its program does), and Start
        // then waits 100 ms for something that will not come.
        machine.Pnp().Unplug(port);
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER timeout;
        timeout.QuadPart = -1'000'000;
        uint64_t before = machine.GetClock().NowNs();
        waited = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
        waited_ns = machine.GetClock().NowNs() - before;
    };
    ASSERT_EQ(machine.LoadDriver(u"test", TestDriver::Entry), STATUS_SUCCESS);
    port = machine.Pnp().Plug(receiver);
    machine.Pnp().Settle();
    EXPECT_EQ(waited, STATUS_TIMEOUT);
    EXPECT_EQ(waited_ns, 100'000'000u);
    // The departure was handled after Start: surprise removal, then removal.
    EXPECT_EQ(TestDriver::minors, (std::vector<UCHAR>{IRP_MN_QUERY_CAPABILITIES, IRP_MN_START_DEVICE,
                                                      IRP_MN_SURPRISE_REMOVAL,
                                                      IRP_MN_REMOVE_DEVICE}));
    TestDriver::on_start = nullptr;
    EXPECT_TRUE(machine.ShutDown().empty());
}

TEST(Pnp, AnOpenHandleHoldsTheRemovalBackUntilItIsClosed) {
    HeldReceiver held;
    platform::Machine& machine = held.machine;
    const int port = held.port;
    PDEVICE_OBJECT pdo = held.pdo;

    bool removed_while_open = true;
    platform::MachineThread application(machine.GetClock(), [&] {
        // The application still works with the device for a while after the cable is pulled.
        KeStallExecutionProcessor(50'000);
        removed_while_open = TestDriver::minors.back() == IRP_MN_REMOVE_DEVICE;
        machine.Pnp().Close(pdo);
    });
    machine.Pnp().Unplug(port);
    machine.Pnp().Settle();
    application.Join();
    EXPECT_FALSE(removed_while_open);
    EXPECT_EQ(TestDriver::minors.back(), IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(machine.Pnp().PhysicalDevice(port), nullptr);
    EXPECT_TRUE(machine.ShutDown().empty());
}

// The removal that waits for an application's handle does not hold the PnP manager up: the
// application, still holding its handle on a receiver that was pulled out, can put the system to
// sleep and wake it (the departed device hears of neither); the removal follows its close.
TEST(Pnp, ASleepWhileARemovalWaitsForAHandleGoesThrough) {
    HeldReceiver held;
    platform::Machine& machine = held.machine;
    const int port = held.port;
    PDEVICE_OBJECT pdo = held.pdo;

    machine.Pnp().Unplug(port);
    // The departure reaches the worker before the sleep, which queues behind it.
    KeStallExecutionProcessor(1'000);
    EXPECT_EQ(machine.Pnp().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(machine.Pnp().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(TestDriver::minors.back(), IRP_MN_SURPRISE_REMOVAL);
    machine.Pnp().Close(pdo);
    machine.Pnp().Settle();
    EXPECT_EQ(TestDriver::minors.back(), IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(machine.Pnp().PhysicalDevice(port), nullptr);
    EXPECT_TRUE(machine.ShutDown().empty());
}

// A receiver plugged in again while an application still holds it as it was before it dropped
// off the bus is the same instance: it waits, and is added and started once the old node's removal
// follows the close. Started at once, its interfaces would be the ones the old node's removal
// disables.
TEST(Pnp, AReceiverPluggedAgainWhileItsOldNodeIsHeldStartsOnceThatNodeIsRemoved) {
    HeldReceiver held;
    platform::Machine& machine = held.machine;
    PDEVICE_OBJECT old_pdo = held.pdo;

    machine.Pnp().Unplug(held.port);
    const int port = machine.Pnp().Plug(held.receiver);
    KeStallExecutionProcessor(100'000);  // long enough for the arrival to be handled
    EXPECT_EQ(TestDriver::minors,
              (std::vector<UCHAR>{IRP_MN_QUERY_CAPABILITIES, IRP_MN_START_DEVICE,
                                  IRP_MN_SURPRISE_REMOVAL}));
    PDEVICE_OBJECT new_pdo = machine.Pnp().PhysicalDevice(port);
    ASSERT_NE(new_pdo, nullptr);
    EXPECT_EQ(new_pdo->AttachedDevice, nullptr);  // no driver yet

    machine.Pnp().Close(old_pdo);
    machine.Pnp().Settle();
    EXPECT_EQ(TestDriver::minors,
              (std::vector<UCHAR>{IRP_MN_QUERY_CAPABILITIES, IRP_MN_START_DEVICE,
                                  IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE,
                                  IRP_MN_QUERY_CAPABILITIES, IRP_MN_START_DEVICE}));
    EXPECT_NE(new_pdo->AttachedDevice, nullptr);
    std::vector<platform::PnpEvent::Kind> kinds;
    for (const platform::PnpEvent& event : machine.Pnp().Events()) kinds.push_back(event.kind);
    using Kind = platform::PnpEvent::Kind;
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Arrived, Kind::Started, Kind::Departed,
                                        Kind::SurpriseRemoved, Kind::Arrived, Kind::Waiting,
                                        Kind::Removed, Kind::Started}));
    EXPECT_TRUE(machine.ShutDown().empty());
}

}  // namespace
