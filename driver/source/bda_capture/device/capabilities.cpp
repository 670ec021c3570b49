// The receiver's published identity: vendor id, product id and the start of the serial number,
// written under the receiver-component device-interface key, subkey "Capabilities", as
//   {VVVVPPPP-S0S1-S2S3-S4S5-S6S7S8S9S10S11}
// with each serial character as two hexadecimal digits, 00 past the end of the string.
#include "device/device.h"
#include "device/device_context.h"
#include "ntstrsafe.h"
#include "usb/usb_request.h"

namespace {

// KSCATEGORY_BDA_RECEIVER_COMPONENT
constexpr GUID RECEIVER_COMPONENT_CATEGORY = {
    0xFD0A5AF4, 0xB41D, 0x11D2, {0x9C, 0x95, 0x00, 0xC0, 0x4F, 0x79, 0x71, 0xE0}};

constexpr WCHAR CAPABILITIES_KEY[] = u"Capabilities";
constexpr WCHAR SERIAL_IDENTITY_VALUE[] = u"{2d7e9965-d630-4b0c-a98e-66dc47b6399a}";
constexpr CHAR SERIAL_IDENTITY_FORMAT[] = "{%04X%04X-%04X-%04X-%04X-%04X%04X%04X}";
// 38 characters and the terminator, with room to spare.
constexpr SIZE_T SERIAL_IDENTITY_BUFFER = 42;

// The language used for the serial number: the first one the device lists.
bool ReadFirstLanguage(PKSDEVICE device, USHORT* language_id) {
    ULONG length = 0;
    PUSB_STRING_DESCRIPTOR languages = ReadStringDescriptor(device, 0, 0, &length);
    if (languages == nullptr) return false;
    // A list needs its two-byte header and at least one whole language id.
    const bool listed = length >= 4;
    if (listed) {
        const auto* bytes = reinterpret_cast<const UCHAR*>(languages);
        *language_id = static_cast<USHORT>(bytes[2] | bytes[3] << 8);
    }
    ExFreePoolWithTag(languages, POOL_TAG_DRIVER);
    return listed;
}

USHORT CharacterPair(const SerialIdentity& identity, ULONG first) {
    return static_cast<USHORT>(identity.SerialCharacters[first] << 8 |
                               identity.SerialCharacters[first + 1]);
}

// Writes the identity text as REG_SZ into "Capabilities" below `interface_key`.
void WriteIdentity(HANDLE interface_key, PUNICODE_STRING text) {
    UNICODE_STRING subkey_name;
    RtlInitUnicodeString(&subkey_name, CAPABILITIES_KEY);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &subkey_name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               interface_key, nullptr);

    // Create it if it is not there yet; a failure shows in the open that follows.
    HANDLE subkey = nullptr;
    ULONG disposition = 0;
    if (NT_SUCCESS(ZwCreateKey(&subkey, KEY_ALL_ACCESS, &attributes, 0, nullptr,
                               REG_OPTION_NON_VOLATILE, &disposition))) {
        ZwClose(subkey);
    }
    if (!NT_SUCCESS(ZwOpenKey(&subkey, KEY_ALL_ACCESS, &attributes))) return;
    // The value holds the text with its terminating zero.
    if (text->MaximumLength >= text->Length + sizeof(WCHAR)) {
        RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(subkey),
                              SERIAL_IDENTITY_VALUE, REG_SZ, text->Buffer,
                              text->Length + sizeof(WCHAR));
    }
    ZwClose(subkey);
}

}  // namespace

NTSTATUS ReadSerialIdentity(PKSDEVICE device, SerialIdentity* identity) {
    const PUSB_DEVICE_DESCRIPTOR descriptor = GetDeviceContext(device)->Usb->DeviceDescriptor;
    if (descriptor == nullptr || descriptor->iSerialNumber == 0) return STATUS_UNSUCCESSFUL;

    USHORT language_id = 0;
    if (!ReadFirstLanguage(device, &language_id)) return STATUS_UNSUCCESSFUL;

    ULONG length = 0;
    PUSB_STRING_DESCRIPTOR serial =
        ReadStringDescriptor(device, language_id, descriptor->iSerialNumber, &length);
    if (serial == nullptr) return STATUS_UNSUCCESSFUL;

    // Whole UTF-16 code units after the two-byte header; the low byte of each is the character.
    const auto* bytes = reinterpret_cast<const UCHAR*>(serial);
    const ULONG units = length > 2 ? (length - 2) / 2 : 0;
    identity->IdVendor = descriptor->idVendor;
    identity->IdProduct = descriptor->idProduct;
    for (ULONG i = 0; i < SERIAL_IDENTITY_CHARACTERS; ++i) {
        identity->SerialCharacters[i] = i < units ? bytes[2 + 2 * i] : 0;
    }
    ExFreePoolWithTag(serial, POOL_TAG_DRIVER);
    return STATUS_SUCCESS;
}

void RegisterCapabilities(PKSDEVICE device) {
    SerialIdentity identity;
    if (!NT_SUCCESS(ReadSerialIdentity(device, &identity))) return;

    // Inactive interfaces count: the filter factory that activates ours does not exist yet. A
    // receiver whose interface was never registered gets the value at a later start.
    PZZWSTR links = nullptr;
    NTSTATUS status =
        IoGetDeviceInterfaces(&RECEIVER_COMPONENT_CATEGORY, device->PhysicalDeviceObject,
                              DEVICE_INTERFACE_INCLUDE_NONACTIVE, &links);
    if (!NT_SUCCESS(status) || links == nullptr || links[0] == 0) {
        if (links != nullptr) ExFreePool(links);
        return;
    }

    UNICODE_STRING first_link;
    RtlInitUnicodeString(&first_link, links);
    HANDLE interface_key = nullptr;
    if (!NT_SUCCESS(
            IoOpenDeviceInterfaceRegistryKey(&first_link, KEY_ALL_ACCESS, &interface_key))) {
        ExFreePool(links);
        return;
    }

    CHAR text[SERIAL_IDENTITY_BUFFER];
    status = RtlStringCbPrintfA(
        text, sizeof(text), SERIAL_IDENTITY_FORMAT, identity.IdVendor, identity.IdProduct,
        CharacterPair(identity, 0), CharacterPair(identity, 2), CharacterPair(identity, 4),
        CharacterPair(identity, 6), CharacterPair(identity, 8), CharacterPair(identity, 10));
    UNICODE_STRING wide_text = {};
    if (NT_SUCCESS(status)) {
        ANSI_STRING ansi_text;
        RtlInitAnsiString(&ansi_text, text);
        status = RtlAnsiStringToUnicodeString(&wide_text, &ansi_text, TRUE);
    }
    if (NT_SUCCESS(status)) {
        WriteIdentity(interface_key, &wide_text);
        RtlFreeUnicodeString(&wide_text);
    }
    ZwClose(interface_key);
    ExFreePool(links);
}
