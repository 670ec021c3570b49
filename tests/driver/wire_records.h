// Helpers of the driver's tests around the rig: views of the USB traffic recorder (what the driver
// itself sent, not the hub's enumeration; the bridge commands; the replies read back), the
// machine's virtual time, a fault aimed at the next bridge command, and a fixture holding a started
// warm receiver.
//
// Usage:
//
//     class MyTest : public vesk::test::StartedReceiverTest {};
//     TEST_F(MyTest, Something) { ... Device() ... Traffic() ... }
//     vesk::test::FaultNextCommand(rig.Receiver(), "no-reply");
//     const uint64_t start = vesk::test::VirtualNowNs();
//     ... the driver talks to the receiver ...
//     auto traffic = vesk::test::DriverRecords(rig.Traffic());
//     EXPECT_EQ(vesk::test::Refused(rig.Receiver()), std::vector<std::string>{...});
//     EXPECT_EQ(vesk::test::Commands(traffic), (vesk::test::Packets{{0x07, 0x00, 0x01}}));
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/device_context.h"
#include "ntddk.h"
#include "platform/usb/traffic.h"
#include "sim/usb/receiver.h"
#include "tests/support/rig.h"

namespace vesk::test {

using Bytes = std::vector<uint8_t>;
using Packets = std::vector<Bytes>;

constexpr uint8_t COMMAND_ENDPOINT = 0x01;
constexpr uint8_t REPLY_ENDPOINT = 0x81;

inline std::vector<platform::UrbRecord> DriverRecords(
    const std::vector<platform::UrbRecord>& traffic) {
    std::vector<platform::UrbRecord> records;
    for (const platform::UrbRecord& record : traffic) {
        if (!record.by_bus) records.push_back(record);
    }
    return records;
}

inline bool IsBulk(const platform::UrbRecord& record, uint8_t endpoint) {
    return record.kind == platform::UrbRecord::Kind::Bulk && record.endpoint == endpoint;
}

// The packets sent on the command pipe, in order.
inline Packets Commands(const std::vector<platform::UrbRecord>& records) {
    Packets packets;
    for (const platform::UrbRecord& record : records) {
        if (IsBulk(record, COMMAND_ENDPOINT)) packets.push_back(record.data);
    }
    return packets;
}

// The reads of the reply pipe, in order.
inline std::vector<platform::UrbRecord> ReplyReads(
    const std::vector<platform::UrbRecord>& records) {
    std::vector<platform::UrbRecord> reads;
    for (const platform::UrbRecord& record : records) {
        if (IsBulk(record, REPLY_ENDPOINT)) reads.push_back(record);
    }
    return reads;
}

// A reset of the pipe of `endpoint` (URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL): on the wire,
// CLEAR_FEATURE(ENDPOINT_HALT) of that endpoint.
inline bool IsPipeReset(const platform::UrbRecord& record, uint8_t endpoint) {
    return record.kind == platform::UrbRecord::Kind::Control &&
           record.function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL &&
           record.setup.bmRequestType == 0x02 && record.setup.bRequest == 0x01 &&
           record.setup.wValue == 0 && record.setup.wIndex == endpoint && record.setup.wLength == 0;
}

inline bool IsVendorRequest(const platform::UrbRecord& record) {
    return record.kind == platform::UrbRecord::Kind::Control &&
           record.function == URB_FUNCTION_VENDOR_DEVICE;
}

constexpr uint64_t SECOND_NS = 1'000'000'000;

// The machine's clock, as the driver sees it.
inline uint64_t VirtualNowNs() {
    return KeQueryInterruptTime() * 100;
}

// What the receiver refused, in order: the `what` of each refusal.
inline std::vector<std::string> Refused(const sim::Receiver& receiver) {
    std::vector<std::string> what;
    for (const sim::Refusal& refusal : receiver.Refusals()) what.push_back(refusal.what);
    return what;
}

// The bridge's control commands (opcode 07) among `packets`: what a start asks of the bridge
// itself, apart from the chips behind it.
inline Packets ControlCommands(const Packets& packets) {
    Packets control;
    for (const Bytes& packet : packets) {
        if (!packet.empty() && packet[0] == 0x07) control.push_back(packet);
    }
    return control;
}

// Arms a fault of `kind` ("no-reply", "error", "vanish", ...) for the next bridge command only,
// or for the one `offset` commands from now.
inline void FaultNextCommand(sim::Receiver& receiver, const char* kind, uint64_t offset = 1) {
    const uint64_t next = receiver.Bridge().commands + offset;
    receiver.SetFaults(*sim::FaultPlan::Parse(std::string(kind) + "@" + std::to_string(next)).plan);
}

// A started warm receiver with an empty traffic record.
class StartedReceiverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rig_.Plug();
        ASSERT_NE(rig_.Device(), nullptr);
        rig_.ClearTraffic();
    }

    PKSDEVICE Device() { return rig_.Device(); }
    DeviceContext* Context() { return GetDeviceContext(rig_.Device()); }
    // What the driver sent since SetUp (or the last ClearTraffic).
    std::vector<platform::UrbRecord> Traffic() { return DriverRecords(rig_.Traffic()); }

    Rig rig_;
};

}  // namespace vesk::test
