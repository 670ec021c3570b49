/*
 * Runs the driver against a simulated receiver and turns leftovers and unexpected refusals into
 * test failures. The constructor loads the driver and sets a hook that prepares the receiver at
 * each arrival; Plug() then enumerates it and keeps a handle open on the resulting device. That
 * handle holds up removal, so both Unplug() and the destructor close it before they take the
 * device away. The state sits in one heap object, which the hook refers to for as long as the
 * machine runs.
 */
#include "tests/support/rig.h"

#include <gtest/gtest.h>

#include <optional>

#include "device/device.h"
#include "platform/ks/ks_internal.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"
#include "tests/support/registry_names.h"

namespace vesk::test {

// Member order matters: receiver is built from the options member, as the constructor's argument
// has been moved from by then, and front, which is handed references to receiver and machine, is
// destroyed before both.
struct Rig::State {
    RigOptions options;
    platform::Machine machine;
    sim::Receiver receiver;
    std::unique_ptr<wire::Device> front;
    // Negative while nothing is plugged in; Unplug() and Device() test for that.
    int port = -1;
    // The handle the test holds on the started device while it calls into the driver: a removal
    // (the receiver vanishing) waits for it, as Windows waits for an application's handles.
    PDEVICE_OBJECT opened = nullptr;

    // Clears the pointer, so a second call does nothing, as when the destructor follows Unplug().
    void CloseDevice() {
        if (opened != nullptr) machine.Pnp().Close(opened);
        opened = nullptr;
    }
    bool expect_refusals = false;

    explicit State(RigOptions o) : options(std::move(o)), receiver(options.receiver) {
        if (options.front) front = options.front(receiver, machine);
    }
};

Rig::Rig(RigOptions options) : state_(std::make_unique<State>(std::move(options))) {
    EXPECT_EQ(state_->machine.LoadDriver(u"vesk", DriverEntry), STATUS_SUCCESS);
    std::optional<sim::FaultPlan> driver_faults;
    if (!state_->options.driver_faults.empty()) {
        // A plan that does not parse fails the test and leaves driver_faults empty, so no faults
        // are armed.
        sim::ParsedFaultPlan parsed = sim::FaultPlan::Parse(state_->options.driver_faults);
        EXPECT_TRUE(parsed.plan) << parsed.error;
        driver_faults = std::move(parsed.plan);
    }
    const bool register_interface = state_->options.register_interface;
    sim::Receiver& receiver = state_->receiver;
    // The locals are captured by value because the hook outlives this constructor. Each arrival
    // arms the unchanged plan again, including the second enumeration of a cold receiver.
    state_->machine.Pnp().SetArrivalHook([=, &receiver](PDEVICE_OBJECT pdo) {
        if (register_interface) {
            // As if the filter factory had registered the receiver's interface on an earlier
            // start.
            UNICODE_STRING link{};
            if (NT_SUCCESS(
                    IoRegisterDeviceInterface(pdo, &RECEIVER_COMPONENT_CATEGORY, nullptr, &link))) {
                // Only the registration is wanted; the link string it allocated is the caller's to
                // free.
                RtlFreeUnicodeString(&link);
            }
        }
        if (driver_faults) receiver.SetFaults(*driver_faults);
    });
}

Rig::~Rig() {
    state_->CloseDevice();
    for (const std::string& finding : state_->machine.ShutDown()) ADD_FAILURE() << finding;
    // Shutdown findings have already been reported by now: expecting refusals excuses nothing
    // else.
    if (state_->expect_refusals) return;
    for (const sim::Refusal& refusal : state_->receiver.Refusals()) {
        ADD_FAILURE() << "the receiver refused what the test did not expect: "
                      << sim::ToString(refusal);
    }
}

platform::Machine& Rig::Machine() {
    return state_->machine;
}
sim::Receiver& Rig::Receiver() {
    return state_->receiver;
}

void Rig::Plug() {
    state_->port = state_->machine.Pnp().Plug(
        state_->front ? *state_->front : static_cast<wire::Device&>(state_->receiver));
    // A failure here returns from Plug() only, and the calling test goes on.
    ASSERT_GT(state_->port, 0);
    state_->machine.Pnp().Settle();
    // Looked up after Settle(), so the handle is on the device that remains once a cold receiver
    // has enumerated again.
    PDEVICE_OBJECT pdo = state_->machine.Pnp().PhysicalDevice(state_->port);
    if (pdo != nullptr && state_->machine.Pnp().Open(pdo)) state_->opened = pdo;
}

void Rig::Unplug() {
    if (state_->port < 0) return;
    state_->CloseDevice();
    state_->machine.Pnp().Unplug(state_->port);
    state_->machine.Pnp().Settle();
    state_->port = -1;
}

void Rig::CloseDevice() {
    state_->CloseDevice();
}

// The result points into the device's own extension, so it must not be kept across Unplug().
PKSDEVICE Rig::Device() {
    if (state_->port < 0) return nullptr;
    PDEVICE_OBJECT fdo = state_->machine.Pnp().StartedDevice(state_->port);
    return fdo != nullptr ? &static_cast<platform::KsDeviceExtension*>(fdo->DeviceExtension)->device
                          : nullptr;
}

std::vector<platform::UrbRecord> Rig::Traffic() const {
    return state_->machine.Usb().Traffic();
}

void Rig::ClearTraffic() {
    state_->machine.Usb().ClearTraffic();
}

// Read only when the rig is destroyed, so it may be called before or after the refusals happen.
void Rig::ExpectRefusals() {
    state_->expect_refusals = true;
}

}  // namespace vesk::test
