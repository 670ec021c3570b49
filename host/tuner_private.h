// The receiver's private property set as the maker's application sees it: the set, its ids and the
// data records, little-endian with fixed sizes. They are an external interface of the driver, so
// the host keeps its own copy and checks every size and offset here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/graph.h"
#include "ntdef.h"

namespace vesk::host {

// {C65C4F2A-CE18-4E4B-9E81-2CFEBFE12F65}, a property set of the filter itself (not of a node).
constexpr GUID KSPROPSETID_TunerPrivate = {
    0xC65C4F2A, 0xCE18, 0x4E4B, {0x9E, 0x81, 0x2C, 0xFE, 0xBF, 0xE1, 0x2F, 0x65}};

enum TunerPrivateId : ULONG {
    KSPROPERTY_TUNERPRIVATE_BRIDGE_STATUS = 0,   // get: TunerBridgeStatus
    KSPROPERTY_TUNERPRIVATE_DEVICE_STATUS = 1,   // get: TunerDeviceStatus
    KSPROPERTY_TUNERPRIVATE_DEMOD_REGISTER = 2,  // get (the record follows the header too) and set
    KSPROPERTY_TUNERPRIVATE_PID_LIST = 3,        // set: TunerPidList
    KSPROPERTY_TUNERPRIVATE_LAST_CHANNEL = 4,    // get: TunerChannelSettings
    KSPROPERTY_TUNERPRIVATE_REGION_MAPPING = 5,  // set: one u32, taken from after the header
    KSPROPERTY_TUNERPRIVATE_EEPROM_BYTE = 6,     // get (the record follows the header too) and set
};

#pragma pack(push, 1)

// Id 0: the bridge's five status bytes at offset 24.
struct TunerBridgeStatus {
    uint8_t reserved[24];
    uint8_t status[5];
    uint8_t spare[3];
};
static_assert(sizeof(TunerBridgeStatus) == 32 && offsetof(TunerBridgeStatus, status) == 24);

// Id 1: the demodulator's 38-byte status block at offset 24, then two flags of the receiver.
struct TunerDeviceStatus {
    uint8_t reserved[24];
    uint8_t demodulator[38];
    uint8_t high_speed;          // the link runs at 480 Mbit/s
    uint8_t pid_filter_enabled;  // the hardware PID filter is to be switched on at the next run
};
static_assert(sizeof(TunerDeviceStatus) == 64 && offsetof(TunerDeviceStatus, high_speed) == 62 &&
              offsetof(TunerDeviceStatus, pid_filter_enabled) == 63);

// Id 2: one register of the first demodulator.
struct TunerDemodRegister {
    uint32_t reg;  // register address in the low 16 bits
    uint16_t value;
    uint16_t spare;
};
static_assert(sizeof(TunerDemodRegister) == 8 && offsetof(TunerDemodRegister, value) == 4);

// Id 3: the hardware PID list; Count -1 switches the PID filter on, -2 off.
struct TunerPidList {
    int32_t count;
    uint32_t pids[32];
};
static_assert(sizeof(TunerPidList) == 132 && offsetof(TunerPidList, pids) == 4);

// Id 4: the settings of the last completed tune; -1 in a parameter field is "automatic", that is,
// not detected.
struct TunerChannelSettings {
    uint32_t frequency_khz;
    uint16_t bandwidth_mhz;
    int16_t hp_code_rate;       // 3-bit code-rate code
    int16_t lp_code_rate;       // 3-bit code-rate code, hierarchical low-priority stream
    int16_t fft_mode;           // 0 = 2K, 1 = 8K
    int16_t guard;              // 0 = 1/32, 1 = 1/16, 2 = 1/8, 3 = 1/4
    int16_t register15_select;  // 0 or 1
    int16_t constellation;      // 0 = QPSK, 1 = 16-QAM, 2 = 64-QAM
    int16_t hierarchical;       // 1 = hierarchical transmission
    int16_t priority;           // the stream priority asked for; never detected
    int16_t hierarchy_info;     // 3-bit hierarchy code
};
static_assert(sizeof(TunerChannelSettings) == 24);
static_assert(offsetof(TunerChannelSettings, bandwidth_mhz) == 4 &&
              offsetof(TunerChannelSettings, hp_code_rate) == 6 &&
              offsetof(TunerChannelSettings, lp_code_rate) == 8 &&
              offsetof(TunerChannelSettings, fft_mode) == 10 &&
              offsetof(TunerChannelSettings, guard) == 12 &&
              offsetof(TunerChannelSettings, register15_select) == 14 &&
              offsetof(TunerChannelSettings, constellation) == 16 &&
              offsetof(TunerChannelSettings, hierarchical) == 18 &&
              offsetof(TunerChannelSettings, priority) == 20 &&
              offsetof(TunerChannelSettings, hierarchy_info) == 22);

// Id 6: one byte of the receiver's EEPROM.
struct TunerEepromByte {
    uint32_t address;  // byte address in the low 16 bits
    uint8_t value;
    uint8_t spare[3];
};
static_assert(sizeof(TunerEepromByte) == 8 && offsetof(TunerEepromByte, value) == 4);

#pragma pack(pop)

// Requests of the private set carry the record after the header as well as in the data: the get
// of ids 2 and 6 takes its input from there, the set of id 5 its value, and every item of the set
// wants a request at least as long as its data.
template <typename T>
NTSTATUS GetPrivate(const Graph& graph, TunerPrivateId id, T* record) {
    const T input = *record;
    return graph.Get(KSPROPSETID_TunerPrivate, id, std::nullopt, record, AsTail(input));
}
template <typename T>
NTSTATUS SetPrivate(const Graph& graph, TunerPrivateId id, const T& record) {
    return graph.Set(KSPROPSETID_TunerPrivate, id, std::nullopt, record, AsTail(record));
}

}  // namespace vesk::host
