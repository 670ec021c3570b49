#include "sim/i2c/i2c_bus.h"

#include <algorithm>

namespace sim {

namespace {

// The bus routes on the seven address bits; bit 0 only tells the direction.
constexpr uint8_t RouteKey(uint8_t address8) {
    return address8 & 0xFE;
}

}  // namespace

void I2cBus::Attach(uint8_t address8, I2cDevice* device) {
    std::lock_guard lock(mutex_);
    devices_[RouteKey(address8)] = device;
}

void I2cBus::Detach(uint8_t address8) {
    std::lock_guard lock(mutex_);
    devices_.erase(RouteKey(address8));
}

void I2cBus::SetNackHook(NackHook hook) {
    std::lock_guard lock(mutex_);
    nack_hook_ = std::move(hook);
}

std::vector<uint8_t> I2cBus::Addresses() const {
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> addresses;
    for (const auto& [address, device] : devices_) addresses.push_back(address);
    return addresses;
}

I2cDevice* I2cBus::Find(uint8_t address8) const {
    auto it = devices_.find(RouteKey(address8));
    return it == devices_.end() ? nullptr : it->second;
}

bool I2cBus::Refused(uint8_t address8, bool read) const {
    return nack_hook_ && nack_hook_(address8, read);
}

void I2cBus::SetRefusalLog(RefusalLog* log) {
    std::lock_guard lock(mutex_);
    refusals_ = log;
}

void I2cBus::RecordNack(uint8_t address8, bool read, std::span<const uint8_t> bytes,
                        std::optional<size_t> byte_index, const I2cDevice* device) const {
    if (refusals_ == nullptr) return;
    const std::string reason =
        device != nullptr ? device->NackReason() : "no chip answers at this address";
    if (reason.empty()) return;  // the chip's normal work
    const uint8_t on_wire = read ? (address8 | 0x01) : (address8 & 0xFE);
    std::string what = "address " + HexBytes(std::span<const uint8_t>(&on_wire, 1));
    if (byte_index) {
        what += ", byte " + std::to_string(*byte_index + 1) + " of " +
                std::to_string(bytes.size()) + " (" + HexBytes(bytes.subspan(*byte_index, 1)) +
                ") NACKed: ";
    } else {
        what += read ? " (read) NACKed: " : " (write) NACKed: ";
    }
    refusals_->Add(RefusalKind::I2c, what + reason);
}

bool I2cBus::Write(uint8_t address8, std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (Refused(address8, false)) return false;
    I2cDevice* device = Find(address8);
    if (device == nullptr) {
        RecordNack(address8, false, data, std::nullopt, nullptr);
        return false;
    }

    // Whatever happens after START, the master ends with STOP, and the chip sees it.
    bool acked = device->Start(false);
    if (!acked) RecordNack(address8, false, data, std::nullopt, device);
    for (size_t i = 0; acked && i < data.size(); ++i) {
        acked = device->Write(data[i]);
        if (!acked) RecordNack(address8, false, data, i, device);
    }
    device->Stop();
    return acked;
}

bool I2cBus::Read(uint8_t address8, std::span<const uint8_t> subaddress, std::span<uint8_t> out) {
    std::lock_guard lock(mutex_);
    std::fill(out.begin(), out.end(), uint8_t{0xFF});
    if (Refused(address8, true)) return false;
    I2cDevice* device = Find(address8);
    if (device == nullptr) {
        RecordNack(address8, subaddress.empty(), subaddress, std::nullopt, nullptr);
        return false;
    }

    bool acked = true;
    if (!subaddress.empty()) {
        acked = device->Start(false);
        if (!acked) RecordNack(address8, false, subaddress, std::nullopt, device);
        for (size_t i = 0; acked && i < subaddress.size(); ++i) {
            acked = device->Write(subaddress[i]);
            if (!acked) RecordNack(address8, false, subaddress, i, device);
        }
    }
    // Repeated START in the read direction; the master ACKs every byte but the last, so the chip
    // cannot refuse a byte once it has taken its address.
    if (acked) {
        acked = device->Start(true);
        if (!acked) RecordNack(address8, true, subaddress, std::nullopt, device);
    }
    if (acked) {
        for (uint8_t& byte : out) byte = device->Read();
    }
    device->Stop();
    return acked;
}

}  // namespace sim
