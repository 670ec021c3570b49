// What a recording's transport stream says of itself, read as it is written: packets, continuity
// errors and losses of sync. Frames cut the stream anywhere, so a packet may start in one frame and
// end in the next; the checker keeps the part it has until the rest comes.
//
// Usage:
//
//     TsCheck check;
//     check.Feed(frame_bytes);   // as often as frames come
//     check.Packets(); check.ContinuityErrors(); check.SyncLosses();
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::host {

class TsCheck {
  public:
    static constexpr size_t kPacketSize = 188;

    void Feed(std::span<const uint8_t> bytes);

    uint64_t Packets() const { return packets_; }
    // A packet with a payload whose continuity counter is neither the next one of its PID nor a
    // single repeat of the last; null packets, packets without a payload and a PID's first packet
    // after a discontinuity indicator do not count.
    uint64_t ContinuityErrors() const { return continuity_errors_; }
    // Times the stream lost the sync byte and had to look for it again.
    uint64_t SyncLosses() const { return sync_losses_; }

  private:
    void Packet(const uint8_t* packet);

    static constexpr uint16_t kNullPid = 0x1FFF;
    // Per PID: the last counter seen (bit 4 set: one), and whether it was already repeated once.
    std::array<uint8_t, 8192> last_cc_{};
    std::array<bool, 8192> repeated_{};
    std::array<uint8_t, kPacketSize> partial_{};
    size_t partial_size_ = 0;
    bool in_sync_ = true;
    uint64_t packets_ = 0;
    uint64_t continuity_errors_ = 0;
    uint64_t sync_losses_ = 0;
};

}  // namespace vesk::host
