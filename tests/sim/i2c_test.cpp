// The I2C bus (routing, NACKs and their record, combined transactions, the hook) and the EEPROM on
// it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/chips/demodulator.h"
#include "sim/chips/eeprom.h"
#include "sim/i2c/i2c_bus.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> Refused(const sim::RefusalLog& log) {
    std::vector<std::string> what;
    for (const sim::Refusal& refusal : log.Entries()) {
        EXPECT_EQ(refusal.kind, sim::RefusalKind::I2c);
        what.push_back(refusal.what);
    }
    return what;
}

// A chip that writes down what it sees on the bus: "S(w)", "S(r)", written bytes in hex, "R"
// for a byte read, "P" for STOP. It NACKs its address when told to.
//
//     Recorder chip;
//     bus.Attach(0x30, &chip);
//     bus.Write(0x30, Bytes{0x01});          // chip.log == "S(w) 01 P"
struct Recorder : sim::I2cDevice {
    std::string log;
    bool refuse_address = false;
    uint8_t next_read = 0x40;

    void Note(const std::string& what) { log += (log.empty() ? "" : " ") + what; }
    bool Start(bool read) override {
        Note(read ? "S(r)" : "S(w)");
        return !refuse_address;
    }
    bool Write(uint8_t byte) override {
        char text[3];
        std::snprintf(text, sizeof(text), "%02X", byte);
        Note(text);
        return true;
    }
    uint8_t Read() override {
        Note("R");
        return next_read++;
    }
    void Stop() override { Note("P"); }
};

TEST(I2cBus, RoutesWritesAndCombinedReadsToTheChipAtTheAddress) {
    sim::I2cBus bus;
    Recorder chip, other;
    bus.Attach(0x30, &chip);
    bus.Attach(0x32, &other);

    EXPECT_TRUE(bus.Write(0x30, Bytes{0x10, 0x20}));
    Bytes out(2);
    EXPECT_TRUE(bus.Read(0x31, Bytes{0x01}, out));  // bit 0 of the address does not route
    Bytes plain(1);
    EXPECT_TRUE(bus.Read(0x31, {}, plain));

    EXPECT_EQ(chip.log, "S(w) 10 20 P S(w) 01 S(r) R R P S(r) R P");
    EXPECT_EQ(out, (Bytes{0x40, 0x41}));
    EXPECT_EQ(plain, Bytes{0x42});
    EXPECT_EQ(other.log, "");
    EXPECT_EQ(bus.Addresses(), (Bytes{0x30, 0x32}));
}

TEST(I2cBus, AnAddressNobodyAcknowledgesFailsAndReadsAsOnes) {
    sim::I2cBus bus;
    sim::RefusalLog refusals(nullptr);
    bus.SetRefusalLog(&refusals);
    Recorder refusing;
    refusing.refuse_address = true;
    bus.Attach(0x30, &refusing);

    Bytes out = {0x00, 0x00};
    EXPECT_FALSE(bus.Read(0x40, Bytes{0x01}, out));  // nobody there
    EXPECT_EQ(out, (Bytes{0xFF, 0xFF}));
    EXPECT_FALSE(bus.Write(0x30, Bytes{0x01, 0x02}));  // the chip refuses its address
    EXPECT_EQ(refusing.log, "S(w) P");

    bus.Detach(0x30);
    EXPECT_FALSE(bus.Write(0x30, Bytes{0x01}));
    EXPECT_EQ(refusing.log, "S(w) P");
    EXPECT_FALSE(bus.Read(0x41, {}, out));

    // Every one of them is a refusal, with the address as it went on the wire.
    EXPECT_EQ(Refused(refusals), (std::vector<std::string>{
                                     "address 40 (write) NACKed: no chip answers at this address",
                                     "address 30 (write) NACKed: the chip refused it",
                                     "address 30 (write) NACKed: no chip answers at this address",
                                     "address 41 (read) NACKed: no chip answers at this address",
                                 }));
}

// A byte the chip refuses is named by its place in the transaction and its value.
TEST(I2cBus, ARefusedByteIsRecordedWithItsPlaceAndTheChipsReason) {
    sim::I2cBus bus;
    sim::RefusalLog refusals(nullptr);
    bus.SetRefusalLog(&refusals);
    sim::Demodulator demod({}, [] { return uint64_t{0}; });
    bus.Attach(0x14, &demod);

    EXPECT_FALSE(bus.Write(0x14, Bytes{0x80, 0xCE, 0x12, 0x34}));
    EXPECT_FALSE(bus.Write(0x14, Bytes{0x7F, 0xFF, 0x00, 0x01, 0x00, 0x02}));
    EXPECT_EQ(Refused(refusals),
              (std::vector<std::string>{
                  "address 14, byte 3 of 4 (12) NACKed: a value after the read address 0x00CE "
                  "(0x80 set in its high byte)",
                  "address 14, byte 5 of 6 (00) NACKed: register 0x8000 lies beyond the register "
                  "file",
              }));
}

TEST(I2cBus, TheNackHookRefusesBeforeTheChipSeesAnything) {
    sim::I2cBus bus;
    Recorder chip;
    bus.Attach(0x30, &chip);
    std::vector<std::string> seen;
    bus.SetNackHook([&](uint8_t address, bool read) {
        seen.push_back(std::to_string(address) + (read ? "r" : "w"));
        return read;  // refuse reads only
    });

    sim::RefusalLog refusals(nullptr);
    bus.SetRefusalLog(&refusals);

    Bytes out(1);
    EXPECT_FALSE(bus.Read(0x30, Bytes{0x05}, out));
    EXPECT_TRUE(bus.Write(0x30, Bytes{0x05}));
    EXPECT_EQ(seen, (std::vector<std::string>{"48r", "48w"}));
    EXPECT_EQ(chip.log, "S(w) 05 P");
    // A NACK the test planned is no refusal.
    EXPECT_TRUE(refusals.Entries().empty());
}

// The EEPROM on its own bus, with a clock the test moves.
class EepromTest : public ::testing::Test {
  protected:
    EepromTest() {
        bus_.Attach(sim::Eeprom::ADDRESS, &eeprom_);
        bus_.SetRefusalLog(&refusals_);
    }

    void Wait(uint64_t ns) { now_ns_ += ns; }
    void WaitWriteCycle() { Wait(sim::Eeprom::WRITE_CYCLE_NS); }

    uint64_t now_ns_ = 1'000;
    sim::Eeprom eeprom_{[this] { return now_ns_; }};
    sim::RefusalLog refusals_{nullptr};
    sim::I2cBus bus_;
};

TEST_F(EepromTest, APageWriteWrapsInsideItsPage) {
    // 0x003E, 0x003F, then back to 0x0000: the page ends at 0x003F.
    ASSERT_TRUE(bus_.Write(0xA2, Bytes{0x00, 0x3E, 0x11, 0x22, 0x33}));
    WaitWriteCycle();

    EXPECT_EQ(eeprom_.Peek(0x003E), 0x11);
    EXPECT_EQ(eeprom_.Peek(0x003F), 0x22);
    EXPECT_EQ(eeprom_.Peek(0x0000), 0x33);
    EXPECT_EQ(eeprom_.Peek(0x0040), sim::Eeprom::ERASED);

    // A read runs on across the page boundary; bit 15 of the address is don't-care.
    Bytes out(3);
    ASSERT_TRUE(bus_.Read(0xA3, Bytes{0x80, 0x3E}, out));
    EXPECT_EQ(out, (Bytes{0x11, 0x22, sim::Eeprom::ERASED}));
}

TEST_F(EepromTest, ABurstLongerThanAPageKeepsTheLastSixtyFourBytes) {
    Bytes burst = {0x01, 0x00};  // page 0x0100
    for (int i = 0; i < 70; ++i) burst.push_back(static_cast<uint8_t>(i));
    ASSERT_TRUE(bus_.Write(0xA2, burst));
    WaitWriteCycle();
    EXPECT_EQ(eeprom_.Peek(0x0100), 64);  // bytes 64..69 overwrote offsets 0..5
    EXPECT_EQ(eeprom_.Peek(0x0105), 69);
    EXPECT_EQ(eeprom_.Peek(0x0106), 6);
    EXPECT_EQ(eeprom_.Peek(0x013F), 63);
}

TEST_F(EepromTest, TheWriteCycleNacksTheAddressForFiveMilliseconds) {
    ASSERT_TRUE(bus_.Write(0xA2, Bytes{0x00, 0x10, 0x55}));
    EXPECT_TRUE(eeprom_.Busy());

    Bytes out(1);
    EXPECT_FALSE(bus_.Read(0xA3, Bytes{0x00, 0x10}, out));
    EXPECT_FALSE(bus_.Write(0xA2, Bytes{0x00, 0x11, 0x66}));  // lost: nobody took it
    Wait(sim::Eeprom::WRITE_CYCLE_NS - 1);
    EXPECT_FALSE(bus_.Read(0xA3, Bytes{0x00, 0x10}, out));

    Wait(1);
    ASSERT_TRUE(bus_.Read(0xA3, Bytes{0x00, 0x10}, out));
    EXPECT_EQ(out, Bytes{0x55});
    EXPECT_EQ(eeprom_.Peek(0x0011), sim::Eeprom::ERASED);
    // Setting the pointer alone programs nothing, so no write cycle follows.
    EXPECT_FALSE(eeprom_.Busy());
    // Acknowledge polling is the part's normal work, not a refusal.
    EXPECT_TRUE(refusals_.Entries().empty());
}

TEST_F(EepromTest, TheReadPointerWrapsAtTheEndOfTheArray) {
    eeprom_.Poke(0x7FFF, 0xAB);
    eeprom_.Poke(0x0000, 0xCD);
    Bytes out(2);
    ASSERT_TRUE(bus_.Read(0xA3, Bytes{0x7F, 0xFF}, out));
    EXPECT_EQ(out, (Bytes{0xAB, 0xCD}));
}

class EepromFileTest : public EepromTest {
  protected:
    EepromFileTest()
        : dir_(std::filesystem::temp_directory_path() /
               ("vesk-eeprom-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        std::filesystem::create_directories(dir_);
    }
    ~EepromFileTest() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

TEST_F(EepromFileTest, ContentsSurviveASaveAndLoadRoundTrip) {
    eeprom_.Poke(0x0000, 0x12);
    eeprom_.Poke(0x7FFF, 0x34);
    const auto path = dir_ / "stick.eeprom";
    ASSERT_EQ(eeprom_.Save(path), std::nullopt);
    EXPECT_EQ(std::filesystem::file_size(path), sim::Eeprom::SIZE);

    sim::Eeprom fresh([] { return uint64_t{0}; });
    ASSERT_EQ(fresh.Load(path), std::nullopt);
    EXPECT_EQ(fresh.Contents(), eeprom_.Contents());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "stick.eeprom.partial"));
}

TEST_F(EepromFileTest, AMissingFileErasesAndAWrongSizedOneIsRefusedWithoutLoss) {
    eeprom_.Poke(0x0100, 0x77);
    const auto wrong = dir_ / "short.eeprom";
    std::ofstream(wrong, std::ios::binary) << "too short";

    auto error = eeprom_.Load(wrong);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("holds 9 bytes"), std::string::npos) << *error;
    EXPECT_NE(error->find("32768"), std::string::npos) << *error;
    EXPECT_EQ(eeprom_.Peek(0x0100), 0x77);

    ASSERT_TRUE(eeprom_.Load(dir_).has_value());  // a directory is no image
    EXPECT_EQ(eeprom_.Peek(0x0100), 0x77);

    ASSERT_EQ(eeprom_.Load(dir_ / "absent.eeprom"), std::nullopt);
    EXPECT_EQ(eeprom_.Contents(), Bytes(sim::Eeprom::SIZE, sim::Eeprom::ERASED));

    EXPECT_TRUE(eeprom_.Save(dir_ / "no-such-dir" / "x.eeprom").has_value());
}

}  // namespace
