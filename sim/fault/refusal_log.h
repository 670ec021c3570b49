// What the simulated receiver refused: every request the hardware would reject, named with what
// was refused and why.
//
// A refusal is what a correct driver never provokes: a bridge command the program cannot carry
// out, a NACK on the I2C bus (nobody at the address, a chip refusing a byte, the front end
// unpowered), a loader write outside the bridge's memory, a control request the device stalls, a
// bulk transfer on an endpoint that is not there. What a fault plan asked for is not a refusal, nor
// is what a driver must expect of a chip in normal use (an EEPROM busy programming NACKs its
// address until it is done).
//
// This is test control, apart from the wire: the driver never sees the record. The test rig fails
// a test whose receiver refused anything it did not say it expected.
//
// Thread-safe: the models add from the host controller's thread, tests read from theirs.
//
// Usage:
//
//     sim::RefusalLog log([&] { return port.NowNs(); });
//     log.Add(sim::RefusalKind::BridgeCommand, "07 09: no control sub-command 0x09");
//     for (const sim::Refusal& refusal : log.Entries()) puts(sim::ToString(refusal).c_str());
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class RefusalKind : uint8_t {
    BridgeCommand,   // a command packet the bridge program cannot carry out
    I2c,             // a NACK on the I2C bus that nothing planned and no chip's work explains
    Loader,          // a loader request outside program memory and the CPU control register
    ControlRequest,  // a standard or vendor request on the default pipe that the device stalls
    Endpoint,        // a bulk transfer on an endpoint that is not there or not configured
};

struct Refusal {
    RefusalKind kind = RefusalKind::BridgeCommand;
    std::string what;    // what was refused and why, for people
    uint64_t at_ns = 0;  // on the bus clock
};

// "bridge command", "I2C", "loader", "control request", "endpoint".
std::string_view RefusalKindName(RefusalKind kind);
// One line: "I2C refusal at 2.000125 s: 0x15: no chip answers at this address".
std::string ToString(const Refusal& refusal);
// Bytes as people read them in a refusal: "07 09", "(empty)".
std::string HexBytes(std::span<const uint8_t> bytes);

class RefusalLog {
  public:
    // `now_ns` is the bus clock the entries are stamped with.
    explicit RefusalLog(std::function<uint64_t()> now_ns) : now_ns_(std::move(now_ns)) {}

    void Add(RefusalKind kind, std::string what);
    std::vector<Refusal> Entries() const;
    void Clear();

  private:
    const std::function<uint64_t()> now_ns_;
    mutable std::mutex mutex_;
    std::vector<Refusal> entries_;
};

}  // namespace sim
