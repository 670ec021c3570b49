#include "host/ts_check.h"

#include <bitstream/mpeg/ts.h>

#include <algorithm>
#include <cstring>

namespace vesk::host {

namespace {
constexpr uint8_t kSeen = 0x10;
}  // namespace

void TsCheck::Feed(std::span<const uint8_t> bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (partial_size_ == 0) {
            // Out of sync, skip to the next sync byte; a whole packet in place goes as it is.
            if (bytes[at] != 0x47) {
                if (in_sync_) ++sync_losses_;
                in_sync_ = false;
                ++at;
                continue;
            }
            in_sync_ = true;
            if (bytes.size() - at >= kPacketSize) {
                Packet(bytes.data() + at);
                at += kPacketSize;
                continue;
            }
        }
        const size_t take = std::min(kPacketSize - partial_size_, bytes.size() - at);
        std::memcpy(partial_.data() + partial_size_, bytes.data() + at, take);
        partial_size_ += take;
        at += take;
        if (partial_size_ == kPacketSize) {
            Packet(partial_.data());
            partial_size_ = 0;
        }
    }
}

void TsCheck::Packet(const uint8_t* packet) {
    ++packets_;
    const uint16_t pid = ts_get_pid(packet);
    if (pid == kNullPid) return;
    const uint8_t cc = ts_get_cc(packet);
    // A discontinuity indicator starts the PID's counting afresh.
    if (ts_has_adaptation(packet) && ts_get_adaptation(packet) > 0 &&
        tsaf_has_discontinuity(packet)) {
        last_cc_[pid] = static_cast<uint8_t>(kSeen | cc);
        repeated_[pid] = false;
        return;
    }
    // Without a payload the counter does not move.
    if (!ts_has_payload(packet)) return;
    const uint8_t last = last_cc_[pid];
    last_cc_[pid] = static_cast<uint8_t>(kSeen | cc);
    if ((last & kSeen) == 0) return;
    const uint8_t last_cc = last & 0x0F;
    if (cc == ((last_cc + 1) & 0x0F)) {
        repeated_[pid] = false;
    } else if (cc == last_cc && !repeated_[pid]) {
        repeated_[pid] = true;  // a packet may be sent twice in a row
    } else {
        ++continuity_errors_;
        repeated_[pid] = false;
    }
}

}  // namespace vesk::host
