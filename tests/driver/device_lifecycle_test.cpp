// The device frame through the real machine and a simulated receiver: what Start leaves in the
// device record and sends on the wire, the cold bridge that gets its program at Remove, and what
// Remove sends (or does not) depending on how the device left. The Plug and Play story of a
// bring-up is the end-to-end suite's (tests/e2e/bring_up_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "device/device.h"
#include "device/device_context.h"
#include "firmware/firmware_image.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/registry/registry.h"
#include "tests/driver/wire_records.h"
#include "tests/support/registry_names.h"
#include "tests/support/rig.h"

namespace vesk::test {
namespace {

using Kind = platform::PnpEvent::Kind;

std::vector<Kind> EventKinds(platform::Machine& machine) {
    std::vector<Kind> kinds;
    for (const platform::PnpEvent& event : machine.Pnp().Events()) kinds.push_back(event.kind);
    return kinds;
}

RigOptions ReceiverOptions(sim::ReceiverConfig receiver) {
    RigOptions options;
    options.receiver = std::move(receiver);
    return options;
}

TEST(DeviceStart, WarmHighSpeedReceiverIsPoweredUpAndAskedForItsLinkSpeed) {
    Rig rig;
    rig.Plug();
    ASSERT_NE(rig.Device(), nullptr);

    const auto traffic = DriverRecords(rig.Traffic());
    EXPECT_EQ(ControlCommands(Commands(traffic)), (Packets{{0x07, 0x00, 0x01}, {0x07, 0x05}}));
    // Besides the demodulators' two-byte register reads, the one-byte link-speed answer.
    const auto replies = ReplyReads(traffic);
    EXPECT_EQ(std::count_if(replies.begin(), replies.end(),
                            [](const platform::UrbRecord& reply) { return reply.requested == 1; }),
              1);
    EXPECT_TRUE(std::none_of(traffic.begin(), traffic.end(), IsVendorRequest));
    EXPECT_TRUE(rig.Receiver().Bridge().powered);

    const DeviceContext* context = GetDeviceContext(rig.Device());
    EXPECT_EQ(context->Configured, 1u);
    EXPECT_EQ(context->NeedsFirmware, 0);
    EXPECT_EQ(context->Connected, 1);
    EXPECT_EQ(context->HighSpeed, 1);
    EXPECT_EQ(context->QueuedReadCount, HIGH_SPEED_QUEUED_READS);
}

TEST(DeviceStart, LeavesTheDefaultsAndAnEmptyPidTable) {
    Rig rig;
    rig.Plug();
    ASSERT_NE(rig.Device(), nullptr);
    const DeviceContext* context = GetDeviceContext(rig.Device());

    EXPECT_EQ(context->Frequency, 124530u);
    EXPECT_EQ(context->FrequencyMultiplier, 1000u);
    EXPECT_EQ(context->Bandwidth, 8u);
    EXPECT_EQ(context->InnerFecRate, 2);
    EXPECT_EQ(context->OuterFecRate, -1);
    EXPECT_EQ(context->Modulation, 3);
    EXPECT_EQ(context->TransmissionMode, 2);
    EXPECT_EQ(context->GuardInterval, 1);
    EXPECT_EQ(context->SpectralInversion, 2);
    EXPECT_EQ(context->RegionMappingEnabled, 1u);
    EXPECT_EQ(context->LockedFrequency, 0u);
    EXPECT_EQ(context->PidCount, 0);
    EXPECT_EQ(context->PidFilterEnabled, 0);
    for (ULONG pid : context->PidTable) EXPECT_EQ(pid, PID_SLOT_FREE);
}

TEST(DeviceStart, FullSpeedReceiverKeepsOneReadInFlight) {
    sim::ReceiverConfig receiver;
    receiver.speed = wire::Speed::Full;
    Rig rig(ReceiverOptions(receiver));
    rig.Plug();
    ASSERT_NE(rig.Device(), nullptr);

    EXPECT_EQ(GetDeviceContext(rig.Device())->HighSpeed, 0);
    EXPECT_EQ(GetDeviceContext(rig.Device())->QueuedReadCount, FULL_SPEED_QUEUED_READS);
}

// A power-up command the bridge refuses (its OUT packet is stalled) fails Start before anything
// else is sent; Remove, which follows the failed Start, still powers the bridge down.
TEST(DeviceStart, RefusedPowerUpFailsStartWithoutFurtherCommands) {
    sim::ReceiverConfig receiver;
    Rig rig(ReceiverOptions(receiver));
    rig.Receiver().SetFaults(*sim::FaultPlan::Parse("error@1").plan);
    std::vector<std::u16string> queried;
    rig.Machine().GetRegistry().SetObserver([&](const platform::RegistryEvent& event) {
        if (event.operation == platform::RegistryEvent::Operation::QueryValue) {
            queried.push_back(event.value_name);
        }
    });
    rig.Plug();

    EXPECT_EQ(rig.Device(), nullptr);
    const auto events = rig.Machine().Pnp().Events();
    const auto failed = std::find_if(events.begin(), events.end(), [](const auto& event) {
        return event.kind == Kind::StartFailed;
    });
    ASSERT_NE(failed, events.end());
    EXPECT_EQ(failed->status, STATUS_UNSUCCESSFUL);

    const auto traffic = DriverRecords(rig.Traffic());
    EXPECT_EQ(Commands(traffic), (Packets{{0x07, 0x00, 0x01}, {0x07, 0x00, 0x00}}));
    EXPECT_TRUE(ReplyReads(traffic).empty());
    for (const std::u16string& name : queried) {
        EXPECT_NE(name, REGION_VALUE);
        EXPECT_NE(name, FREQUENCY_MAPPING_VALUE);
    }
}

TEST(DeviceStart, ColdReceiverGetsTheProgramAtRemoveAndStartsWarm) {
    sim::ReceiverConfig receiver;
    receiver.warm = false;
    Rig rig(ReceiverOptions(receiver));
    rig.Plug();

    ASSERT_NE(rig.Device(), nullptr);  // the Plug and Play story is the bring-up suite's
    EXPECT_EQ(rig.Receiver().State().program_starts, 1u);
    EXPECT_EQ(rig.Machine().SectionLocks().load(), 0);

    // The cold instance: after its descriptors and configuration, exactly the 16 pieces of the
    // image and the two restart writes, and no bridge command at all.
    const auto traffic = DriverRecords(rig.Traffic());
    ASSERT_FALSE(traffic.empty());
    const uint32_t cold_address = traffic.front().device_address;
    std::vector<platform::UrbRecord> vendor;
    for (const platform::UrbRecord& record : traffic) {
        if (record.device_address != cold_address) continue;
        EXPECT_NE(record.kind, platform::UrbRecord::Kind::Bulk);
        if (IsVendorRequest(record)) vendor.push_back(record);
    }
    ASSERT_EQ(vendor.size(), 18u);
    for (size_t i = 0; i < vendor.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(vendor[i].setup.bmRequestType, 0x40);
        EXPECT_EQ(vendor[i].setup.bRequest, 0xA0);
        EXPECT_EQ(vendor[i].setup.wIndex, 0);
    }
    for (size_t chunk = 0; chunk < 16; ++chunk) {
        EXPECT_EQ(vendor[chunk].setup.wValue, chunk * 512);
        const Bytes expected(FirmwareImage + chunk * 512, FirmwareImage + (chunk + 1) * 512);
        EXPECT_EQ(vendor[chunk].data, expected) << "piece " << chunk;
    }
    EXPECT_EQ(vendor[16].setup.wValue, 0xE600);
    EXPECT_EQ(vendor[16].data, Bytes{0x01});
    EXPECT_EQ(vendor[17].setup.wValue, 0xE600);
    EXPECT_EQ(vendor[17].data, Bytes{0x00});
    // The restart is the last thing the cold instance hears.
    const auto last_cold = std::find_if(traffic.rbegin(), traffic.rend(), [&](const auto& record) {
        return record.device_address == cold_address;
    });
    EXPECT_EQ(last_cold->id, vendor[17].id);

    // The warm instance is a device of its own and never hears the loader's request.
    for (const platform::UrbRecord& record : traffic) {
        if (record.device_address == cold_address) continue;
        EXPECT_FALSE(IsVendorRequest(record) && record.setup.bRequest == 0xA0);
    }
}

// A bridge that never takes the image enumerates cold again and gets it again at every removal,
// until the PnP manager gives up on the port.
TEST(DeviceStart, BridgeThatRejectsTheImageGetsItAgainAtEveryRemoval) {
    sim::ReceiverConfig receiver;
    receiver.warm = false;
    Rig rig(ReceiverOptions(receiver));
    rig.Receiver().SetFaults(*sim::FaultPlan::Parse("reject-image").plan);
    rig.Plug();

    EXPECT_EQ(rig.Device(), nullptr);
    const auto traffic = DriverRecords(rig.Traffic());
    const auto loads = std::count_if(traffic.begin(), traffic.end(), [](const auto& record) {
        return IsVendorRequest(record) && record.setup.bRequest == 0xA0;
    });
    const uint64_t rejected = rig.Receiver().State().images_rejected;
    EXPECT_EQ(rejected, static_cast<uint64_t>(platform::PnpManager::kMaxFailedStarts));
    EXPECT_EQ(loads, static_cast<long>(18 * rejected));
    EXPECT_EQ(Commands(traffic), Packets{});
}

TEST(DeviceRemove, PowersDownAReceiverThatIsStillThere) {
    Rig rig;
    rig.Plug();
    ASSERT_NE(rig.Device(), nullptr);
    rig.ClearTraffic();

    rig.CloseDevice();
    rig.Machine().Pnp().RemoveAll();

    EXPECT_EQ(Commands(DriverRecords(rig.Traffic())), (Packets{{0x07, 0x00, 0x00}}));
    EXPECT_FALSE(rig.Receiver().Bridge().powered);
}

TEST(DeviceRemove, SendsNothingAfterSurpriseRemoval) {
    Rig rig;
    rig.Plug();
    ASSERT_NE(rig.Device(), nullptr);
    rig.ClearTraffic();

    rig.Unplug();

    EXPECT_EQ(DriverRecords(rig.Traffic()).size(), 0u);
    EXPECT_EQ(EventKinds(rig.Machine()).back(), Kind::Removed);
}

TEST(DriverEntry, RefusesAMissingDriverObject) {
    EXPECT_EQ(DriverEntry(nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace vesk::test
