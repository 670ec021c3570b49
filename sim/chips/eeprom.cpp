/*
 * Simulates a serial EEPROM whose bus writes pass through a page latch before they reach the
 * array. Start picks the phase, Write takes two address bytes and then fills the latch, and Stop
 * commits it and begins the busy period during which Start refuses. Peek, Poke, Contents, Load and
 * Save work on the array directly, past the latch and the busy time. The mutex guards both sides.
 */
#include "sim/chips/eeprom.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace sim {

namespace {

// Masking replaces a modulo only because both sizes are powers of two, which the assertion below
// enforces.
constexpr uint16_t ADDRESS_MASK = Eeprom::SIZE - 1;
constexpr uint16_t PAGE_MASK = Eeprom::PAGE_SIZE - 1;
static_assert((Eeprom::SIZE & ADDRESS_MASK) == 0 && (Eeprom::PAGE_SIZE & PAGE_MASK) == 0);

}  // namespace

Eeprom::Eeprom(std::function<uint64_t()> now_ns)
    : now_ns_(std::move(now_ns)), memory_(SIZE, ERASED) {}

// The caller holds mutex_. The part answers again at exactly busy_until_ns_.
bool Eeprom::BusyLocked() const {
    return now_ns_() < busy_until_ns_;
}

bool Eeprom::Start(bool read) {
    std::lock_guard lock(mutex_);
    // Programming the array: the part does not even take its address (acknowledge polling). A
    // driver polls through this on purpose: no refusal.
    if (BusyLocked()) {
        nack_reason_.clear();
        return false;
    }
    // A read start leaves pointer_ alone, so a write of just the two address bytes chooses where
    // the next read begins.
    phase_ = read ? Phase::Reading : Phase::AddressHigh;
    return true;
}

bool Eeprom::Write(uint8_t byte) {
    std::lock_guard lock(mutex_);
    switch (phase_) {
        case Phase::AddressHigh:
            address_high_ = byte;
            phase_ = Phase::AddressLow;
            return true;
        case Phase::AddressLow:
            // The pointer only moves once both address bytes are in; bit 15 is don't-care.
            pointer_ = ((address_high_ << 8) | byte) & ADDRESS_MASK;
            latch_page_ = pointer_ & ~PAGE_MASK;
            latched_ = 0;
            phase_ = Phase::Data;
            return true;
        case Phase::Data: {
            // The latch covers one page: the pointer wraps inside it, so the 65th byte of a burst
            // overwrites the first.
            const uint16_t offset = pointer_ & PAGE_MASK;
            page_latch_[offset] = byte;
            // One bit per latch byte: the 64-bit mask fits a 64-byte page exactly, so a larger
            // PAGE_SIZE needs a wider mask.
            latched_ |= uint64_t{1} << offset;
            // Only the offset advances: after a byte at 0x013F the pointer returns to 0x0100, not
            // on to 0x0140.
            pointer_ = (pointer_ & ~PAGE_MASK) | ((offset + 1) & PAGE_MASK);
            return true;
        }
        case Phase::Idle:
        case Phase::Reading:
            break;
    }
    nack_reason_ = "a byte written outside a write transaction";
    return false;
}

std::string Eeprom::NackReason() const {
    std::lock_guard lock(mutex_);
    return nack_reason_;
}

uint8_t Eeprom::Read() {
    std::lock_guard lock(mutex_);
    const uint8_t value = memory_[pointer_];
    pointer_ = (pointer_ + 1) & ADDRESS_MASK;
    return value;
}

void Eeprom::Stop() {
    std::lock_guard lock(mutex_);
    // A transaction that sent only an address has latched nothing, so it starts no write cycle and
    // the part can be read at once.
    if (latched_ != 0) {
        CommitPage();
        busy_until_ns_ = now_ns_() + WRITE_CYCLE_NS;
    }
    phase_ = Phase::Idle;
}

// Programs only the bytes marked in latched_, leaving the rest of the page as it was. The OR works
// as an addition because latch_page_ is page-aligned. The caller holds mutex_.
void Eeprom::CommitPage() {
    for (uint16_t offset = 0; offset < PAGE_SIZE; ++offset) {
        if (latched_ & (uint64_t{1} << offset)) memory_[latch_page_ | offset] = page_latch_[offset];
    }
    latched_ = 0;
}

uint8_t Eeprom::Peek(uint16_t address) const {
    std::lock_guard lock(mutex_);
    return memory_[address & ADDRESS_MASK];
}

void Eeprom::Poke(uint16_t address, uint8_t value) {
    std::lock_guard lock(mutex_);
    memory_[address & ADDRESS_MASK] = value;
}

std::vector<uint8_t> Eeprom::Contents() const {
    std::lock_guard lock(mutex_);
    return memory_;
}

bool Eeprom::Busy() const {
    std::lock_guard lock(mutex_);
    return BusyLocked();
}

std::optional<std::string> Eeprom::Load(const std::filesystem::path& path) {
    std::error_code error;
    // A false result without an error means the file is missing; a lookup that failed is reported
    // below and does not erase the part.
    if (!std::filesystem::exists(path, error) && !error) {
        std::lock_guard lock(mutex_);
        memory_.assign(SIZE, ERASED);
        return std::nullopt;
    }
    if (error) return "cannot look at EEPROM image " + path.string() + ": " + error.message();
    if (!std::filesystem::is_regular_file(path, error)) {
        return "EEPROM image " + path.string() + " is not a regular file";
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return "cannot open EEPROM image " + path.string();

    std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    if (file.bad()) return "cannot read EEPROM image " + path.string();
    if (image.size() != SIZE) {
        return "EEPROM image " + path.string() + " holds " + std::to_string(image.size()) +
               " bytes; it must hold exactly " + std::to_string(SIZE);
    }
    // The lock is taken only for the swap, after the size check, so bus traffic does not wait for
    // the file.
    std::lock_guard lock(mutex_);
    memory_ = std::move(image);
    return std::nullopt;
}

std::optional<std::string> Eeprom::Save(const std::filesystem::path& path) const {
    // Works on a copy, so the mutex is not held during the file writes.
    const std::vector<uint8_t> image = Contents();
    std::filesystem::path partial = path;
    partial += ".partial";
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
        // Closing flushes the buffered bytes, so a write failure that shows up only then is still
        // caught before the rename.
        file.close();
        if (!file) {
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
            return "cannot write EEPROM image " + partial.string();
        }
    }
    std::error_code error;
    std::filesystem::rename(partial, path, error);
    if (error) {
        std::filesystem::remove(partial, error);
        return "cannot replace EEPROM image " + path.string() + ": " + error.message();
    }
    return std::nullopt;
}

}  // namespace sim
