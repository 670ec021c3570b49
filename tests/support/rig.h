// The rig: one machine with the driver loaded and one simulated receiver to plug into it.
//
// Usage:
//
//     vesk::test::Rig rig;                       // warm high-speed receiver, default config
//     rig.Plug();                                // enumerate, Add, Start; settles cold loads too
//     ASSERT_NE(rig.Device(), nullptr);          // the started KSDEVICE
//     auto traffic = rig.Traffic();              // what crossed the wire
//     rig.Unplug();                              // SurpriseRemoval, Remove
//
//     rig.ExpectRefusals();                      // this test provokes refusals on purpose ...
//     EXPECT_EQ(rig.Receiver().Refusals().size(), 2u);   // ... and checks them itself
//
// When the rig is destroyed it shuts the machine down and fails the test for what is left: a pool
// leak, an unclosed registry handle, a verifier finding (a wait at the wrong IRQL, ...), and
// anything the receiver refused (a malformed bridge command, an I2C NACK nothing planned, a
// stalled request) unless the test said it expects refusals.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ks.h"
#include "platform/machine.h"
#include "platform/usb/traffic.h"
#include "sim/usb/receiver.h"

namespace vesk::test {

struct RigOptions {
    sim::ReceiverConfig receiver;    // the simulated stick
    bool register_interface = true;  // register the receiver-component interface beforehand
    // Faults (fault grammar) armed each time the bus has enumerated the receiver, before its
    // driver hears of it: they hit the driver's requests, never the hub's own. Empty: none.
    std::string driver_faults;
    // What stands between the bus and the receiver (a device that misbehaves in one way); empty:
    // the receiver is plugged as it is. Made once, with the rig.
    std::function<std::unique_ptr<wire::Device>(sim::Receiver&, platform::Machine&)> front;
};

class Rig {
  public:
    explicit Rig(RigOptions options = {});
    ~Rig();

    platform::Machine& Machine();
    sim::Receiver& Receiver();

    // Plug the receiver in and let the PnP manager settle: Add, Start, and for a cold receiver the
    // failed Start, Remove with the program load, and the warm enumeration after it.
    void Plug();
    // Pull the cable: SurpriseRemoval, then Remove.
    void Unplug();
    // Let go of the started device: Plug() opens it as an application would, and its removal
    // (the receiver vanishing, a shutdown) waits until it is closed. Unplug() and the rig's end
    // close it themselves.
    void CloseDevice();

    // The started device, or nullptr when none is started.
    PKSDEVICE Device();

    // Every URB since the machine started, in submission order.
    std::vector<platform::UrbRecord> Traffic() const;
    void ClearTraffic();

    // The test provokes refusals and asserts on Receiver().Refusals() itself: the rig does not
    // fail it for them.
    void ExpectRefusals();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vesk::test
