// The published identity: what Start writes under the receiver-component interface key for the
// serial numbers a receiver may carry, and that it writes nothing when it cannot build or place it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/registry/registry.h"
#include "tests/support/registry_names.h"
#include "tests/support/rig.h"

namespace vesk::test {
namespace {

struct Written {
    std::u16string key;
    platform::RegistryValue value;
};

// Every value of the identity's name anywhere in the registry.
std::vector<Written> IdentityValues(platform::Machine& machine) {
    std::vector<Written> found;
    for (const platform::KeySnapshot& key : machine.GetRegistry().Snapshot()) {
        for (const platform::NamedValue& value : key.values) {
            if (value.name == IDENTITY_VALUE) found.push_back({key.path, value.value});
        }
    }
    return found;
}

bool EndsWith(const std::u16string& text, std::u16string_view tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct IdentityCase {
    const char* name;
    std::string serial;
    const char* faults;
    bool register_interface;
    std::optional<std::u16string> expected;  // nothing: no value is written
};

class Capabilities : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(Capabilities, WritesTheIdentityWhereItCan) {
    const IdentityCase& c = GetParam();
    RigOptions options;
    options.receiver.vendor_id = 0x1234;
    options.receiver.product_id = 0x5678;
    options.receiver.serial = c.serial;
    options.register_interface = c.register_interface;
    Rig rig(options);
    if (*c.faults != '\0') rig.Receiver().SetFaults(*sim::FaultPlan::Parse(c.faults).plan);
    rig.Plug();
    ASSERT_NE(rig.Device(), nullptr);  // the identity never decides the start

    const auto values = IdentityValues(rig.Machine());
    if (!c.expected) {
        EXPECT_TRUE(values.empty());
        return;
    }
    ASSERT_EQ(values.size(), 1u);
    EXPECT_TRUE(EndsWith(values[0].key, u"\\Capabilities"));
    EXPECT_EQ(values[0].value.type, REG_SZ);
    EXPECT_EQ(values[0].value.AsString(), c.expected);
    // 38 characters and the terminating zero, in UTF-16.
    EXPECT_EQ(values[0].value.data.size(), 78u);
}

INSTANTIATE_TEST_SUITE_P(
    Serials, Capabilities,
    ::testing::Values(
        // Only the first twelve characters count.
        IdentityCase{"Long", "0123456789ABCDEF", "", true,
                     u"{12345678-3031-3233-3435-363738394142}"},
        // Characters past the end count as 0.
        IdentityCase{"Short", "A1B2", "", true, u"{12345678-4131-4232-0000-000000000000}"},
        // Half a code unit at the end is no character.
        IdentityCase{"OddLength", "A1B2", "serial-odd", true,
                     u"{12345678-4131-4200-0000-000000000000}"},
        IdentityCase{"EmptyString", "A1B2", "serial-short", true,
                     u"{12345678-0000-0000-0000-000000000000}"},
        // Only the low byte of a code unit is kept.
        IdentityCase{"BeyondLatin", "\xC4\x80Z", "", true,
                     u"{12345678-005A-0000-0000-000000000000}"},
        IdentityCase{"NoSerial", "", "", true, std::nullopt},
        IdentityCase{"NoLanguages", "A1B2", "no-languages", true, std::nullopt},
        // Half a language id is none: no serial number is asked for.
        IdentityCase{"ThreeByteLanguageList", "A1B2", "languages-odd", true, std::nullopt},
        IdentityCase{"NoInterface", "A1B2", "", false, std::nullopt}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return info.param.name; });

// The value is rewritten at every start, also when it is there already.
TEST(CapabilitiesRewrite, EveryStartWritesTheValueAgain) {
    RigOptions options;
    options.receiver.vendor_id = 0x1234;
    options.receiver.product_id = 0x5678;
    options.receiver.serial = "A1B2";
    Rig rig(options);
    int writes = 0;
    rig.Machine().GetRegistry().SetObserver([&](const platform::RegistryEvent& event) {
        if (event.operation == platform::RegistryEvent::Operation::SetValue &&
            event.value_name == IDENTITY_VALUE) {
            ++writes;
        }
    });
    rig.Plug();
    rig.Unplug();
    rig.Plug();
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(IdentityValues(rig.Machine()).size(), 1u);
}

}  // namespace
}  // namespace vesk::test
