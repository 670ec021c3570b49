// The demodulator's reception of the sky: lock only where a DVB-T multiplex really is, within the
// capture range of what the tuner converts, with the bandwidth, rate and given parameters that suit
// it; the times acquisition and an empty search take; what the status registers then report.
#include "sim/chips/reception.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "sim/chips/front_end.h"
#include "sim/i2c/i2c_bus.h"
#include "sim/sky/sky.h"

namespace {

constexpr uint8_t DEMOD = 0x14;
constexpr uint8_t TUNER = 0xC0;
constexpr uint64_t MS = 1'000'000;

// 0x0006..0x000B for 7 and 8 MHz.
constexpr uint16_t WORDS_7[] = {0x001C, 0xFBA5, 0x0060, 0x9C25, 0x01E3, 0x0CB7};
constexpr uint16_t WORDS_8[] = {0x0019, 0x5C30, 0x0054, 0x88A0, 0x01A6, 0xAB20};

std::shared_ptr<const sim::Sky> LoadSky(const std::string& overlay_text = {}) {
    std::filesystem::path overlay;
    if (!overlay_text.empty()) {
        overlay = std::filesystem::temp_directory_path() /
                  ("vesk-reception-" + std::to_string(::getpid()) + ".sky-overlay");
        std::ofstream(overlay) << overlay_text;
    }
    sim::LoadedSky loaded = sim::Sky::Load(sim::Sky::DefaultRegionPath(), overlay);
    if (!overlay.empty()) std::filesystem::remove(overlay);
    EXPECT_TRUE(loaded.sky) << loaded.error;
    return std::make_shared<const sim::Sky>(std::move(*loaded.sky));
}

class ReceptionTest : public ::testing::Test {
  protected:
    void Make(std::shared_ptr<const sim::Sky> sky) {
        front_end_ = std::make_unique<sim::FrontEnd>(sim::FrontEndConfig{.sky = std::move(sky)},
                                                     [this] { return now_ns_; });
        front_end_->AttachTo(bus_);
        bus_.SetRefusalLog(&refusals_);
        Write(sim::Demodulator::POWER_ON_ADDRESS, 0x0400, 0x00A1);
    }
    void TearDown() override {
        if (front_end_) front_end_->DetachFrom(bus_);
        EXPECT_TRUE(refusals_.Entries().empty());
    }

    void Write(uint8_t address, uint16_t reg, uint16_t value) {
        ASSERT_TRUE(bus_.Write(address, std::vector<uint8_t>{uint8_t(reg >> 8), uint8_t(reg),
                                                             uint8_t(value >> 8), uint8_t(value)}));
    }
    uint16_t Read(uint16_t reg) {
        std::vector<uint8_t> out(2);
        EXPECT_TRUE(
            bus_.Read(DEMOD, std::vector<uint8_t>{uint8_t(0x80 | reg >> 8), uint8_t(reg)}, out));
        return static_cast<uint16_t>(out[0] << 8 | out[1]);
    }
    // The synthesiser tuner on `rf_hz` (to its 1/6 MHz step) through the demodulator's path.
    void TuneTo(double rf_hz) {
        Write(DEMOD, 0x0301, TUNER << 7);
        const auto divider = static_cast<uint16_t>(std::lround((rf_hz + 36.125e6) / (1e6 / 6)));
        const uint8_t band = rf_hz < 230e6 ? 0x42 : rf_hz < 526e6 ? 0x84 : 0xA4;
        ASSERT_TRUE(bus_.Write(
            TUNER, std::vector<uint8_t>{uint8_t(divider >> 8), uint8_t(divider), 0xC2, band}));
        Write(DEMOD, 0x0301, (TUNER | 1) << 7);
        now_ns_ += 2 * MS;  // the oscillator settles
    }
    void Program(const uint16_t (&words)[6], double rate_mhz, uint16_t mode_register) {
        for (int i = 0; i < 6; ++i) Write(DEMOD, static_cast<uint16_t>(0x0006 + i), words[i]);
        const auto rate = static_cast<uint32_t>(rate_mhz * sim::NOMINAL_RATE_PER_MHZ);
        Write(DEMOD, 0x0017, static_cast<uint16_t>(rate >> 16));
        Write(DEMOD, 0x0018, static_cast<uint16_t>(rate));
        Write(DEMOD, 0x0021, mode_register);
        Write(DEMOD, 0x0015, 0x0364);
    }
    void StartSearch(uint16_t code) {
        Write(DEMOD, 0x0005, static_cast<uint16_t>(0x0100 | code << 4));
    }
    // Advances the clock a millisecond at a time until the search ends; the time it took.
    uint64_t WaitForSearchEnd() {
        const uint64_t start = now_ns_;
        while ((Read(0x0005) & 0x00F0) != 0 && now_ns_ - start < 2000 * MS) now_ns_ += MS;
        return now_ns_ - start;
    }
    bool Locked() { return (Read(0x01FF) & 3) != 0; }

    uint64_t now_ns_ = 0;
    sim::RefusalLog refusals_{nullptr};
    sim::I2cBus bus_;
    std::unique_ptr<sim::FrontEnd> front_end_;
};

// London's main transmitter: 490 MHz 64-QAM 2/3 8K 1/32, 586 MHz QPSK 3/4 8K 1/32, 746 MHz DVB-T2.
TEST_F(ReceptionTest, LockComesOnlyWhereAMultiplexIsAndWhatIsGivenSuitsIt) {
    struct Case {
        const char* what;
        double rf_hz;
        const uint16_t (&words)[6];
        double rate_mhz;
        uint16_t mode_register;  // 0x0021
        uint16_t code;           // searched
        bool present;
        bool locks;
    };
    const Case cases[] = {
        {"on the multiplex", 490e6, WORDS_8, 8, 0x0005, 11, true, true},
        {"an offset channel's 167 kHz off, within the capture range", 490e6 + 1e6 / 6, WORDS_8, 8,
         0x0005, 11, true, true},
        {"beyond the capture range", 490.5e6, WORDS_8, 8, 0x0005, 11, true, false},
        {"an empty channel", 498e6, WORDS_8, 8, 0x0005, 11, false, false},
        {"7 MHz words on an 8 MHz multiplex", 490e6, WORDS_7, 8, 0x0005, 11, true, false},
        {"a 7 MHz sampling rate", 490e6, WORDS_8, 7, 0x0005, 11, true, false},
        {"mode given wrongly (2K)", 490e6, WORDS_8, 8, 0x0006, 9, true, false},
        {"mode given rightly (8K)", 490e6, WORDS_8, 8, 0x0008, 9, true, true},
        {"DVB-T2", 746e6, WORDS_8, 8, 0x0005, 11, true, false},
        {"QPSK", 586e6, WORDS_8, 8, 0x0005, 11, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make(LoadSky());
        TuneTo(c.rf_hz);
        Program(c.words, c.rate_mhz, c.mode_register);
        StartSearch(c.code);
        const uint64_t took = WaitForSearchEnd();
        EXPECT_EQ(Locked(), c.locks);
        EXPECT_EQ((Read(0x01FD) & 0x10) != 0, c.present);
        EXPECT_EQ(Read(0x01FD) & 0xC0, c.locks ? 0xC0 : 0);
        EXPECT_EQ(Read(0x0005), 0x0100);  // the search is over; the start flag stays as written
        // Lock within tens to about 150 ms; an empty search ends within a bounded time.
        if (c.locks) {
            EXPECT_GE(took, 20 * MS);
            EXPECT_LE(took, 150 * MS);
        } else {
            EXPECT_LE(took, 250 * MS);
        }
        EXPECT_EQ(Read(0x0188) == 0x7FFF, !c.present);
        front_end_->DetachFrom(bus_);
        front_end_.reset();
    }
}

TEST_F(ReceptionTest, LockReportsTheTransmittersParametersAndTheRateOffset) {
    Make(LoadSky("crystal-offset-ppm = 30\n"));
    TuneTo(490e6);
    Program(WORDS_8, 8, 0x0005);
    StartSearch(11);
    WaitForSearchEnd();
    ASSERT_TRUE(Locked());
    // 64-QAM (2), no hierarchy, 8K, HP 2/3 (1), LP none (0), guard 1/32 (0).
    EXPECT_EQ(Read(0x01CA), 2 << 13 | 1 << 8 | 1 << 5);
    EXPECT_EQ(Read(0x019E), 0x0100);  // the usual spectrum was found
    EXPECT_EQ(Read(0x01A2), 0x0000);
    // 30 ppm in 2^-23 units of the nominal word: 252. Taking it into the word leaves nothing.
    const uint16_t offset = Read(0x01A0);
    EXPECT_EQ(offset, 252);
    const auto corrected = static_cast<uint32_t>(8 * sim::NOMINAL_RATE_PER_MHZ * (1 + 30e-6));
    Write(DEMOD, 0x0017, static_cast<uint16_t>(corrected >> 16));
    Write(DEMOD, 0x0018, static_cast<uint16_t>(corrected));
    EXPECT_TRUE(Locked());
    EXPECT_LE(std::abs(static_cast<int16_t>(Read(0x01A0) << 2) >> 2), 1);

    // A restart pulse with what it locked to given keeps the lock; the tuner moving loses it.
    const uint16_t parameters = Read(0x0000);
    Write(DEMOD, 0x0021, 0x0008);
    Write(DEMOD, 0x0000, static_cast<uint16_t>(parameters + 0x0100));
    Write(DEMOD, 0x0000, parameters);
    EXPECT_TRUE(Locked());
    TuneTo(506e6);
    EXPECT_FALSE(Locked());
}

TEST_F(ReceptionTest, PoorCarrierToNoiseCountsErrorsAndTooLittleDoesNotLock) {
    struct Case {
        double cn_db;  // 64-QAM 2/3 needs 16.5 dB
        bool locks;
        uint32_t min_errors, max_errors;  // in the first second of lock
    };
    const Case cases[] = {
        {30, true, 0, 10},
        {17, true, 1'000, 100'000},
        {14, true, 10'000, 1'000'000},
        {12, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cn_db);
        Make(LoadSky("[490000000]\ncn-db = " + std::to_string(c.cn_db) + "\n"));
        TuneTo(490e6);
        Program(WORDS_8, 8, 0x0005);
        StartSearch(11);
        WaitForSearchEnd();
        ASSERT_EQ(Locked(), c.locks);
        now_ns_ += 1000 * MS;
        const uint32_t errors = uint32_t{Read(0x01F4)} << 16 | Read(0x01F5);
        EXPECT_GE(errors, c.min_errors);
        EXPECT_LE(errors, c.max_errors);
        front_end_->DetachFrom(bus_);
        front_end_.reset();
    }
}

// The sky the scan is tested in (tests/data/scan.sky-overlay): beside the multiplexes a scan
// finds, one too weak to lock, one that locks without tables, and DVB-T2 signal.
TEST_F(ReceptionTest, TheScanSkyHasSignalThatDoesNotLock) {
    sim::LoadedSky loaded =
        sim::Sky::Load(sim::Sky::DefaultRegionPath(), VESK_TEST_DATA_DIR "/scan.sky-overlay");
    ASSERT_TRUE(loaded.sky) << loaded.error;
    const auto sky = std::make_shared<const sim::Sky>(std::move(*loaded.sky));
    struct Case {
        const char* what;
        double rf_hz;
        bool locks;
    };
    const Case cases[] = {
        {"a multiplex as the region gives it", 490e6, true},
        {"too weak: present, its C/N below what it needs", 506e6, false},
        {"without tables: the carrier locks all the same", 514e6, true},
        {"DVB-T2", 746e6, false},
        {"DVB-T2 on an offset channel", 545.833e6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const sim::Transmitter* tx = sky->Find(static_cast<uint64_t>(c.rf_hz), 1000);
        ASSERT_NE(tx, nullptr);
        EXPECT_EQ(tx->tables, c.rf_hz != 514e6);
        Make(sky);
        TuneTo(c.rf_hz);
        Program(WORDS_8, 8, 0x0005);
        StartSearch(11);
        WaitForSearchEnd();
        EXPECT_EQ(Locked(), c.locks);
        EXPECT_NE(Read(0x01FD) & 0x10, 0);  // signal present
        if (c.rf_hz == 506e6) {
            EXPECT_LT(Read(0x01F6) / 10.0, sim::RequiredCnDb(*tx) - 3);
        }
        front_end_->DetachFrom(bus_);
        front_end_.reset();
    }
}

}  // namespace
