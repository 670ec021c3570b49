// The bridge command set against the simulated bridge program: exact packets on the command pipe,
// what the chips behind the I2C gateway saw, and the single retry of a read whose reply is lost.
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "device/device_context.h"
#include "platform/clock/clock.h"
#include "platform/kernel/pool.h"
#include "platform/machine.h"
#include "platform/usb/usb_bus.h"
#include "sim/chips/demodulator.h"
#include "sim/chips/eeprom.h"
#include "sim/usb/receiver.h"
#include "tests/driver/wire_records.h"
#include "tests/support/forwarding_device.h"
#include "tests/support/rig.h"

namespace vesk::test {
namespace {

constexpr USHORT DEMOD = 0x1C;  // beside the receiver's own demodulator at 0x14
constexpr USHORT EEPROM = 0xA2;

// A started receiver, and the simulated demodulator a test attaches at 0x1C when it needs one.
class BridgeTest : public StartedReceiverTest {
  protected:
    // The bus must not keep a pointer to the chip once the test is over.
    void TearDown() override { rig_.Receiver().I2c().Detach(DEMOD); }

    void AttachDemodulator() { rig_.Receiver().I2c().Attach(DEMOD, &demod_); }

    sim::Demodulator demod_{{}, [this] { return rig_.Machine().GetClock().NowNs(); }};
};

TEST_F(BridgeTest, DemodulatorRegisterReadAndWritePackets) {
    demod_.Force(0x01FD, 0xBEEF);
    AttachDemodulator();

    USHORT value = 0;
    EXPECT_EQ(ReadDemodRegister(Device(), 0x01FD, &value, DEMOD), STATUS_SUCCESS);
    EXPECT_EQ(value, 0xBEEF);
    EXPECT_EQ(WriteDemodRegister(Device(), DEMOD, 0x00CE, 0x1234), STATUS_SUCCESS);
    EXPECT_EQ(demod_.Peek(0x00CE), 0x1234);
    EXPECT_EQ(demod_.RegisterWrites(0x00CE), 1u);

    const auto traffic = Traffic();
    EXPECT_EQ(Commands(traffic), (Packets{{0x02, 0x1D, 0x81, 0xFD, 0x00, 0x02},
                                          {0x03, 0x1C, 0x00, 0xCE, 0x12, 0x34}}));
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
    rig_.ExpectRefusals();
    USHORT value = 0xFFFF;
    const uint64_t start = VirtualNowNs();
    EXPECT_EQ(ReadDemodRegister(Device(), 0x01FD, &value, DEMOD), STATUS_SUCCESS);
    const uint64_t elapsed = VirtualNowNs() - start;

    EXPECT_EQ(value, 0);
    const auto traffic = Traffic();
    const Bytes request = {0x02, 0x1D, 0x81, 0xFD, 0x00, 0x02};
    EXPECT_EQ(Commands(traffic), (Packets{request, {0x06}, request}));
    const auto replies = ReplyReads(traffic);
    ASSERT_EQ(replies.size(), 2u);
    for (const auto& read : replies) EXPECT_EQ(read.status, STATUS_CANCELLED);
    EXPECT_GE(elapsed, 2 * SECOND_NS);
    EXPECT_LT(elapsed, 2 * SECOND_NS + SECOND_NS / 10);
    // The cancelled transfers left nothing behind.
    EXPECT_EQ(rig_.Machine().Usb().PendingUrbs(), 0u);
    EXPECT_EQ(rig_.Machine().GetPool().OutstandingBlocks(MakePoolTag("Irp ")), 0u);
    // Both requests met an empty address.
    const std::string nack = "address 1C (write) NACKed: no chip answers at this address";
    EXPECT_EQ(Refused(rig_.Receiver()), (std::vector<std::string>{nack, nack}));
}

// The first reply is lost or comes short; the retry gets the data and the caller sees success.
TEST_F(BridgeTest, LostOrShortReplyIsRecoveredByTheRetry) {
    struct Case {
        const char* fault;
        NTSTATUS first_read;  // how the bus finished the first read of the reply
        Bytes first_reply;    // and what it brought
    };
    const Case cases[] = {
        {"no-reply", STATUS_CANCELLED, {}},
        {"short-reply", STATUS_SUCCESS, {0x42}},
    };
    rig_.Receiver().EepromChip().Poke(0x0020, 0x42);
    rig_.Receiver().EepromChip().Poke(0x0021, 0x43);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        rig_.ClearTraffic();
        FaultNextCommand(rig_.Receiver(), c.fault);

        const UCHAR sub_address[] = {0x00, 0x20};
        UCHAR reply[2] = {};
        EXPECT_EQ(I2cRead(Device(), sub_address, sizeof(sub_address), reply, 2, EEPROM),
                  STATUS_SUCCESS);
        EXPECT_EQ(Bytes(reply, reply + 2), (Bytes{0x42, 0x43}));
        const Bytes request = {0x02, 0xA3, 0x00, 0x20, 0x00, 0x02};
        const auto traffic = Traffic();
        EXPECT_EQ(Commands(traffic), (Packets{request, {0x06}, request}));
        const auto replies = ReplyReads(traffic);
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0].status, c.first_read);
        EXPECT_EQ(replies[0].data, c.first_reply);
        EXPECT_EQ(replies[1].data, (Bytes{0x42, 0x43}));
    }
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

// A bridge that is slow to take one command packet, once armed: the host controller is in the
// middle of the transaction for `kTakesNs` of bus time before the packet goes on to the receiver.
class SlowToTakeACommand : public ForwardingDevice {
  public:
    static constexpr uint64_t kTakesNs = 1'500'000'000;  // past the driver's 1 s transfer timeout
    SlowToTakeACommand(sim::Receiver& receiver, platform::Machine& machine)
        : ForwardingDevice(receiver), machine_(machine) {}
    void Arm() { armed_ = true; }

    wire::Handshake BulkOut(uint8_t endpoint, std::span<const uint8_t> packet) override {
        if (endpoint == sim::EP_COMMAND_OUT && armed_.exchange(false)) {
            machine_.GetClock().Spend(kTakesNs);
        }
        return inner_.BulkOut(endpoint, packet);
    }

  private:
    platform::Machine& machine_;
    std::atomic<bool> armed_ = false;
};

// The bridge takes a read's command only as the driver's wait for it runs out. The transfer was on
// the wire, so the cancel leaves it to finish: the bridge has the command and its reply is
// coming. The driver reads that reply, and the next read gets its own, not the one before.
TEST(BridgeSlowToTake, ACommandTakenAsItsWaitRunsOutHasItsReplyRead) {
    SlowToTakeACommand* slow = nullptr;
    Rig rig({.front = [&](sim::Receiver& receiver, platform::Machine& machine) {
        auto device = std::make_unique<SlowToTakeACommand>(receiver, machine);
        slow = device.get();
        return device;
    }});
    rig.Plug();
    ASSERT_NE(rig.Device(), nullptr);
    sim::Eeprom& eeprom = rig.Receiver().EepromChip();
    eeprom.Poke(0x0020, 0x42);
    eeprom.Poke(0x0030, 0x55);
    rig.ClearTraffic();

    slow->Arm();
    for (const auto& [address, value] : {std::pair<UCHAR, UCHAR>{0x20, 0x42}, {0x30, 0x55}}) {
        const UCHAR sub_address[] = {0x00, address};
        UCHAR reply = 0;
        EXPECT_EQ(I2cRead(rig.Device(), sub_address, sizeof(sub_address), &reply, 1, EEPROM),
                  STATUS_SUCCESS);
        EXPECT_EQ(reply, value) << "at " << int{address};
    }
    EXPECT_EQ(Steps(DriverRecords(rig.Traffic())),
              (std::vector<std::string>{"command 02 A3 00 20 00 01: ok", "reply: ok",
                                        "command 02 A3 00 30 00 01: ok", "reply: ok"}));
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
