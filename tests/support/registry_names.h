// The registry names the tests share, as the outside world sees them (an installer, a user with
// regedit, the application reading the identity): where the driver reads its configuration, the
// value it publishes a receiver's identity under, and the interface category that holds it.
//
// Usage:
//
//     registry.WriteValue(vesk::test::PARAMETERS_KEY, vesk::test::REGION_VALUE, Dword(2));
//     registry.WriteValue(vesk::test::MAP_KEY, u"0", Dword(506000));
#pragma once

#include <string_view>

#include "ntdef.h"

namespace vesk::test {

// The driver's parameters: "Region", "FrequencyMapping", and the map below them, values "0", "1",
// ... taken in triples.
inline constexpr std::u16string_view PARAMETERS_KEY =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Quorvanta\\Vesk\\Parameters";
inline constexpr std::u16string_view MAP_KEY =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Quorvanta\\Vesk\\Parameters\\Map";
inline constexpr std::u16string_view REGION_VALUE = u"Region";
inline constexpr std::u16string_view FREQUENCY_MAPPING_VALUE = u"FrequencyMapping";

// The receiver's identity, under "Capabilities" of its receiver-component interface key.
inline constexpr std::u16string_view IDENTITY_VALUE = u"{2d7e9965-d630-4b0c-a98e-66dc47b6399a}";

// KSCATEGORY_BDA_RECEIVER_COMPONENT
inline constexpr GUID RECEIVER_COMPONENT_CATEGORY = {
    0xFD0A5AF4, 0xB41D, 0x11D2, {0x9C, 0x95, 0x00, 0xC0, 0x4F, 0x79, 0x71, 0xE0}};

}  // namespace vesk::test
