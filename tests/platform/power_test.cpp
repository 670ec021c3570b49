// The power manager and the streaming class as a device's power policy owner: a sleep asks every
// device, then sets it; the class maps the system state to a device state, asks the minidriver
// and calls its SetPower before the bus suspends the device, and on the way back after the bus
// has resumed it. A refusal keeps everything up.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ks.h"
#include "platform/kernel/pool.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"
#include "sim/usb/receiver.h"

namespace {

// What the minidriver saw, each call with the bus's view of the device at that moment.
struct Seen {
    platform::Machine* machine = nullptr;
    int port = -1;
    NTSTATUS answer = STATUS_SUCCESS;                         // of QueryPower
    DEVICE_POWER_STATE sleep_state = PowerDeviceUnspecified;  // what QueryCapabilities maps S3 to
    std::vector<std::string> calls;

    std::string Bus() const {
        auto state = machine->Usb().DevicePower(port);
        return state ? "D" + std::to_string(*state - PowerDeviceD0) : "-";
    }
};
Seen* g_seen = nullptr;

std::string D(DEVICE_POWER_STATE state) {
    return "D" + std::to_string(state - PowerDeviceD0);
}
std::string S(SYSTEM_POWER_STATE state) {
    return "S" + std::to_string(state - PowerSystemWorking);
}

NTSTATUS QueryCapabilities(PKSDEVICE, PIRP, PDEVICE_CAPABILITIES capabilities) {
    if (g_seen->sleep_state != PowerDeviceUnspecified)
        capabilities->DeviceState[PowerSystemSleeping3] = g_seen->sleep_state;
    return STATUS_SUCCESS;
}

NTSTATUS QueryPower(PKSDEVICE, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from,
                    SYSTEM_POWER_STATE system_to, SYSTEM_POWER_STATE system_from,
                    POWER_ACTION action) {
    g_seen->calls.push_back("query " + D(from) + ">" + D(to) + " " + S(system_from) + ">" +
                            S(system_to) + " action " + std::to_string(action) + " bus " +
                            g_seen->Bus());
    return g_seen->answer;
}

void SetPower(PKSDEVICE, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
    g_seen->calls.push_back("set " + D(from) + ">" + D(to) + " bus " + g_seen->Bus());
}

// Add, Start, PostStart, QueryStop, CancelStop, Stop, QueryRemove, CancelRemove, Remove,
// QueryCapabilities, SurpriseRemoval, QueryPower, SetPower, QueryInterface
const KSDEVICE_DISPATCH kDeviceDispatch = {
    nullptr, nullptr, nullptr,           nullptr, nullptr,    nullptr,  nullptr,
    nullptr, nullptr, QueryCapabilities, nullptr, QueryPower, SetPower, nullptr};
const KSDEVICE_DESCRIPTOR kDevice = {&kDeviceDispatch, 0, nullptr, 0, 0};

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    return KsInitializeDriver(driver, path, &kDevice);
}

// The power events of the machine's log: kind, device state.
std::vector<std::string> PowerEventsOf(platform::Machine& machine) {
    std::vector<std::string> events;
    for (const platform::PnpEvent& event : machine.Pnp().Events()) {
        if (event.kind == platform::PnpEvent::Kind::PowerDown ||
            event.kind == platform::PnpEvent::Kind::PowerUp) {
            events.push_back(std::string(platform::PnpEventName(event.kind)) + " " +
                             D(event.device_power));
        } else if (event.kind == platform::PnpEvent::Kind::PowerVetoed) {
            events.push_back("vetoed");
        }
    }
    return events;
}

sim::ReceiverConfig Warm() {
    sim::ReceiverConfig config;
    config.warm = true;
    return config;
}

class Power : public ::testing::Test {
  protected:
    void SetUp() override {
        g_seen = &seen_;
        seen_.machine = &machine_;
        ASSERT_EQ(machine_.LoadDriver(u"test", Entry), STATUS_SUCCESS);
    }
    void Plug() {
        seen_.port = machine_.Pnp().Plug(receiver_);
        machine_.Pnp().Settle();
        ASSERT_NE(machine_.Pnp().StartedDevice(seen_.port), nullptr);
    }
    void TearDown() override {
        EXPECT_TRUE(machine_.ShutDown().empty());
        g_seen = nullptr;
    }

    std::vector<std::string> PowerEvents() { return PowerEventsOf(machine_); }

    Seen seen_;
    platform::Machine machine_;
    sim::Receiver receiver_{Warm()};
};

TEST(PowerOrder, SleepAndWakeCallTheMinidriverAroundTheBusInWindowsOrder) {
    struct Case {
        SYSTEM_POWER_STATE sleep;
        DEVICE_POWER_STATE mapped;  // what the capabilities say for S3 (Unspecified: nothing)
        std::vector<std::string> calls;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        // The bus's table sends every sleep to D3; going down the minidriver still reaches its
        // device (the bus says D0), coming up the bus has resumed it before.
        {PowerSystemSleeping3,
         PowerDeviceUnspecified,
         {"query D0>D3 S0>S3 action 2 bus D0", "set D0>D3 bus D0", "set D3>D0 bus D0"},
         {"power down D3", "power up D0"}},
        {PowerSystemHibernate,
         PowerDeviceUnspecified,
         {"query D0>D3 S0>S4 action 3 bus D0", "set D0>D3 bus D0", "set D3>D0 bus D0"},
         {"power down D3", "power up D0"}},
        // A device whose capabilities name D2 for S3 goes to D2.
        {PowerSystemSleeping3,
         PowerDeviceD2,
         {"query D0>D2 S0>S3 action 2 bus D0", "set D0>D2 bus D0", "set D2>D0 bus D0"},
         {"power down D2", "power up D0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(S(c.sleep) + " mapped to " + D(c.mapped));
        platform::Machine machine;
        Seen seen{&machine, -1, STATUS_SUCCESS, c.mapped, {}};
        g_seen = &seen;
        ASSERT_EQ(machine.LoadDriver(u"test", Entry), STATUS_SUCCESS);
        sim::Receiver receiver(Warm());
        seen.port = machine.Pnp().Plug(receiver);
        machine.Pnp().Settle();

        EXPECT_EQ(machine.Pnp().SetSystemPower(c.sleep), STATUS_SUCCESS);
        EXPECT_EQ(machine.Pnp().SystemPower(), c.sleep);
        const DEVICE_POWER_STATE low = c.mapped == PowerDeviceUnspecified ? PowerDeviceD3 : c.mapped;
        EXPECT_EQ(machine.Usb().DevicePower(seen.port), low);
        EXPECT_EQ(machine.Pnp().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(machine.Usb().DevicePower(seen.port), PowerDeviceD0);
        EXPECT_EQ(seen.calls, c.calls);
        EXPECT_EQ(PowerEventsOf(machine), c.events);
        EXPECT_TRUE(machine.ShutDown().empty());
        g_seen = nullptr;
    }
}

TEST_F(Power, ARefusedQueryFailsTheSleepAndPowersNothingDown) {
    Plug();
    seen_.answer = STATUS_DEVICE_BUSY;
    EXPECT_EQ(machine_.Pnp().SetSystemPower(PowerSystemSleeping1), STATUS_DEVICE_BUSY);
    EXPECT_EQ(machine_.Pnp().SystemPower(), PowerSystemWorking);
    EXPECT_EQ(machine_.Usb().DevicePower(seen_.port), PowerDeviceD0);
    EXPECT_EQ(seen_.calls, (std::vector<std::string>{"query D0>D3 S0>S1 action 2 bus D0"}));
    EXPECT_EQ(PowerEvents(), (std::vector<std::string>{"vetoed"}));

    // Asked again without a refusal, the sleep goes through.
    seen_.answer = STATUS_SUCCESS;
    EXPECT_EQ(machine_.Pnp().SetSystemPower(PowerSystemSleeping1), STATUS_SUCCESS);
    EXPECT_EQ(PowerEvents(), (std::vector<std::string>{"vetoed", "power down D3"}));
}

TEST_F(Power, SleepingTwiceAndWakingWhileAwakeChangeNothing) {
    Plug();
    EXPECT_EQ(machine_.Pnp().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_TRUE(seen_.calls.empty());
    EXPECT_EQ(machine_.Pnp().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(machine_.Pnp().SetSystemPower(PowerSystemSleeping1), STATUS_SUCCESS);
    EXPECT_EQ(machine_.Pnp().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(machine_.Pnp().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(seen_.calls.size(), 3u);  // one query, one set down, one set up
    EXPECT_EQ(PowerEvents(), (std::vector<std::string>{"power down D3", "power up D0"}));
    EXPECT_EQ(machine_.Pnp().SetSystemPower(PowerSystemShutdown), STATUS_INVALID_PARAMETER);
}

TEST_F(Power, ADeviceRemovedWhileAsleepIsNotWoken) {
    Plug();
    EXPECT_EQ(machine_.Pnp().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    machine_.Pnp().Unplug(seen_.port);
    machine_.Pnp().Settle();
    EXPECT_EQ(machine_.Pnp().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(seen_.calls.size(), 2u);  // the query and the set down; nothing after
    EXPECT_EQ(PowerEvents(), (std::vector<std::string>{"power down D3"}));
}

// A device power IRP that finds no pool is asked for again: the wake brings the device back to
// D0 all the same, instead of leaving it in D3 while the system works. Each allocation of the
// wake fails in turn.
TEST_F(Power, AWakeWhosePowerIrpFindsNoPoolStillBringsTheDeviceBack) {
    Plug();
    platform::Pool& pool = machine_.GetPool();
    for (uint64_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of the wake fails");
        ASSERT_EQ(machine_.Pnp().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
        ASSERT_EQ(machine_.Usb().DevicePower(seen_.port), PowerDeviceD3);
        pool.FailAllocation(n);
        machine_.Pnp().SetSystemPower(PowerSystemWorking);
        pool.ResetFailures();
        EXPECT_EQ(machine_.Usb().DevicePower(seen_.port), PowerDeviceD0);
        EXPECT_EQ(PowerEvents().back(), "power up D0");
    }
}

}  // namespace
