// Device interfaces: where registration puts them in the registry, how they are listed and
// enabled, and the I/O manager's calls on a device that the bus really enumerated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "ntddk.h"
#include "ntstrsafe.h"
#include "platform/kernel/pool.h"
#include "platform/machine.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/registry/device_interfaces.h"
#include "platform/registry/registry_file.h"
#include "platform/registry/unicode_text.h"
#include "wire/usb_wire.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// KSCATEGORY_BDA_RECEIVER_COMPONENT
constexpr GUID kReceiverComponent = {
    0xFD0A5AF4, 0xB41D, 0x11D2, {0x9C, 0x95, 0x00, 0xC0, 0x4F, 0x79, 0x71, 0xE0}};
// A second class for the same device, to show that lists are filtered by class. Its text form also
// serves as a value name in the last test.
constexpr GUID kOtherClass = {
    0x2d7e9965, 0xd630, 0x4b0c, {0xa9, 0x8e, 0x66, 0xdc, 0x47, 0xb6, 0x39, 0x9a}};
// Must agree with what EnumerableDevice reports below, since the I/O tests expect the bus to
// derive this same instance from its descriptors.
constexpr std::u16string_view kInstance = u"USB\\VID_1234&PID_5678\\0123456789AB";
constexpr std::u16string_view kLink =
    u"\\??\\USB#VID_1234&PID_5678#0123456789AB#{fd0a5af4-b41d-11d2-9c95-00c04f7971e0}";
constexpr std::u16string_view kClassKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses"
    u"\\{fd0a5af4-b41d-11d2-9c95-00c04f7971e0}";
constexpr std::u16string_view kInterfaceKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses"
    u"\\{fd0a5af4-b41d-11d2-9c95-00c04f7971e0}"
    u"\\##?#USB#VID_1234&PID_5678#0123456789AB#{fd0a5af4-b41d-11d2-9c95-00c04f7971e0}";

// Returns the paths relative to the prefix, in snapshot order, and marks the volatile ones.
std::vector<std::string> KeysBelow(const Registry& registry, std::u16string_view prefix) {
    std::vector<std::string> keys;
    for (const KeySnapshot& key : registry.Snapshot()) {
        // The size test leaves out the key that is the prefix itself. The match is on text, not on
        // path parts, so a prefix ending in \# would also take in a sibling such as \#Tuner.
        if (key.path.size() > prefix.size() && key.path.starts_with(prefix)) {
            keys.push_back(ToUtf8(std::u16string_view(key.path).substr(prefix.size())) +
                           (key.is_volatile ? " (volatile)" : ""));
        }
    }
    return keys;
}

// Splits a list in which each string ends in a zero and an empty string ends the whole. The caller
// must pass a list that is closed this way, since nothing else stops the loop.
std::vector<std::u16string> MultiString(const WCHAR* list) {
    std::vector<std::u16string> strings;
    while (*list != 0) {
        strings.emplace_back(list);
        // The extra one steps over the string's own zero: after a at offset 0 the next string
        // starts at offset 2.
        list += strings.back().size() + 1;
    }
    return strings;
}

TEST(DeviceInterfaceTest, GuidsReadAndWriteInBraces) {
    EXPECT_EQ(GuidText(kReceiverComponent), u"{fd0a5af4-b41d-11d2-9c95-00c04f7971e0}");
    GUID guid{};
    // Upper case is accepted on reading, while writing gives lower case.
    ASSERT_TRUE(ParseGuid(u"{FD0A5AF4-B41D-11D2-9C95-00C04F7971E0}", &guid));
    EXPECT_EQ(guid, kReceiverComponent);
    ASSERT_TRUE(ParseGuid(GuidText(kOtherClass), &guid));
    EXPECT_EQ(guid, kOtherClass);
    // In turn: no braces, one digit too few, one too many, a wrong separator, a character that is
    // not hexadecimal, and no text at all.
    for (std::u16string_view bad :
         {u"fd0a5af4-b41d-11d2-9c95-00c04f7971e0", u"{fd0a5af4-b41d-11d2-9c95-00c04f7971e}",
          u"{fd0a5af4-b41d-11d2-9c95-00c04f7971e00}", u"{fd0a5af4+b41d-11d2-9c95-00c04f7971e0}",
          u"{fd0a5af4-b41d-11d2-9c95-00c04f7971eg}", u""}) {
        EXPECT_FALSE(ParseGuid(bad, &guid)) << ToUtf8(bad);
    }
}

// Below the class there is one key for each device interface, below that one for each reference
// string, named # plus the string, and each of those has a Device Parameters key.
TEST(DeviceInterfaceTest, RegistrationLaysOutTheKeysAsWindows) {
    Registry registry;
    std::u16string link;
    ASSERT_EQ(RegisterDeviceInterface(registry, kInstance, kReceiverComponent, u"", &link),
              STATUS_SUCCESS);
    EXPECT_EQ(link, kLink);
    std::u16string with_reference;
    ASSERT_EQ(
        RegisterDeviceInterface(registry, kInstance, kReceiverComponent, u"Tuner", &with_reference),
        STATUS_SUCCESS);
    // The reference string is added to the link after a backslash. The interface without one uses
    // the key named just #.
    EXPECT_EQ(with_reference, std::u16string(kLink) + u"\\Tuner");
    // Registering again changes nothing and gives the same link.
    std::u16string again;
    ASSERT_EQ(RegisterDeviceInterface(registry, kInstance, kReceiverComponent, u"", &again),
              STATUS_SUCCESS);
    EXPECT_EQ(again, kLink);

    EXPECT_THAT(KeysBelow(registry, kClassKey),
                ElementsAre("\\##?#USB#VID_1234&PID_5678#0123456789AB#"
                            "{fd0a5af4-b41d-11d2-9c95-00c04f7971e0}",
                            "\\##?#USB#VID_1234&PID_5678#0123456789AB#"
                            "{fd0a5af4-b41d-11d2-9c95-00c04f7971e0}\\#",
                            "\\##?#USB#VID_1234&PID_5678#0123456789AB#"
                            "{fd0a5af4-b41d-11d2-9c95-00c04f7971e0}\\#\\Device Parameters",
                            "\\##?#USB#VID_1234&PID_5678#0123456789AB#"
                            "{fd0a5af4-b41d-11d2-9c95-00c04f7971e0}\\#Tuner",
                            "\\##?#USB#VID_1234&PID_5678#0123456789AB#"
                            "{fd0a5af4-b41d-11d2-9c95-00c04f7971e0}\\#Tuner\\Device Parameters"));
    // The instance is stored with its backslashes, because the # form of the key name cannot be
    // turned back into it with certainty.
    EXPECT_THAT(registry.Values(kInterfaceKey),
                ElementsAre(NamedValue{u"DeviceInstance", RegistryValue::String(kInstance)}));
    EXPECT_THAT(
        registry.Values(std::u16string(kInterfaceKey) + u"\\#"),
        ElementsAre(NamedValue{u"SymbolicLink",
                               RegistryValue::String(u"\\\\?\\USB#VID_1234&PID_5678#0123456789AB#"
                                                     u"{fd0a5af4-b41d-11d2-9c95-00c04f7971e0}")}));

    // A backslash in the reference string would be read as a further level of the path, so it is
    // refused.
    EXPECT_EQ(RegisterDeviceInterface(registry, kInstance, kReceiverComponent, u"a\\b", &link),
              STATUS_INVALID_PARAMETER);
    // A missing device instance has a status of its own, different from the one for a malformed
    // reference string.
    EXPECT_EQ(RegisterDeviceInterface(registry, u"", kReceiverComponent, u"", &link),
              STATUS_INVALID_DEVICE_REQUEST);
}

// Registers three interfaces that differ in device or class, then switches one on and off and
// watches which lists it appears in.
TEST(DeviceInterfaceTest, StateLivesInAVolatileKeyAndFiltersTheList) {
    Registry registry;
    std::u16string mine;
    std::u16string other_device;
    std::u16string other_class;
    RegisterDeviceInterface(registry, kInstance, kReceiverComponent, u"", &mine);
    RegisterDeviceInterface(registry, u"USB\\VID_1234&PID_5678\\OTHER", kReceiverComponent, u"",
                            &other_device);
    RegisterDeviceInterface(registry, kInstance, kOtherClass, u"", &other_class);
    // A named variable is needed because the list function takes a pointer to the instance, where
    // null means any device.
    const std::u16string_view instance = kInstance;

    // The last argument asks for disabled interfaces as well. Registration alone does not enable
    // one, so without it the list is empty.
    EXPECT_THAT(DeviceInterfaceLinks(registry, kReceiverComponent, &instance, false), IsEmpty());
    EXPECT_THAT(DeviceInterfaceLinks(registry, kReceiverComponent, &instance, true),
                ElementsAre(kLink));
    EXPECT_THAT(DeviceInterfaceLinks(registry, kReceiverComponent, nullptr, true),
                ElementsAre(kLink, other_device));

    // An interface that was never enabled has no state to clear, and this gives the same status as
    // an unknown interface.
    EXPECT_EQ(SetDeviceInterfaceState(registry, mine, false), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(SetDeviceInterfaceState(registry, mine, true), STATUS_SUCCESS);
    // Enabling twice is reported but harmless: this status is informational, so NT_SUCCESS holds
    // for it.
    EXPECT_EQ(SetDeviceInterfaceState(registry, mine, true), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_TRUE(IsDeviceInterfaceEnabled(registry, mine));
    EXPECT_THAT(DeviceInterfaceLinks(registry, kReceiverComponent, nullptr, false),
                ElementsAre(kLink));
    // The enabled state is the value Linked in the key Control, below the key of the reference
    // string.
    EXPECT_EQ(registry.ReadValue(std::u16string(kInterfaceKey) + u"\\#\\Control", u"Linked"),
              RegistryValue::Dword(1));
    // Control is volatile and its neighbour is not, which is why a restart forgets the state but
    // keeps the parameters.
    EXPECT_THAT(KeysBelow(registry, std::u16string(kInterfaceKey) + u"\\#"),
                ElementsAre("\\Control (volatile)", "\\Device Parameters"));
    // The functions above must close whatever keys they open on the way.
    EXPECT_EQ(registry.OpenHandleCount(), 0u);

    // The state is not saved: after a restart from the file the interface is disabled again.
    Registry restarted;
    ASSERT_EQ(ImportRegistryText(restarted, ExportRegistryText(registry), "saved"), std::nullopt);
    EXPECT_FALSE(IsDeviceInterfaceEnabled(restarted, mine));
    // The registration itself was saved, so the interface is still listed when disabled ones are
    // included.
    EXPECT_THAT(DeviceInterfaceLinks(restarted, kReceiverComponent, &instance, true),
                ElementsAre(kLink));

    EXPECT_EQ(SetDeviceInterfaceState(registry, mine, false), STATUS_SUCCESS);
    EXPECT_FALSE(IsDeviceInterfaceEnabled(registry, mine));
    // A well-formed link to an interface that was never registered is not found, while the text
    // below without the leading prefix is an invalid parameter.
    EXPECT_EQ(SetDeviceInterfaceState(registry,
                                      u"\\??\\USB#NOT#THERE#{fd0a5af4-b41d-11d2-9c95-"
                                      u"00c04f7971e0}",
                                      true),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(SetDeviceInterfaceState(registry, u"USB#no#prefix", true), STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------
// The I/O manager's calls, on a device the bus enumerated

// Just enough of a USB device for the bus to enumerate it and name its instance by its serial.
class EnumerableDevice : public wire::Device {
  public:
    void Connect(wire::Port*) override {}
    wire::Speed LinkSpeed() const override { return wire::Speed::High; }
    void BusReset() override {}
    // Answers the requests that enumeration needs and stalls the rest, which is how a USB device
    // refuses a request.
    wire::ControlReply Control(const wire::SetupPacket& setup, std::span<const uint8_t>) override {
        constexpr uint8_t kSetAddress = 5;
        constexpr uint8_t kGetDescriptor = 6;
        // The address is accepted but not kept, since no answer of this device depends on it.
        if (setup.bRequest == kSetAddress) return {};
        if (setup.bRequest != kGetDescriptor) return {wire::Handshake::Stall, {}};
        std::vector<uint8_t> reply;
        // The high byte of wValue is the descriptor type and the low byte its index, so 0x0303
        // asks for string number 3.
        switch (setup.wValue) {
            case 0x0100:
                // The ids are stored low byte first: 0x34, 0x12 and 0x78, 0x56 give the VID_1234
                // and PID_5678 of kInstance. The 3 near the end is the index of the serial number
                // string, answered by the case 0x0303 below.
                reply = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 3, 1};
                break;
            case 0x0300:
                reply = {4, 3, 0x09, 0x04};
                break;
            case 0x0303:
                // The length is a placeholder until the text is in. Strings are UTF-16, so the
                // twelve characters take 24 bytes and the patched length is 26.
                reply = {2, 3};
                for (char c : std::string_view("0123456789AB"))
                    reply.insert(reply.end(), {uint8_t(c), 0});
                reply[0] = static_cast<uint8_t>(reply.size());
                break;
            default:
                return {wire::Handshake::Stall, {}};
        }
        // A host may ask for just the beginning of a descriptor, and a device must not return more
        // than was asked for. The length byte inside still tells the full size.
        if (reply.size() > setup.wLength) reply.resize(setup.wLength);
        return {wire::Handshake::Ack, reply};
    }
    // The tests do not transfer data, so both bulk directions refuse.
    wire::Handshake BulkOut(uint8_t, std::span<const uint8_t>) override {
        return wire::Handshake::Stall;
    }
    wire::InResult BulkIn(uint8_t, std::span<uint8_t>) override {
        return {wire::Handshake::Stall, 0, std::nullopt};
    }
};

// Plugs the device into a whole machine, so that the I/O calls get a device object that the bus
// created itself.
class IoInterfaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hook has to be in place before the device is plugged in, or the arrival would pass
        // without pdo_ being set.
        machine_.Pnp().SetArrivalHook([this](PDEVICE_OBJECT pdo) { pdo_ = pdo; });
        machine_.Pnp().Plug(device_);
        machine_.Pnp().Settle();
        // Stops the test here if enumeration failed, because the calls below need a real device
        // object.
        ASSERT_NE(pdo_, nullptr);
    }
    // Shutting down must have nothing to report, which is checked after each test of this fixture.
    void TearDown() override { EXPECT_THAT(machine_.ShutDown(), IsEmpty()); }

    // Registers through the kernel call, checks the shape of the returned string and frees it, so
    // callers receive an independent copy.
    std::u16string RegisterThroughIo(const GUID& guid) {
        UNICODE_STRING link{};
        EXPECT_EQ(IoRegisterDeviceInterface(pdo_, &guid, nullptr, &link), STATUS_SUCCESS);
        // Length counts bytes and leaves out the final zero, hence the division.
        std::u16string text(link.Buffer, link.Length / sizeof(WCHAR));
        EXPECT_EQ(link.MaximumLength, link.Length + sizeof(WCHAR));
        // Drivers often use the buffer as a plain C string, so the zero must be there although
        // Length does not count it.
        EXPECT_EQ(link.Buffer[link.Length / sizeof(WCHAR)], 0);
        // The call allocated the buffer and the caller owns it. The text was copied above, so
        // freeing it here is in order.
        RtlFreeUnicodeString(&link);
        return text;
    }

    // Copies the strings out before freeing the list, which belongs to the caller after a
    // successful call.
    std::vector<std::u16string> List(const GUID& guid, PDEVICE_OBJECT pdo, ULONG flags) {
        PZZWSTR list = nullptr;
        EXPECT_EQ(IoGetDeviceInterfaces(&guid, pdo, flags, &list), STATUS_SUCCESS);
        if (list == nullptr) return {};
        std::vector<std::u16string> links = MultiString(list);
        ExFreePool(list);
        return links;
    }

    Machine machine_;
    // Initialised from machine_, so it must stay declared after it; members are built in the order
    // of their declaration.
    Registry& registry_ = machine_.GetRegistry();
    EnumerableDevice device_;
    PDEVICE_OBJECT pdo_ = nullptr;
};

// Covers the filters by device, class and state first, and then what the calls leave behind when
// they fail.
TEST_F(IoInterfaceTest, RegistersAndListsByDeviceAndState) {
    EXPECT_EQ(RegisterThroughIo(kReceiverComponent), kLink);
    std::u16string other;
    // Registered directly in the registry for a device that is not plugged in, which shows that a
    // list without a device object is not limited to present devices.
    RegisterDeviceInterface(registry_, u"USB\\VID_1234&PID_5678\\OTHER", kReceiverComponent, u"",
                            &other);

    // No match is an empty list, not an error.
    EXPECT_THAT(List(kReceiverComponent, pdo_, 0), IsEmpty());
    EXPECT_THAT(List(kOtherClass, pdo_, DEVICE_INTERFACE_INCLUDE_NONACTIVE), IsEmpty());
    EXPECT_THAT(List(kReceiverComponent, pdo_, DEVICE_INTERFACE_INCLUDE_NONACTIVE),
                ElementsAre(kLink));
    EXPECT_THAT(List(kReceiverComponent, nullptr, DEVICE_INTERFACE_INCLUDE_NONACTIVE),
                ElementsAre(kLink, other));

    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kLink.data());
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // Enabling one interface makes it appear without the flag, and the other one stays hidden.
    EXPECT_THAT(List(kReceiverComponent, nullptr, 0), ElementsAre(kLink));
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);

    // A zeroed object that the bus did not create, so it has no device instance to register under.
    DEVICE_OBJECT not_a_pdo{};
    UNICODE_STRING ignored{};
    // Starts with a pointer that is not null, so that the check below proves the failing call
    // cleared it.
    PZZWSTR list = reinterpret_cast<PZZWSTR>(1);
    EXPECT_EQ(IoRegisterDeviceInterface(&not_a_pdo, &kReceiverComponent, nullptr, &ignored),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(IoGetDeviceInterfaces(&kReceiverComponent, &not_a_pdo, 0, &list),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(list, nullptr);

    machine_.GetPool().FailAllocation(1);
    // Set again because the previous call left it null, which would make the last check pass
    // without any effect of this call.
    list = reinterpret_cast<PZZWSTR>(1);
    EXPECT_EQ(
        IoGetDeviceInterfaces(&kReceiverComponent, pdo_, DEVICE_INTERFACE_INCLUDE_NONACTIVE, &list),
        STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(list, nullptr);
}

// Opens the key by several spellings of the link, then once more after the key was deleted.
TEST_F(IoInterfaceTest, OpensTheDeviceParametersKey) {
    RegisterThroughIo(kReceiverComponent);
    struct Case {
        std::u16string_view link;
        NTSTATUS status;
    };
    // Both prefixes and either case of the GUID lead to the same key. An unknown serial number is
    // not found, and a link without its class GUID is malformed.
    for (const Case& c : {
             Case{kLink, STATUS_SUCCESS},
             Case{u"\\\\?\\USB#VID_1234&PID_5678#0123456789AB#{FD0A5AF4-B41D-11D2-9C95-"
                  u"00C04F7971E0}",
                  STATUS_SUCCESS},
             Case{u"\\??\\USB#VID_1234&PID_5678#FFFF#{fd0a5af4-b41d-11d2-9c95-00c04f7971e0}",
                  STATUS_OBJECT_NAME_NOT_FOUND},
             Case{u"\\??\\USB#VID_1234&PID_5678#0123456789AB", STATUS_INVALID_PARAMETER},
         }) {
        UNICODE_STRING link;
        link.Buffer = const_cast<WCHAR*>(c.link.data());
        // Both lengths are in bytes and leave no room for a final zero, so the call has to go by
        // Length.
        link.Length = link.MaximumLength = static_cast<USHORT>(c.link.size() * sizeof(WCHAR));
        HANDLE key = reinterpret_cast<HANDLE>(1);
        EXPECT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, KEY_READ, &key), c.status)
            << ToUtf8(c.link);
        if (c.status == STATUS_SUCCESS) {
            // Compares with the path as it was registered, whatever spelling was used to open it.
            EXPECT_EQ(registry_.HandlePath(key),
                      std::u16string(kInterfaceKey) + u"\\#\\Device Parameters");
            EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        } else {
            // A failed call must reset the handle, so that a caller cannot go on with the stale
            // value set above.
            EXPECT_EQ(key, nullptr);
        }
    }
    // A key lost from a hand-edited file comes back on first use.
    registry_.RemoveKey(std::u16string(kInterfaceKey) + u"\\#\\Device Parameters");
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kLink.data());
    HANDLE key = nullptr;
    // The interface key still exists, so the missing subkey is created again instead of giving a
    // not-found status.
    ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, KEY_READ, &key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(IoInterfaceTest, DriverWritesItsCapabilitiesUnderTheInterfaceKey) {
    RegisterThroughIo(kReceiverComponent);

    // The calls, in the order a driver makes them to publish a value under "Capabilities".
    PZZWSTR links = nullptr;
    // The interface has not been enabled at this point, so without the flag the list would be
    // empty.
    ASSERT_EQ(IoGetDeviceInterfaces(&kReceiverComponent, pdo_, DEVICE_INTERFACE_INCLUDE_NONACTIVE,
                                    &links),
              STATUS_SUCCESS);
    UNICODE_STRING link;
    // Refers to the first string of the list without copying it, so links must not be freed while
    // link is in use. The count stops at that string's zero.
    RtlInitUnicodeString(&link, links);
    HANDLE interface_key = nullptr;
    ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &interface_key),
              STATUS_SUCCESS);

    // The braced text has 32 digits, four hyphens and two braces, which with the final zero makes
    // 39 of the 42 bytes.
    char text[42];
    ASSERT_EQ(RtlStringCbPrintfA(text, sizeof(text), "{%04X%04X-%04X-%04X-%04X-%04X%04X%04X}",
                                 0x1234, 0x5678, 0x3031, 0x3233, 0x3435, 0x3637, 0x3839, 0x4142),
              STATUS_SUCCESS);
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, text);
    UNICODE_STRING identity;
    // TRUE makes the call allocate the wide buffer, which is why identity is freed further down.
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&identity, &ansi, TRUE), STATUS_SUCCESS);

    UNICODE_STRING capabilities;
    RtlInitUnicodeString(&capabilities, u"Capabilities");
    OBJECT_ATTRIBUTES attributes;
    // The name is relative to interface_key. The structure keeps pointers, so the handle must stay
    // open and capabilities alive until both calls below are done.
    InitializeObjectAttributes(&attributes, &capabilities, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               interface_key, nullptr);
    HANDLE key = nullptr;
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                          nullptr),
              STATUS_SUCCESS);
    ZwClose(key);
    // Opening with the same attributes shows that the key remains after the handle that created it
    // was closed.
    ASSERT_EQ(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
    // With RTL_REGISTRY_HANDLE the path argument carries an open key handle instead of text, hence
    // the cast. The size passed adds one character, because Length does not count the zero that
    // REG_SZ data should include.
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key),
                                    u"{2d7e9965-d630-4b0c-a98e-66dc47b6399a}", REG_SZ,
                                    identity.Buffer, identity.Length + sizeof(WCHAR)),
              STATUS_SUCCESS);
    ZwClose(key);
    RtlFreeUnicodeString(&identity);
    ZwClose(interface_key);
    ExFreePool(links);

    const RegistryValue expected = RegistryValue::String(u"{12345678-3031-3233-3435-363738394142}");
    // The text has 38 characters and a final zero: 39 * 2 = 78 bytes.
    EXPECT_EQ(expected.data.size(), 78u);
    EXPECT_EQ(registry_.ReadValue(std::u16string(kInterfaceKey) + u"\\#\\Device Parameters"
                                                                  u"\\Capabilities",
                                  u"{2d7e9965-d630-4b0c-a98e-66dc47b6399a}"),
              expected);
    // ... and that is where a saved registry shows it.
    const std::vector<uint8_t> saved = ExportRegistryText(registry_);
    std::u16string saved_text;
    // Begins after the two bytes of the byte-order mark and joins each pair, low byte first.
    for (size_t i = 2; i + 1 < saved.size(); i += 2) {
        saved_text.push_back(static_cast<char16_t>(saved[i] | saved[i + 1] << 8));
    }
    // The value must follow its section header directly, and being a proper string it appears in
    // quotes rather than as hex data.
    EXPECT_THAT(ToUtf8(saved_text),
                HasSubstr("[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\DeviceClasses\\"
                          "{fd0a5af4-b41d-11d2-9c95-00c04f7971e0}\\##?#USB#VID_1234&PID_5678#"
                          "0123456789AB#{fd0a5af4-b41d-11d2-9c95-00c04f7971e0}\\#\\"
                          "Device Parameters\\Capabilities]\r\n"
                          "\"{2d7e9965-d630-4b0c-a98e-66dc47b6399a}\"="
                          "\"{12345678-3031-3233-3435-363738394142}\"\r\n"));
}

}  // namespace
}  // namespace platform
