// The registry configuration read at every Start: the region code and the frequency map.
//
// Below the services root:
//   Quorvanta\Vesk\Parameters      "Region" (REG_DWORD), "FrequencyMapping" (REG_DWORD: values)
//   Quorvanta\Vesk\Parameters\Map  "0", "1", ... (REG_DWORD each)
#include "device/device.h"
#include "device/device_context.h"

namespace {

constexpr WCHAR PARAMETERS_KEY[] = u"Quorvanta\\Vesk\\Parameters";
constexpr WCHAR MAP_KEY[] = u"Quorvanta\\Vesk\\Parameters\\Map";

// Room for the decimal name of any map index (15 characters and the terminator: 30 bytes).
constexpr ULONG VALUE_NAME_CHARACTERS = 15;

// One REG_DWORD value, or 0 when the key or the value is missing or the value has another type.
// The type check keeps a string or binary value from being written over the 4-byte variable.
ULONG QueryDword(PCWSTR key, PCWSTR name) {
    ULONG value = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = nullptr;
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].Name = const_cast<PWSTR>(name);
    table[0].EntryContext = &value;
    table[0].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
    table[0].DefaultData = &value;  // a missing value leaves the preset 0
    table[0].DefaultLength = sizeof(value);
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, key, table, nullptr, nullptr);
    return NT_SUCCESS(status) ? value : 0;
}

// `number` in decimal, no leading zeros, terminated.
void FormatDecimal(ULONG number, WCHAR (&text)[VALUE_NAME_CHARACTERS + 1]) {
    WCHAR digits[VALUE_NAME_CHARACTERS];
    ULONG count = 0;
    do {
        digits[count++] = static_cast<WCHAR>(u'0' + number % 10);
        number /= 10;
    } while (number != 0 && count < VALUE_NAME_CHARACTERS);
    for (ULONG i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
    text[count] = 0;
}

}  // namespace

void ReadRegistryConfiguration(PKSDEVICE device) {
    DeviceContext* context = GetDeviceContext(device);
    context->Region = QueryDword(PARAMETERS_KEY, u"Region");
    // The count is in single values; the map has room for MAP_VALUE_CAPACITY of them, and the
    // frequency properties search FrequencyMapCount / 3 triples, so the count itself is clamped.
    ULONG count = QueryDword(PARAMETERS_KEY, u"FrequencyMapping");
    if (count > MAP_VALUE_CAPACITY) count = MAP_VALUE_CAPACITY;
    context->FrequencyMapCount = count;

    for (ULONG index = 0; index < count; ++index) {
        WCHAR name[VALUE_NAME_CHARACTERS + 1];
        FormatDecimal(index, name);
        context->FrequencyMap[index] = QueryDword(MAP_KEY, name);
    }
}
