// The receiver through a system sleep and wake, as the power manager drives it: what the power
// routines send on the wire on the way down (with the stream paused or running) and on the way up
// (power-up, the demodulators started again, the tunes), and a power-up the bridge refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "device/device_context.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/usb/usb_bus.h"
#include "tests/driver/stream_fixture.h"
#include "tests/driver/tuning_fixture.h"
#include "tests/driver/wire_records.h"

namespace vesk::test {
namespace {

const Bytes POWER_DOWN = {0x07, 0x00, 0x00};
const Bytes POWER_UP = {0x07, 0x00, 0x01};
const Bytes OUTPUT_OFF = {0x07, 0x02};
// Into the wake-up, a request arrives inside the preliminary tune.
constexpr uint64_t REQUEST_AFTER_NS = 50'000'000;
// The longest busy wait a driver may make at a time (the system's guidance): the wake's rests and
// settling times, tens or hundreds of milliseconds under the tune lock, are sleeps.
constexpr uint64_t MAX_STALL_NS = 50'000;

NTSTATUS Sleep(Rig& rig) {
    return rig.Machine().Pnp().SetSystemPower(PowerSystemSleeping3);
}
NTSTATUS Wake(Rig& rig) {
    return rig.Machine().Pnp().SetSystemPower(PowerSystemWorking);
}

// ---------------------------------------------------------------------------------------------
// Going down, with the graph paused or running

class PowerDownTest : public StreamTest {
  protected:
    // What the driver sent since the last ClearTraffic.
    std::vector<platform::UrbRecord> Traffic() { return DriverRecords(rig_.Traffic()); }
    // The receiver is the only device: on the bus's first port.
    std::optional<DEVICE_POWER_STATE> BusPower() { return rig_.Machine().Usb().DevicePower(1); }
    // A device power IRP for the receiver's stack, as the power manager sends one; its status.
    NTSTATUS DevicePower(UCHAR minor, DEVICE_POWER_STATE state) {
        struct Done {
            KEVENT event;
            NTSTATUS status;
        } done;
        KeInitializeEvent(&done.event, NotificationEvent, FALSE);
        done.status = STATUS_PENDING;
        POWER_STATE power;
        power.DeviceState = state;
        const NTSTATUS status = PoRequestPowerIrp(
            Device()->PhysicalDeviceObject, minor, power,
            [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io_status) {
                auto* done = static_cast<Done*>(context);
                done->status = io_status->Status;
                KeSetEvent(&done->event, IO_NO_INCREMENT, FALSE);
            },
            &done, nullptr);
        if (status != STATUS_PENDING) return status;
        KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, nullptr);
        return done.status;
    }
};

// A stream a pause closed has its parked reads cancelled and the output switched off before the
// power-down: whatever the pins did since (the output pin closed and opened again) and whether the
// graph went on down to ACQUIRE.
TEST_F(PowerDownTest, APausedStreamIsCancelledAndStoppedBeforeThePowerDown) {
    struct {
        const char* name;
        bool reopen_output;
        std::optional<KSSTATE> then;
    } const cases[] = {
        {"paused", false, std::nullopt},
        {"paused, the output pin opened again", true, std::nullopt},
        {"acquired after a pause", false, KSSTATE_ACQUIRE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        if (c.reopen_output) {
            output_.Close();
            ASSERT_EQ(CreatePin(filter_, TRANSPORT_PIN, TransportRange, &output_), STATUS_SUCCESS);
        }
        if (c.then) {
            ASSERT_EQ(SetState(*c.then), STATUS_SUCCESS);
        }
        const size_t in_flight = PendingReads();
        ASSERT_GT(in_flight, 0u);  // nothing is queued on the stream: the reads wait for data
        const size_t before = rig_.Traffic().size();

        ASSERT_EQ(Sleep(rig_), STATUS_SUCCESS);
        EXPECT_EQ(PendingReads(), 0u);
        const std::vector<platform::UrbRecord> all = rig_.Traffic();
        const std::vector<platform::UrbRecord> since(
            all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        const Packets commands = Commands(DriverRecords(since));
        EXPECT_EQ(ControlCommands(commands), (Packets{OUTPUT_OFF, POWER_DOWN}));
        // Nothing follows the power-down.
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back(), POWER_DOWN);
        // Every read in flight came back cancelled before the output's register access and the
        // stop went out (each takes bus time).
        uint64_t stop_ns = 0;
        for (const platform::UrbRecord& record : since) {
            if (IsBulk(record, COMMAND_ENDPOINT) && record.data == OUTPUT_OFF)
                stop_ns = record.submit_ns;
        }
        size_t cancelled = 0;
        for (const platform::UrbRecord& read : StreamReads(all)) {
            if (read.status != STATUS_CANCELLED || read.complete_ns < all[before].submit_ns) continue;
            ++cancelled;
            EXPECT_LT(read.complete_ns, stop_ns);
        }
        EXPECT_EQ(cancelled, in_flight);
        ASSERT_EQ(Wake(rig_), STATUS_SUCCESS);
        ASSERT_EQ(SetState(KSSTATE_STOP), STATUS_SUCCESS);
        rig_.ClearTraffic();
    }
}

// The power manager queries the device while the stream is paused and sets the power after a RUN:
// the set goes by the stream as it is then, and leaves the running stream its reads.
TEST_F(PowerDownTest, TheSetGoesByTheStreamAsItIsThenNotAsTheQuerySawIt) {
    ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(DevicePower(IRP_MN_QUERY_POWER, PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
    rig_.ClearTraffic();
    ASSERT_EQ(DevicePower(IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(Commands(Traffic()), (Packets{POWER_DOWN}));
    EXPECT_EQ(PendingReads(), HIGH_SPEED_QUEUED_READS);
    ASSERT_EQ(DevicePower(IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_EQ(SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(PowerDownTest, ARunningStreamIsLeftAloneAndOnlyTheBridgePowersDown) {
    ASSERT_EQ(SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const size_t in_flight = PendingReads();
    rig_.ClearTraffic();
    ASSERT_EQ(Sleep(rig_), STATUS_SUCCESS);
    EXPECT_EQ(Commands(Traffic()), (Packets{POWER_DOWN}));
    EXPECT_EQ(PendingReads(), in_flight);
    EXPECT_EQ(BusPower(), PowerDeviceD3);
    ASSERT_EQ(Wake(rig_), STATUS_SUCCESS);
    ASSERT_EQ(SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Coming up: power-up, demodulators, tunes

class PowerUpTest : public TuningTest {
  protected:
    // The tuner frames since the last ClearTraffic, decoded from the I2C writes to the tuner
    // (divider in the first two bytes, 1/6 MHz steps, less the IF): kHz and when each was sent.
    struct Frame {
        double khz;
        uint64_t at_ns;
    };
    std::vector<Frame> TunerFrames() {
        const uint8_t tuner = static_cast<uint8_t>(Context()->TunerAddress & 0xFE);
        std::vector<Frame> frames;
        for (const platform::UrbRecord& record : DriverRecords(rig_->Traffic())) {
            const Bytes& p = record.data;
            if (!IsBulk(record, COMMAND_ENDPOINT) || p.size() != 6 || p[0] != 0x03 || p[1] != tuner)
                continue;
            const double divider = (p[2] << 8) | p[3];
            frames.push_back({divider * 1000.0 / 6 - 36125, record.submit_ns});
        }
        return frames;
    }
};

TEST_F(PowerUpTest, AWakeTunesAgainFirstToThePreliminaryFrequencyWhenTheRegionMapApplies) {
    struct Case {
        bool mapping;
        std::vector<double> tuned;  // kHz of each frame
    };
    const Case cases[] = {
        // A preliminary tune with the map off, a rest of 100 ms, then the real one.
        {true, {5000, 5000, 506000, 506000}},
        // One tune, straight to the stored frequency.
        {false, {506000, 506000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mapping ? "region map on" : "region map off");
        Start();
        if (!c.mapping) {
            ASSERT_EQ(SetRegionMapping(0), STATUS_SUCCESS);
        }
        ASSERT_EQ(SetFrequency(MULTIPLEX_KHZ), STATUS_SUCCESS);
        ASSERT_EQ(Context()->Frequency, MULTIPLEX_KHZ);
        ASSERT_EQ(Sleep(*rig_), STATUS_SUCCESS);
        rig_->ClearTraffic();
        rig_->Machine().LongestStallNs() = 0;

        ASSERT_EQ(Wake(*rig_), STATUS_SUCCESS);
        EXPECT_LE(rig_->Machine().LongestStallNs().load(), MAX_STALL_NS);
        const Packets commands = Commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.front(), POWER_UP);
        EXPECT_EQ(ControlCommands(commands), (Packets{POWER_UP}));
        const std::vector<Frame> frames = TunerFrames();
        ASSERT_EQ(frames.size(), c.tuned.size());
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_NEAR(frames[i].khz, c.tuned[i], TUNER_STEP_KHZ / 2) << "frame " << i;
        if (c.mapping) {
            // The preliminary tune settles 1 ms, then the receiver rests 100 ms, asleep.
            EXPECT_GE(frames[2].at_ns - frames[1].at_ns, 101'000'000u);
        }
        // The stored values are the real ones again, and the receiver is on the channel.
        EXPECT_EQ(Context()->Frequency, MULTIPLEX_KHZ);
        EXPECT_EQ(Context()->RegionMappingEnabled, c.mapping ? 1u : 0u);
        EXPECT_EQ(Frequency(), MULTIPLEX_KHZ);
        EXPECT_EQ(Locked(), 1u);
    }
}

// The retune holds the tune lock from the preliminary tune to the real one: a frequency request
// that comes meanwhile waits, then tunes what it asked for, and the retune does not put the old
// frequency back over it.
TEST_F(PowerUpTest, AFrequencyRequestDuringTheRetuneWaitsAndIsNotUndone) {
    constexpr ULONG OTHER_KHZ = 722000;
    Start();
    ASSERT_EQ(SetFrequency(MULTIPLEX_KHZ), STATUS_SUCCESS);
    ASSERT_EQ(Sleep(*rig_), STATUS_SUCCESS);
    rig_->ClearTraffic();
    const uint64_t wake_ns = VirtualNowNs();
    NTSTATUS set = STATUS_PENDING;
    platform::MachineThread application(rig_->Machine().GetClock(), [&] {
        SleepVirtual(REQUEST_AFTER_NS);
        set = SetFrequency(OTHER_KHZ);
    });
    ASSERT_EQ(Wake(*rig_), STATUS_SUCCESS);
    application.Join();
    EXPECT_EQ(set, STATUS_SUCCESS);
    const std::vector<Frame> frames = TunerFrames();
    const std::vector<double> tuned = {5000, 5000, MULTIPLEX_KHZ, MULTIPLEX_KHZ, OTHER_KHZ, OTHER_KHZ};
    ASSERT_EQ(frames.size(), tuned.size());
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_NEAR(frames[i].khz, tuned[i], TUNER_STEP_KHZ / 2) << "frame " << i;
    // The request came during the preliminary tune.
    EXPECT_LT(frames[0].at_ns, wake_ns + REQUEST_AFTER_NS);
    EXPECT_GT(frames[2].at_ns, wake_ns + REQUEST_AFTER_NS);
    EXPECT_EQ(Context()->Frequency, OTHER_KHZ);
    EXPECT_EQ(Context()->RegionMappingEnabled, 1u);
}

TEST_F(PowerUpTest, AFailedPowerUpSendsNothingMore) {
    Start();
    ASSERT_EQ(Sleep(*rig_), STATUS_SUCCESS);
    rig_->ClearTraffic();
    FaultNextCommand(rig_->Receiver(), "error");
    ASSERT_EQ(Wake(*rig_), STATUS_SUCCESS);
    EXPECT_EQ(Commands(), (Packets{POWER_UP}));
    EXPECT_TRUE(TunerFrames().empty());
}

// A wake whose power-up failed leaves the receiver to the next tune request, which does the
// power-up over (cycling the bridge's power, so that the chips start from their power-on state),
// starts the demodulators and tunes, instead of taking a receiver that was never programmed as
// tuned: the same frequency asked again locks.
TEST_F(PowerUpTest, AFailedPowerUpIsDoneOverByTheNextTune) {
    Start();
    ASSERT_EQ(SetFrequency(MULTIPLEX_KHZ), STATUS_SUCCESS);
    ASSERT_EQ(Sleep(*rig_), STATUS_SUCCESS);
    FaultNextCommand(rig_->Receiver(), "error");
    ASSERT_EQ(Wake(*rig_), STATUS_SUCCESS);
    rig_->ClearTraffic();

    ASSERT_EQ(SetFrequency(MULTIPLEX_KHZ), STATUS_SUCCESS);
    EXPECT_EQ(ControlCommands(Commands()), (Packets{POWER_DOWN, POWER_UP}));
    EXPECT_NEAR(TunedKhz(), MULTIPLEX_KHZ, TUNER_STEP_KHZ / 2);
    EXPECT_EQ(Locked(), 1u);
    // Done whole, it is not done again.
    rig_->ClearTraffic();
    ASSERT_EQ(SetFrequency(MULTIPLEX_KHZ), STATUS_SUCCESS);
    EXPECT_TRUE(Commands().empty());
}

}  // namespace
}  // namespace vesk::test
