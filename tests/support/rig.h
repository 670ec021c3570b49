// The rig: one machine with the driver loaded and one simulated receiver to plug into it.
//
// Usage:
//
//     vesk::test::Rig rig;                          // warm high-speed receiver, default config
//     rig.Plug();                                   // enumerate, Add, Start; cold loads settle too
//     ASSERT_NE(rig.Device(), nullptr);             // the started KSDEVICE
//     auto urbs = rig.Traffic();                    // what crossed the wire
//     rig.Unplug();                                 // SurpriseRemoval, Remove
//
// The machine's verifier runs throughout: a pool leak, an unclosed registry handle or a wait at the
// wrong IRQL fails the test when the rig is destroyed.
#pragma once

#include <memory>
#include <vector>

#include "ks.h"
#include "platform/machine.h"
#include "platform/usb/traffic.h"
#include "sim/usb/receiver.h"

namespace vesk::test {

struct RigOptions {
    sim::ReceiverConfig receiver;    // the simulated stick
    bool register_interface = true;  // register the receiver-component interface beforehand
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

    // The started device, or nullptr when none is started.
    PKSDEVICE Device();

    // Every URB since the machine started, in submission order.
    std::vector<platform::UrbRecord> Traffic() const;
    void ClearTraffic();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vesk::test
