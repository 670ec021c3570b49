// Views of the USB traffic recorder for the driver's tests: what the driver itself sent (not the
// hub's enumeration), the bridge commands on the command pipe, the replies read back.
//
// Usage:
//
//     auto traffic = vesk::test::DriverRecords(rig.Traffic());
//     EXPECT_EQ(vesk::test::Commands(traffic), (vesk::test::Packets{{0x07, 0x00, 0x01}}));
#pragma once

#include <cstdint>
#include <vector>

#include "platform/usb/traffic.h"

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

inline bool IsVendorRequest(const platform::UrbRecord& record) {
    return record.kind == platform::UrbRecord::Kind::Control &&
           record.function == URB_FUNCTION_VENDOR_DEVICE;
}

}  // namespace vesk::test
