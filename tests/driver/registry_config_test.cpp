// The registry configuration Start reads: the region code, the count and the frequency map, with
// missing, wrongly typed and too many values, and a second start after the registry changed.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/device_context.h"
#include "platform/machine.h"
#include "platform/registry/registry.h"
#include "tests/support/registry_names.h"
#include "tests/support/rig.h"

namespace vesk::test {
namespace {

// Spells the index in decimal, the form the value names under MAP_KEY take: 12 becomes u"12".
// Widening char by char is enough because std::to_string yields only ASCII digits here.
std::u16string Index(uint32_t index) {
    std::u16string text;
    for (char c : std::to_string(index)) text.push_back(static_cast<char16_t>(c));
    return text;
}

// One registry value to write before the device is plugged in. The strings are owned, so a case
// can be stored and copied after the views it was built from are gone.
struct Setting {
    std::u16string key;
    std::u16string name;
    platform::RegistryValue value;
};

Setting Dword(std::u16string_view key, std::u16string_view name, uint32_t number) {
    return {std::u16string(key), std::u16string(name), platform::RegistryValue::Dword(number)};
}

// Map values "first" .. "last" holding 1000 + their index.
std::vector<Setting> MapValues(uint32_t first, uint32_t last) {
    std::vector<Setting> settings;
    // Both ends are included: MapValues(0, 9) gives ten settings, the last named "9" and holding
    // 1009. A `first` above `last` gives none.
    for (uint32_t i = first; i <= last; ++i) settings.push_back(Dword(MAP_KEY, Index(i), 1000 + i));
    return settings;
}

// One row of the table: `settings` goes into the registry, and the other fields after `name` are
// what a single start must leave in the device context or ask of the registry.
struct ConfigCase {
    const char* name;
    std::vector<Setting> settings;
    ULONG region;
    ULONG count;
    std::map<ULONG, ULONG> map;  // the map values that are not 0
    ULONG values_queried;        // map values the driver asked for
};

// Takes `a` by value so that it can be extended and handed back; the settings of `a` come before
// those of `b`.
std::vector<Setting> Join(std::vector<Setting> a, const std::vector<Setting>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<ConfigCase> Cases() {
    std::vector<ConfigCase> cases;
    // With no count in the registry the count is 0, so not one map value is queried.
    cases.push_back({"Nothing", {}, 0, 0, {}, 0});
    // Ten map values are written but the count is 7: entries 7 to 9 must stay 0 and must not even
    // be queried.
    cases.push_back({"SevenValues",
                     Join({Dword(PARAMETERS_KEY, REGION_VALUE, 2),
                           Dword(PARAMETERS_KEY, FREQUENCY_MAPPING_VALUE, 7)},
                          MapValues(0, 9)),
                     2,
                     7,
                     {{0, 1000}, {1, 1001}, {2, 1002}, {3, 1003}, {4, 1004}, {5, 1005}, {6, 1006}},
                     7});
    // A gap does not end the reading: value 1 is absent, yet value 2 is still asked for and
    // stored, which makes three queries.
    cases.push_back({"MissingValueOne",
                     {Dword(PARAMETERS_KEY, FREQUENCY_MAPPING_VALUE, 3),
                      Dword(MAP_KEY, u"0", 506000), Dword(MAP_KEY, u"2", 8)},
                     0,
                     3,
                     {{0, 506000}, {2, 8}},
                     3});
    // A value of another type counts as missing, even a string of digits or a Qword that would
    // fit. The region and entries 1 and 2 stay 0, while all three map values are still queried.
    cases.push_back({"WrongTypes",
                     {{std::u16string(PARAMETERS_KEY), std::u16string(REGION_VALUE),
                       platform::RegistryValue::String(u"1")},
                      Dword(PARAMETERS_KEY, FREQUENCY_MAPPING_VALUE, 3),
                      Dword(MAP_KEY, u"0", 474000),
                      {std::u16string(MAP_KEY), u"1", platform::RegistryValue::String(u"482000")},
                      {std::u16string(MAP_KEY), u"2", platform::RegistryValue::Qword(8)}},
                     0,
                     3,
                     {{0, 474000}},
                     3});
    std::map<ULONG, ULONG> full;
    for (ULONG i = 0; i < 300; ++i) full[i] = 1000 + i;
    // The count of 100000 is cut to 300, and the stored count is the cut one. Of the 311 values
    // written, 300 to 310 are never asked for. The literals here have to follow MAP_VALUE_CAPACITY
    // if it changes.
    cases.push_back(
        {"AboveCapacity",
         Join({Dword(PARAMETERS_KEY, FREQUENCY_MAPPING_VALUE, 100000)}, MapValues(0, 310)), 0, 300,
         full, 300});
    return cases;
}

class RegistryConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(RegistryConfig, StartReadsWhatIsThere) {
    const ConfigCase& c = GetParam();
    Rig rig;
    platform::Registry& registry = rig.Machine().GetRegistry();
    // The settings must be in place before Plug, since the start it triggers is what reads them.
    for (const Setting& setting : c.settings) {
        ASSERT_EQ(registry.WriteValue(setting.key, setting.name, setting.value), STATUS_SUCCESS);
    }
    ULONG queried = 0;
    // Counts only value queries on a key whose last component is Map, so the reads of the region
    // and the count stay out of the total.
    registry.SetObserver([&](const platform::RegistryEvent& event) {
        if (event.operation == platform::RegistryEvent::Operation::QueryValue &&
            event.key_path.ends_with(u"\\Map")) {
            ++queried;
        }
    });
    rig.Plug();
    ASSERT_NE(rig.Device(), nullptr);

    const DeviceContext* context = GetDeviceContext(rig.Device());
    EXPECT_EQ(context->Region, c.region);
    EXPECT_EQ(context->FrequencyMapCount, c.count);
    // Walks the whole array, not just the first `count` entries, so a value stored past the count
    // shows. In SevenValues entry 7 must be 0 although the registry holds 1007.
    for (ULONG i = 0; i < MAP_VALUE_CAPACITY; ++i) {
        const auto expected = c.map.find(i);
        EXPECT_EQ(context->FrequencyMap[i], expected == c.map.end() ? 0u : expected->second)
            << "value " << i;
    }
    EXPECT_EQ(queried, c.values_queried);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistryConfig, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) {
                             // The case name becomes the test's suffix, so it must be unique and
                             // made of letters, digits or underscores, as GoogleTest requires.
                             return info.param.name;
                         });

// A later start reads the registry as it is then, and the map of the earlier start does not
// shine through where values went missing.
TEST(RegistryConfigRestart, SecondStartReadsTheNewValues) {
    Rig rig;
    // The front end stays powered between the starts: the later ones find no demodulator at the
    // power-on address.
    rig.ExpectRefusals();
    platform::Registry& registry = rig.Machine().GetRegistry();
    registry.WriteValue(PARAMETERS_KEY, REGION_VALUE, platform::RegistryValue::Dword(1));
    registry.WriteValue(PARAMETERS_KEY, FREQUENCY_MAPPING_VALUE, platform::RegistryValue::Dword(6));
    for (const Setting& setting : MapValues(0, 5)) {
        registry.WriteValue(setting.key, setting.name, setting.value);
    }
    rig.Plug();
    ASSERT_NE(rig.Device(), nullptr);
    // Proves the first start filled the map; without it the zeros checked later could pass on a
    // map that was never loaded.
    ASSERT_EQ(GetDeviceContext(rig.Device())->FrequencyMap[5], 1005u);

    registry.WriteValue(PARAMETERS_KEY, REGION_VALUE, platform::RegistryValue::Dword(2));
    registry.WriteValue(PARAMETERS_KEY, FREQUENCY_MAPPING_VALUE, platform::RegistryValue::Dword(6));
    // The count stays 6, so entry 4 is still within the range read. It held 1004 after the first
    // start and must now be 0.
    registry.RemoveValue(MAP_KEY, u"4");
    registry.WriteValue(MAP_KEY, u"5", platform::RegistryValue::Dword(2005));
    // Starts the same device object again without replugging, so its context still carries the
    // earlier values when the registry is read.
    ASSERT_EQ(DeviceStart(rig.Device(), nullptr, nullptr, nullptr), STATUS_SUCCESS);

    const DeviceContext* context = GetDeviceContext(rig.Device());
    EXPECT_EQ(context->Region, 2u);
    EXPECT_EQ(context->FrequencyMap[3], 1003u);
    EXPECT_EQ(context->FrequencyMap[4], 0u);
    EXPECT_EQ(context->FrequencyMap[5], 2005u);

    // Now the region and the count are missing too: both must fall back to 0, and the entries
    // loaded before must be gone.
    registry.RemoveKey(PARAMETERS_KEY);
    ASSERT_EQ(DeviceStart(rig.Device(), nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(context->Region, 0u);
    EXPECT_EQ(context->FrequencyMapCount, 0u);
    for (ULONG value : context->FrequencyMap) EXPECT_EQ(value, 0u);
}

}  // namespace
}  // namespace vesk::test
