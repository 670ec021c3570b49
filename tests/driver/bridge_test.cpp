// The bridge command set against the simulated bridge program: exact packets on the command pipe,
// what the chips behind the I2C gateway saw, and the single retry of a read whose reply is lost.
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "device/device_context.h"
#include "platform/kernel/pool.h"
#include "platform/machine.h"
#include "platform/usb/usb_bus.h"
#include "sim/chips/eeprom.h"
#include "tests/driver/wire_records.h"
#include "tests/support/rig.h"

namespace vesk::test {
namespace {

constexpr USHORT DEMOD = 0x14;
constexpr USHORT EEPROM = 0xA2;

// A chip of 16-bit registers at 16-bit addresses, the way the demodulator is reached: the first two
// bytes written set the register pointer (the read flag 0x80 in the high byte is not part of the
// address), further written bytes are values high byte first, reads return the pointed register
// high byte first. The pointer moves on by one register per value.
//
//     RegisterChip chip;
//     chip.registers[0x01FD] = 0xBEEF;
//     rig.Receiver().I2c().Attach(0x14, &chip);
class RegisterChip : public sim::I2cDevice {
  public:
    bool Start(bool read) override {
        if (!read) written_ = 0;
        read_low_ = false;
        return true;
    }
    bool Write(uint8_t byte) override {
        if (written_ == 0) {
            pointer_ = static_cast<uint16_t>((byte & 0x7F) << 8);
        } else if (written_ == 1) {
            pointer_ |= byte;
        } else if (written_ % 2 == 0) {
            high_ = byte;
        } else {
            registers[pointer_++] = static_cast<uint16_t>(high_ << 8 | byte);
        }
        ++written_;
        return true;
    }
    uint8_t Read() override {
        const uint16_t value = registers[pointer_];
        if (!read_low_) {
            read_low_ = true;
            return static_cast<uint8_t>(value >> 8);
        }
        read_low_ = false;
        ++pointer_;
        return static_cast<uint8_t>(value);
    }
    void Stop() override {}

    std::map<uint16_t, uint16_t> registers;

  private:
    uint16_t pointer_ = 0;
    int written_ = 0;
    uint8_t high_ = 0;
    bool read_low_ = false;
};

class BridgeTest : public StartedReceiverTest {
  protected:
    // The bus must not keep a pointer to the chip once the test is over.
    void TearDown() override { rig_.Receiver().I2c().Detach(DEMOD); }

    RegisterChip demod_;
};

TEST_F(BridgeTest, DemodulatorRegisterReadAndWritePackets) {
    demod_.registers[0x01FD] = 0xBEEF;
    rig_.Receiver().I2c().Attach(DEMOD, &demod_);

    USHORT value = 0;
    EXPECT_EQ(ReadDemodRegister(Device(), 0x01FD, &value, DEMOD), STATUS_SUCCESS);
    EXPECT_EQ(value, 0xBEEF);
    EXPECT_EQ(WriteDemodRegister(Device(), DEMOD, 0x00CE, 0x1234), STATUS_SUCCESS);
    EXPECT_EQ(demod_.registers[0x00CE], 0x1234);

    const auto traffic = Traffic();
    EXPECT_EQ(Commands(traffic), (Packets{{0x02, 0x15, 0x81, 0xFD, 0x00, 0x02},
                                          {0x03, 0x14, 0x00, 0xCE, 0x12, 0x34}}));
    const auto replies = ReplyReads(traffic);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data, (Bytes{0xBE, 0xEF}));
}

// The EEPROM behind the gateway: a write lands in the part, a read with a sub-address reads from
// there, a read without one goes on from where the part's pointer stands.
TEST_F(BridgeTest, I2cGatewayReachesTheEeprom) {
    sim::Eeprom& eeprom = rig_.Receiver().EepromChip();
    eeprom.Poke(0x0010, 0x55);
    eeprom.Poke(0x0011, 0x66);
    eeprom.Poke(0x0012, 0x77);

    const UCHAR sub_address[] = {0x00, 0x10};
    UCHAR reply[2] = {};
    EXPECT_EQ(I2cRead(Device(), sub_address, sizeof(sub_address), reply, sizeof(reply), EEPROM),
              STATUS_SUCCESS);
    EXPECT_EQ(Bytes(reply, reply + 2), (Bytes{0x55, 0x66}));
    UCHAR next = 0;
    EXPECT_EQ(I2cRead(Device(), nullptr, 0, &next, 1, EEPROM), STATUS_SUCCESS);
    EXPECT_EQ(next, 0x77);
    const UCHAR write[] = {0x00, 0x20, 0x42, 0x43};
    EXPECT_EQ(I2cWrite(Device(), write, sizeof(write), EEPROM), STATUS_SUCCESS);
    EXPECT_EQ(eeprom.Peek(0x0020), 0x42);
    EXPECT_EQ(eeprom.Peek(0x0021), 0x43);

    EXPECT_EQ(Commands(Traffic()), (Packets{{0x02, 0xA3, 0x00, 0x10, 0x00, 0x02},
                                            {0x02, 0xA3, 0x00, 0x01},
                                            {0x03, 0xA2, 0x00, 0x20, 0x42, 0x43}}));
}

// Nothing answers at the demodulator's address: the bridge sends no reply, the driver resyncs and
// asks once more, and the register reads 0 without an error, about two seconds later.
TEST_F(BridgeTest, ReadWithoutReplyResyncsRetriesOnceAndYieldsZero) {
    USHORT value = 0xFFFF;
    const uint64_t start = VirtualNowNs();
    EXPECT_EQ(ReadDemodRegister(Device(), 0x01FD, &value, DEMOD), STATUS_SUCCESS);
    const uint64_t elapsed = VirtualNowNs() - start;

    EXPECT_EQ(value, 0);
    const auto traffic = Traffic();
    const Bytes request = {0x02, 0x15, 0x81, 0xFD, 0x00, 0x02};
    EXPECT_EQ(Commands(traffic), (Packets{request, {0x06}, request}));
    const auto replies = ReplyReads(traffic);
    ASSERT_EQ(replies.size(), 2u);
    for (const auto& read : replies) EXPECT_EQ(read.status, STATUS_CANCELLED);
    EXPECT_GE(elapsed, 2 * SECOND_NS);
    EXPECT_LT(elapsed, 2 * SECOND_NS + SECOND_NS / 10);
    // The cancelled transfers left nothing behind.
    EXPECT_EQ(rig_.Machine().Usb().PendingUrbs(), 0u);
    EXPECT_EQ(rig_.Machine().GetPool().OutstandingBlocks(MakePoolTag("Irp ")), 0u);
}

// The first reply is lost; the retry gets the data and the caller sees success.
TEST_F(BridgeTest, LostReplyIsRecoveredByTheRetry) {
    rig_.Receiver().EepromChip().Poke(0x0020, 0x42);
    FaultNextCommand(rig_.Receiver(), "no-reply");

    const UCHAR sub_address[] = {0x00, 0x20};
    UCHAR reply = 0;
    EXPECT_EQ(I2cRead(Device(), sub_address, sizeof(sub_address), &reply, 1, EEPROM),
              STATUS_SUCCESS);
    EXPECT_EQ(reply, 0x42);
    const Bytes request = {0x02, 0xA3, 0x00, 0x20, 0x00, 0x01};
    EXPECT_EQ(Commands(Traffic()), (Packets{request, {0x06}, request}));
}

// The driver's records as steps: "command <bytes>" on the command pipe, "reply" (a read of the
// reply pipe), "reset <endpoint>" (a pipe reset), each with how it ended.
std::vector<std::string> Steps(const std::vector<platform::UrbRecord>& records) {
    std::vector<std::string> steps;
    for (const platform::UrbRecord& record : records) {
        char text[16];
        std::string step;
        if (IsBulk(record, COMMAND_ENDPOINT)) {
            step = "command";
            for (uint8_t byte : record.data) {
                std::snprintf(text, sizeof(text), " %02X", byte);
                step += text;
            }
        } else if (IsBulk(record, REPLY_ENDPOINT)) {
            step = "reply";
        } else if (IsPipeReset(record, COMMAND_ENDPOINT) || IsPipeReset(record, REPLY_ENDPOINT)) {
            std::snprintf(text, sizeof(text), "reset %02X", record.setup.wIndex);
            step = text;
        } else {
            step = "other";
        }
        step += record.usbd_status == USBD_STATUS_SUCCESS     ? ": ok"
                : record.usbd_status == USBD_STATUS_STALL_PID ? ": stall"
                : record.usbd_status == USBD_STATUS_CANCELED  ? ": cancelled"
                                                              : ": failed";
        steps.push_back(step);
    }
    return steps;
}

// A command the bridge refuses is reported as the transfer's error, and a read is not attempted.
// The refusal halted the command pipe: it is reset at once, and the next command goes through.
TEST_F(BridgeTest, RefusedCommandReportsTheErrorAndReadsNothing) {
    FaultNextCommand(rig_.Receiver(), "error");
    EXPECT_EQ(QueryHighSpeed(Device()), 0);

    FaultNextCommand(rig_.Receiver(), "error");
    const UCHAR sub_address[] = {0x00, 0x00};
    UCHAR reply[2] = {};
    const NTSTATUS status =
        I2cRead(Device(), sub_address, sizeof(sub_address), reply, sizeof(reply), EEPROM);
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_NE(status, STATUS_TIMEOUT);
    EXPECT_EQ(QueryHighSpeed(Device()), 1);

    EXPECT_EQ(Steps(Traffic()),
              (std::vector<std::string>{"command 07 05: stall", "reset 01: ok",
                                        "command 02 A3 00 00 00 02: stall", "reset 01: ok",
                                        "command 07 05: ok", "reply: ok"}));
}

// The reply is lost and the bridge refuses the resynchronisation: the STALL halts the command pipe,
// which is reset before the request goes out again, and the retry gets the data. (Without the
// reset the retry would meet a halted pipe and fail.)
TEST_F(BridgeTest, AResyncTheBridgeRefusesIsFollowedByAResetAndTheRetrySucceeds) {
    rig_.Receiver().EepromChip().Poke(0x0020, 0x42);
    const uint64_t next = rig_.Receiver().Bridge().commands + 1;
    rig_.Receiver().SetFaults(*sim::FaultPlan::Parse("no-reply@" + std::to_string(next) +
                                                     ",error@" + std::to_string(next + 1))
                                   .plan);

    const UCHAR sub_address[] = {0x00, 0x20};
    UCHAR reply = 0;
    EXPECT_EQ(I2cRead(Device(), sub_address, sizeof(sub_address), &reply, 1, EEPROM),
              STATUS_SUCCESS);
    EXPECT_EQ(reply, 0x42);
    EXPECT_EQ(Steps(Traffic()),
              (std::vector<std::string>{"command 02 A3 00 20 00 01: ok", "reply: cancelled",
                                        "command 06: stall", "reset 01: ok",
                                        "command 02 A3 00 20 00 01: ok", "reply: ok"}));
}

TEST_F(BridgeTest, ControlCommands) {
    EXPECT_EQ(BridgeAnnouncePause(Device(), TRUE), STATUS_SUCCESS);
    EXPECT_EQ(BridgePowerDown(Device()), STATUS_SUCCESS);
    EXPECT_FALSE(rig_.Receiver().Bridge().powered);
    EXPECT_TRUE(BridgePowerUp(Device()));
    EXPECT_TRUE(rig_.Receiver().Bridge().powered);
    EXPECT_EQ(QueryHighSpeed(Device()), 1);

    EXPECT_EQ(Commands(Traffic()),
              (Packets{{0x07, 0x04, 0x01}, {0x07, 0x00, 0x00}, {0x07, 0x00, 0x01}, {0x07, 0x05}}));
    EXPECT_EQ(rig_.Receiver().Bridge().last_pause_flag, 1);
}

TEST_F(BridgeTest, BridgeStatusFoldsTheStartingAndRunningStates) {
    struct Case {
        sim::StatusBytes device;
        Bytes reported;
    };
    const Case cases[] = {
        {{0x02, 0x01, 0x00, 0x05, 0x10}, {0x01, 0x01, 0x00, 0x05, 0x10}},
        {{0x01, 0x07, 0x03, 0x00, 0x00}, {0x01, 0x07, 0x03, 0x00, 0x00}},
        {{0x00, 0x01, 0x00, 0x05, 0x10}, {0x00, 0x01, 0x00, 0x05, 0x10}},
        {{0x03, 0xFF, 0xEE, 0xDD, 0xCC}, {0x03, 0xFF, 0xEE, 0xDD, 0xCC}},
    };
    for (const Case& c : cases) {
        rig_.Receiver().SetStatusBytes(c.device);
        UCHAR status[5];
        std::memset(status, 0x5A, sizeof(status));
        EXPECT_FALSE(ReadBridgeStatus(Device(), status));
        EXPECT_EQ(Bytes(status, status + 5), c.reported) << "first byte " << int(c.device[0]);
    }
    const auto traffic = Traffic();
    ASSERT_EQ(traffic.size(), 4u);
    EXPECT_EQ(traffic[0].setup.bmRequestType, 0xC0);
    EXPECT_EQ(traffic[0].setup.bRequest, 4);
    EXPECT_EQ(traffic[0].setup.wValue, 0);
    EXPECT_EQ(traffic[0].setup.wIndex, 0);
    EXPECT_EQ(traffic[0].setup.wLength, 5);
}

TEST_F(BridgeTest, RequestsThatCannotBeEncodedSendNothing) {
    UCHAR reply[2] = {};
    const UCHAR data[] = {0x00};
    EXPECT_EQ(I2cWrite(Device(), data, sizeof(data), 0x100), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(I2cWrite(Device(), nullptr, 3, EEPROM), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(I2cRead(Device(), data, sizeof(data), reply, 0x10000, EEPROM),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(I2cRead(Device(), data, sizeof(data), nullptr, 2, EEPROM), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Traffic().empty());
}

}  // namespace
}  // namespace vesk::test
