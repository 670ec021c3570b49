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

void I2cBus::AttachResponder(I2cResponder* responder) {
    std::lock_guard lock(mutex_);
    if (std::find(responders_.begin(), responders_.end(), responder) == responders_.end()) {
        responders_.push_back(responder);
    }
}

void I2cBus::DetachResponder(I2cResponder* responder) {
    std::lock_guard lock(mutex_);
    std::erase(responders_, responder);
}

void I2cBus::PowerUp() {
    std::lock_guard lock(mutex_);
    for (const auto& [address, device] : devices_) device->PowerUp();
    for (I2cResponder* responder : responders_) responder->PowerUp();
}

void I2cBus::SetNackHook(NackHook hook) {
    std::lock_guard lock(mutex_);
    nack_hook_ = std::move(hook);
}

std::vector<uint8_t> I2cBus::Addresses() const {
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> addresses;
    for (const auto& [address, device] : devices_) addresses.push_back(address);
    for (uint8_t address = 0; address < 0x80; ++address) {
        const uint8_t address8 = static_cast<uint8_t>(address << 1);
        if (devices_.contains(address8)) continue;
        for (const I2cResponder* responder : responders_) {
            if (responder->AnswersAt(address8)) {
                addresses.push_back(address8);
                break;
            }
        }
    }
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

std::vector<I2cDevice*> I2cBus::Participants(uint8_t address8) const {
    std::vector<I2cDevice*> chips;
    auto it = devices_.find(RouteKey(address8));
    if (it != devices_.end()) chips.push_back(it->second);
    for (I2cResponder* responder : responders_) {
        if (responder->AnswersAt(RouteKey(address8))) chips.push_back(responder);
    }
    return chips;
}

std::string I2cBus::SilenceReason(uint8_t address8) const {
    for (const I2cResponder* responder : responders_) {
        std::string reason = responder->SilentReason(RouteKey(address8));
        if (!reason.empty()) return reason;
    }
    return "no chip answers at this address";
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
    const std::string reason = device != nullptr ? device->NackReason() : SilenceReason(address8);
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

void I2cBus::RecordCollision(uint8_t address8, size_t chips) const {
    if (refusals_ == nullptr) return;
    const uint8_t on_wire = address8 | 0x01;
    refusals_->Add(RefusalKind::I2c, "address " + HexBytes(std::span<const uint8_t>(&on_wire, 1)) +
                                         ": " + std::to_string(chips) +
                                         " chips drove the read at once (a bus collision)");
}

bool I2cBus::StartAll(std::vector<I2cDevice*>& chips, uint8_t address8, bool read,
                      std::span<const uint8_t> bytes) const {
    std::vector<I2cDevice*> acked;
    for (I2cDevice* chip : chips) {
        if (chip->Start(read)) {
            acked.push_back(chip);
        }
    }
    if (acked.empty()) RecordNack(address8, read, bytes, std::nullopt, chips.front());
    const bool any = !acked.empty();
    if (any) chips = std::move(acked);
    return any;
}

bool I2cBus::WriteAll(const std::vector<I2cDevice*>& chips, uint8_t address8,
                      std::span<const uint8_t> bytes, size_t index) const {
    // Every chip that took the address sees the byte; one ACK pulls the line low for all.
    bool acked = false;
    for (I2cDevice* chip : chips) acked = chip->Write(bytes[index]) || acked;
    if (!acked) RecordNack(address8, false, bytes, index, chips.front());
    return acked;
}

bool I2cBus::Write(uint8_t address8, std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (Refused(address8, false)) return false;
    std::vector<I2cDevice*> chips = Participants(address8);
    if (chips.empty()) {
        RecordNack(address8, false, data, std::nullopt, nullptr);
        return false;
    }

    // Whatever happens after START, the master ends with STOP, and the chips see it.
    const std::vector<I2cDevice*> all = chips;
    bool acked = StartAll(chips, address8, false, data);
    for (size_t i = 0; acked && i < data.size(); ++i) acked = WriteAll(chips, address8, data, i);
    for (I2cDevice* chip : all) chip->Stop();
    return acked;
}

bool I2cBus::Read(uint8_t address8, std::span<const uint8_t> subaddress, std::span<uint8_t> out) {
    std::lock_guard lock(mutex_);
    std::fill(out.begin(), out.end(), uint8_t{0xFF});
    if (Refused(address8, true)) return false;
    std::vector<I2cDevice*> chips = Participants(address8);
    if (chips.empty()) {
        RecordNack(address8, subaddress.empty(), subaddress, std::nullopt, nullptr);
        return false;
    }
    const std::vector<I2cDevice*> all = chips;

    bool acked = true;
    if (!subaddress.empty()) {
        acked = StartAll(chips, address8, false, subaddress);
        for (size_t i = 0; acked && i < subaddress.size(); ++i) {
            acked = WriteAll(chips, address8, subaddress, i);
        }
    }
    // Repeated START in the read direction; the master ACKs every byte but the last, so a chip
    // cannot refuse a byte once it has taken its address. Open-drain: a 0 from any chip wins.
    if (acked) acked = StartAll(chips, address8, true, subaddress);
    if (acked && chips.size() > 1) RecordCollision(address8, chips.size());
    if (acked) {
        for (uint8_t& byte : out) {
            uint8_t wired = 0xFF;
            for (I2cDevice* chip : chips) wired &= chip->Read();
            byte = wired;
        }
    }
    for (I2cDevice* chip : all) chip->Stop();
    return acked;
}

}  // namespace sim
