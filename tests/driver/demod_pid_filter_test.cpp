// The hardware PID slots, the output-control register and the transport output switch of the
// first demodulator, on the wire.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/kernel/pool.h"
#include "tests/driver/demod_fixture.h"

namespace vesk::test {
namespace {

AccessList SlotWrites(std::initializer_list<uint16_t> values, uint16_t first_slot = 0) {
    AccessList wire;
    uint16_t reg = uint16_t(0x00D4 + first_slot);
    for (uint16_t value : values) wire.push_back(W(DEMOD_0, reg++, value));
    return wire;
}

struct SlotCase {
    const char* name;
    LONG count;
    std::vector<ULONG> table;
    AccessList wire;
};

TEST_F(DemodTest, PidSlotsLoadTheLeadingEntries) {
    std::vector<ULONG> full(PID_TABLE_SIZE, PID_SLOT_FREE);
    full[0] = 0x0000;
    full[31] = 0x1FFF;
    AccessList full_wire = SlotWrites({0x2000});
    for (uint16_t s = 1; s < 31; ++s) full_wire.push_back(W(DEMOD_0, uint16_t(0x00D4 + s), 0x0000));
    full_wire.push_back(W(DEMOD_0, 0x00F3, 0x3FFF));
    const SlotCase cases[] = {
        {"none", 0, full, {}},
        {"negative", -1, full, {}},
        // A free entry empties its slot rather than let PID 0x1FFF through; a PID wider than 16
        // bits loses its high bits.
        {"three", 3, {0x0100, PID_SLOT_FREE, 0x12345}, SlotWrites({0x2100, 0x0000, 0x2345})},
        {"all 32", 32, full, full_wire},
        {"more than 32", 40, full, full_wire},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        rig_.ClearTraffic();
        LoadHardwarePidSlots(Device(), c.count, c.table.data());
        EXPECT_EQ(Wire(), c.wire);
    }

    rig_.ClearTraffic();
    ClearHardwarePidSlots(Device());
    AccessList cleared;
    for (uint16_t s = 0; s < 32; ++s) cleared.push_back(W(DEMOD_0, uint16_t(0x00D4 + s), 0));
    EXPECT_EQ(Wire(), cleared);
}

// A slot whose packet cannot be allocated is skipped; the next one still gets its PID.
TEST_F(DemodTest, ASlotThatCannotBeSentDoesNotStopTheOthers) {
    const ULONG table[] = {0x0010, 0x0011, 0x0012};
    platform::Pool& pool = rig_.Machine().GetPool();
    const uint64_t before = pool.AllocationCount();
    LoadHardwarePidSlots(Device(), 1, table);
    const uint64_t per_write = pool.AllocationCount() - before;
    rig_.ClearTraffic();
    // The first allocation of the second write is its command packet.
    pool.FailAllocation(per_write + 1);
    LoadHardwarePidSlots(Device(), 3, table);
    pool.ResetFailures();
    EXPECT_EQ(Wire(), (AccessList{W(DEMOD_0, 0x00D4, 0x2010), W(DEMOD_0, 0x00D6, 0x2012)}));
}

struct ControlCase {
    const char* name;
    std::function<void(PKSDEVICE)> operation;
    uint16_t held;     // register 0x00CE before
    uint16_t written;  // and after
    Bytes bridge;      // the bridge command that follows, if any
    bool output_on;    // the bridge's streaming afterwards
};

// One bit changes, every other bit goes back as read; the output switch pairs the register with
// the bridge's streaming.
TEST_F(DemodTest, TheOutputControlRegisterChangesOneBitAtATime) {
    const ControlCase cases[] = {
        {"output off", DisableTransportOutput, 0x0026, 0x002E, {}, false},
        {"output on", EnableTransportOutput, 0x003E, 0x0036, {}, false},
        {"output on, all bits", EnableTransportOutput, 0xFFFF, 0xFFF7, {}, false},
        {"filter on", [](PKSDEVICE d) { SetPidFilterMode(d, TRUE); }, 0x0026, 0x0036, {}, false},
        {"filter off", [](PKSDEVICE d) { SetPidFilterMode(d, FALSE); }, 0xFFFF, 0xFFEF, {}, false},
        {"stream on",
         [](PKSDEVICE d) { SetTransportOutput(d, TRUE); },
         0x002E,
         0x0026,
         {0x07, 0x01},
         true},
        {"stream off",
         [](PKSDEVICE d) { SetTransportOutput(d, FALSE); },
         0x0026,
         0x002E,
         {0x07, 0x02},
         false},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        Demod(0).Poke(0x00CE, c.held);
        rig_.ClearTraffic();
        c.operation(Device());
        AccessList expected = {R(DEMOD_0, 0x00CE), W(DEMOD_0, 0x00CE, c.written)};
        if (!c.bridge.empty()) expected.push_back({'O', 0, 0, 0, c.bridge});
        EXPECT_EQ(Wire(), expected);
        EXPECT_EQ(rig_.Receiver().Bridge().output_on, c.output_on);
    }
}

// The bridge's streaming follows the switch even when the register write was refused.
TEST_F(DemodTest, TheBridgeStreamsEvenWhenTheRegisterWriteFailed) {
    Demod(0).Poke(0x00CE, 0x002E);
    FaultNextCommand(rig_.Receiver(), "error", 2);
    SetTransportOutput(Device(), TRUE);
    EXPECT_TRUE(rig_.Receiver().Bridge().output_on);
    EXPECT_EQ(Demod(0).Peek(0x00CE), 0x002E);
    const AccessList wire = Wire();
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire.back(), (Access{'O', 0, 0, 0, {0x07, 0x01}}));
}

}  // namespace
}  // namespace vesk::test
