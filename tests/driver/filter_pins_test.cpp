// The pins as far as the filter makes them: the output pin registers with its receiver while it
// exists, the antenna pin does nothing of its own, and both intersect to the caller's range. Also the
// handlers' answer to a request that reaches no receiver.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "filter/pin.h"
#include "tests/driver/stream_fixture.h"

namespace vesk::test {
namespace {

class FilterPinsTest : public FilterTest {
  protected:
    template <typename Range>
    NTSTATUS CreatePin(ULONG pin_id, const Range& range, platform::UserFile* pin) {
        return vesk::test::CreatePin(filter_, pin_id, range, pin);
    }
};

TEST_F(FilterPinsTest, TheOutputPinIsTheReceiversWhileItExists) {
    platform::UserFile antenna;
    ASSERT_EQ(CreatePin(0, AntennaRange, &antenna), STATUS_SUCCESS);
    EXPECT_EQ(Context()->OutputPin, nullptr);

    // The stream's state is the antenna pin's: the output pin leaves it alone.
    Context()->StreamState = KSSTATE_PAUSE;
    platform::UserFile output;
    ASSERT_EQ(CreatePin(1, TransportRange, &output), STATUS_SUCCESS);
    EXPECT_NE(Context()->OutputPin, nullptr);
    EXPECT_EQ(Context()->StreamState, KSSTATE_PAUSE);

    output.Close();
    EXPECT_EQ(Context()->OutputPin, nullptr);
    antenna.Close();
}

// One graph at a time owns the receiver: a second filter is refused while the first is open, and
// leaves the first's tuning state (its PID map, its region switch) alone; once the first is closed
// the next one opens.
TEST_F(FilterPinsTest, ASecondFilterIsRefusedWhileTheFirstIsOpen) {
    ASSERT_EQ(Set(KSPROPSETID_BdaPIDFilter, KSPROPERTY_BDA_PIDFILTER_MAP_PIDS, PID_FILTER_NODE,
                  PidMap({0x100}))
                  .status,
              STATUS_SUCCESS);
    Context()->RegionMappingEnabled = 0;
    const LONG mapped = Context()->PidCount;
    platform::UserFile second;
    EXPECT_EQ(OpenFilter(rig_, &second), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Context()->PidCount, mapped);
    EXPECT_EQ(Context()->RegionMappingEnabled, 0u);
    EXPECT_NE(Context()->Filter, nullptr);

    filter_.Close();
    EXPECT_EQ(Context()->Filter, nullptr);
    EXPECT_EQ(OpenFilter(rig_, &second), STATUS_SUCCESS);
    EXPECT_EQ(Context()->PidCount, 0);
}

TEST_F(FilterPinsTest, BothPinsIntersectToTheCallersRange) {
    struct {
        const char* name;
        decltype(&AntennaIntersect) intersect;
        ULONG size;
    } const pins[] = {
        {"antenna", AntennaIntersect, 64},
        {"transport", TransportIntersect, 88},
    };
    for (const auto& pin : pins) {
        SCOPED_TRACE(pin.name);
        // A caller's range with every byte set and more bytes than the pin's: the answer is the
        // first bytes of the caller's range.
        Bytes caller(pin.size + 4, 0xFF);
        KSDATARANGE header;
        std::memcpy(&header, caller.data(), sizeof(header));
        header.FormatSize = pin.size;
        std::memcpy(caller.data(), &header, sizeof(header));
        auto* caller_range = reinterpret_cast<PKSDATARANGE>(caller.data());

        ULONG size = 0;
        EXPECT_EQ(
            pin.intersect(nullptr, nullptr, nullptr, caller_range, nullptr, 0, nullptr, &size),
            STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(size, pin.size);

        Bytes out(pin.size + 8, 0xCC);
        size = 0;
        EXPECT_EQ(pin.intersect(nullptr, nullptr, nullptr, caller_range, nullptr, pin.size - 1,
                                out.data(), &size),
                  STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(out, Bytes(pin.size + 8, 0xCC));

        ASSERT_EQ(pin.intersect(nullptr, nullptr, nullptr, caller_range, nullptr, ULONG(out.size()),
                                out.data(), &size),
                  STATUS_SUCCESS);
        EXPECT_EQ(size, pin.size);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + pin.size),
                  Bytes(caller.begin(), caller.begin() + pin.size));
        EXPECT_EQ(Bytes(out.begin() + pin.size, out.end()), Bytes(8, 0xCC));

        // A caller's range shorter than the pin's matches nothing.
        header.FormatSize = pin.size - 1;
        std::memcpy(caller.data(), &header, sizeof(header));
        EXPECT_EQ(pin.intersect(nullptr, nullptr, nullptr, caller_range, nullptr, ULONG(out.size()),
                                out.data(), &size),
                  STATUS_NO_MATCH);
    }
}

// A request whose IRP reaches neither a filter nor a pin of a receiver: every handler refuses it
// and touches nothing.
TEST_F(FilterPinsTest, AHandlerWithoutAReceiverRefusesTheRequest) {
    const PFNKSHANDLER handlers[] = {
        MapPids,         UnmapPids,        ListPids,         GetBridgeStatus,
        GetDeviceStatus, GetDemodRegister, SetDemodRegister, SetPidList,
        GetLastChannel,  SetRegionMapping, GetEepromByte,    SetEepromByte,
    };
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(irp, nullptr);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->FileObject = nullptr;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_PROPERTY;
    stack->Parameters.DeviceIoControl.InputBufferLength = 64;
    stack->Parameters.DeviceIoControl.OutputBufferLength = 256;
    Bytes request(64, 0);
    Bytes data(256, 0);
    const std::vector<ULONG> table = PidTable();
    for (PFNKSHANDLER handler : handlers) {
        EXPECT_EQ(handler(irp, reinterpret_cast<PKSIDENTIFIER>(request.data()), data.data()),
                  STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(irp->IoStatus.Information, 0u);
    }
    IoFreeIrp(irp);
    EXPECT_EQ(data, Bytes(256, 0));
    EXPECT_EQ(PidTable(), table);
    EXPECT_EQ(Wire(), AccessList{});
}

}  // namespace
}  // namespace vesk::test
