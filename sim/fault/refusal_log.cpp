#include "sim/fault/refusal_log.h"

#include <cstdio>

namespace sim {

std::string_view RefusalKindName(RefusalKind kind) {
    switch (kind) {
        case RefusalKind::BridgeCommand:
            return "bridge command";
        case RefusalKind::I2c:
            return "I2C";
        case RefusalKind::Loader:
            return "loader";
        case RefusalKind::ControlRequest:
            return "control request";
        case RefusalKind::Endpoint:
            return "endpoint";
    }
    return "unknown";
}

std::string ToString(const Refusal& refusal) {
    char when[32];
    std::snprintf(when, sizeof(when), "%llu.%06llu s",
                  static_cast<unsigned long long>(refusal.at_ns / 1'000'000'000),
                  static_cast<unsigned long long>(refusal.at_ns % 1'000'000'000 / 1'000));
    return std::string(RefusalKindName(refusal.kind)) + " refusal at " + when + ": " + refusal.what;
}

std::string HexBytes(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return "(empty)";
    std::string text;
    for (uint8_t byte : bytes) {
        char digits[4];
        std::snprintf(digits, sizeof(digits), "%02X", byte);
        if (!text.empty()) text += ' ';
        text += digits;
    }
    return text;
}

void RefusalLog::Add(RefusalKind kind, std::string what) {
    const uint64_t now = now_ns_ ? now_ns_() : 0;
    std::lock_guard lock(mutex_);
    entries_.push_back({kind, std::move(what), now});
}

std::vector<Refusal> RefusalLog::Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void RefusalLog::Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace sim
