// One run of `vesk`: a machine with the driver loaded, the simulated receiver, the registry file
// and the capture; everything the run observed, for the commands to report.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/options.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/registry/registry.h"
#include "platform/usb/traffic.h"
#include "sim/sky/sky.h"
#include "sim/usb/receiver.h"

namespace vesk::host {

// A registry call the driver made, with the time it was made.
struct TimedRegistryEvent {
    uint64_t time_ns = 0;
    uint64_t sequence = 0;  // the machine's order of events
    platform::RegistryEvent event;
};

// A region file given by name is looked for among the installed region files; a path is taken as
// it is; nothing is the simulator's default region.
std::filesystem::path RegionPath(const std::filesystem::path& given);

class Session {
  public:
    // Sets everything up; on failure (a bad registry, capture, EEPROM, region or overlay file)
    // Error() says why and nothing was started or written.
    explicit Session(const Options& options);
    ~Session();

    const std::string& Error() const { return error_; }

    // Plugs the receiver in and waits until the PnP manager has nothing left to do.
    void PlugAndSettle();
    // Removes the receiver and writes the registry back. Returns an error message or empty.
    std::string Finish();

    platform::Machine& Machine() { return *machine_; }
    sim::Receiver& Receiver() { return *receiver_; }
    // The speed of the receiver's link, as the bus reports its port; nothing while unplugged.
    std::optional<wire::Speed> LinkSpeed() const;
    // The requested faults that never fired, in the grammar and the order given. Complete once
    // Finish() has run: a removal sends commands of its own.
    std::vector<std::string> FaultsNeverFired() const;
    // The machine's clock.
    uint64_t NowNs() const;
    // Lets `ns` of the machine's time pass for the calling thread (one of the machine's), as an
    // application's sleep does.
    void Pause(uint64_t ns);
    // What is on the air.
    const sim::Sky& Sky() const { return *sky_; }

    std::vector<platform::PnpEvent> PnpEvents() const;
    // The bus's traffic log, or what of it came after the record `after_id` (LastTrafficId).
    std::vector<platform::UrbRecord> Traffic(uint64_t after_id = 0) const;
    uint64_t LastTrafficId() const;
    std::vector<TimedRegistryEvent> RegistryEvents() const;

  private:
    // Whether the bus refused the client's `nth` URB, as its traffic records tell.
    bool BusRefused(uint64_t nth) const;

    Options options_;
    std::string error_;
    std::shared_ptr<const sim::Sky> sky_;
    std::unique_ptr<sim::Receiver> receiver_;  // outlives the machine it is plugged into
    std::unique_ptr<platform::Machine> machine_;
    struct Capture;
    std::unique_ptr<Capture> capture_;
    mutable std::mutex registry_events_mutex_;
    std::vector<TimedRegistryEvent> registry_events_;
    int port_ = -1;
    bool finished_ = false;
};

}  // namespace vesk::host
