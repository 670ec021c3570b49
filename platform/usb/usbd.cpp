// The USBD library. Configuration descriptors come from devices, so every walk is bounded by
// wTotalLength and stops at a descriptor whose length is below two or runs past the end.
#include "usbdlib.h"

namespace {

constexpr ULONG kUsbdTag = MakePoolTag("USBD");

// The next descriptor at or after `position` inside [base, base + total), or nullptr.
PUSB_COMMON_DESCRIPTOR NextDescriptor(PUCHAR base, ULONG total, PUCHAR position, LONG type) {
    // This test has to come before the subtraction, because the cast to an unsigned offset would
    // turn a negative distance into a large or misleading one. It also makes a null position
    // return nullptr.
    if (position < base) return nullptr;
    ULONG offset = static_cast<ULONG>(position - base);
    // Both header bytes must fit before bLength is read. With total 9 and offset 8, 8 + 2 exceeds
    // 9, so the walk ends without touching the last byte.
    while (offset + sizeof(USB_COMMON_DESCRIPTOR) <= total) {
        auto* descriptor = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(base + offset);
        // A bLength of zero would leave the offset where it is and loop forever, and one past the
        // total would hand the caller a descriptor that is partly outside the buffer.
        if (descriptor->bLength < sizeof(USB_COMMON_DESCRIPTOR) ||
            offset + descriptor->bLength > total) {
            return nullptr;
        }
        if (type == -1 || descriptor->bDescriptorType == type) return descriptor;
        offset += descriptor->bLength;
    }
    return nullptr;
}

// A wanted value of -1 is the wildcard. It cannot collide with a real field, since a UCHAR widens
// to 0 through 255.
bool Matches(LONG wanted, UCHAR actual) {
    return wanted == -1 || wanted == actual;
}

}  // namespace

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptor_buffer, ULONG total_length,
                                             PVOID start_position, LONG descriptor_type) {
    // The start position must sit on a descriptor boundary, because the byte there is taken as
    // bLength. The descriptor at that position is itself a candidate, so a caller who wants the
    // next match passes the end of the previous one.
    if (descriptor_buffer == nullptr || start_position == nullptr) return nullptr;
    return NextDescriptor(static_cast<PUCHAR>(descriptor_buffer), total_length,
                          static_cast<PUCHAR>(start_position), descriptor_type);
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR configuration_descriptor, PVOID start_position,
    LONG interface_number, LONG alternate_setting, LONG interface_class, LONG interface_sub_class,
    LONG interface_protocol) {
    if (configuration_descriptor == nullptr) return nullptr;
    auto* base = reinterpret_cast<PUCHAR>(configuration_descriptor);
    ULONG total = configuration_descriptor->wTotalLength;
    auto* position = static_cast<PUCHAR>(start_position);
    while (PUSB_COMMON_DESCRIPTOR found =
               NextDescriptor(base, total, position, USB_INTERFACE_DESCRIPTOR_TYPE)) {
        auto* interface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(found);
        // The length test comes first so that a truncated interface descriptor is skipped before
        // its later fields are read.
        if (found->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            Matches(interface_number, interface->bInterfaceNumber) &&
            Matches(alternate_setting, interface->bAlternateSetting) &&
            Matches(interface_class, interface->bInterfaceClass) &&
            Matches(interface_sub_class, interface->bInterfaceSubClass) &&
            Matches(interface_protocol, interface->bInterfaceProtocol)) {
            return interface;
        }
        position = reinterpret_cast<PUCHAR>(found) + found->bLength;
    }
    return nullptr;
}

PURB USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR configuration_descriptor,
                                     PUSHORT siz) {
    // Clearing the size up front means every failure return below reports zero.
    if (siz != nullptr) *siz = 0;
    // Takes the first interface with alternate setting 0, whatever its number or class. A null
    // configuration also yields nullptr here, which protects the wTotalLength read below.
    PUSB_INTERFACE_DESCRIPTOR interface = USBD_ParseConfigurationDescriptorEx(
        configuration_descriptor, configuration_descriptor, -1, 0, -1, -1, -1);
    if (interface == nullptr) return nullptr;

    // Count the endpoints that really follow the interface, whatever bNumEndpoints claims.
    auto* base = reinterpret_cast<PUCHAR>(configuration_descriptor);
    ULONG total = configuration_descriptor->wTotalLength;
    ULONG pipes = 0;
    PUCHAR position = reinterpret_cast<PUCHAR>(interface) + interface->bLength;
    while (PUSB_COMMON_DESCRIPTOR next = NextDescriptor(base, total, position, -1)) {
        if (next->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        if (next->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE &&
            next->bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            ++pipes;
        }
        position = reinterpret_cast<PUCHAR>(next) + next->bLength;
    }
    // Equality with a one-byte field also caps pipes at 255, which keeps the USHORT size
    // arithmetic below small.
    if (pipes != interface->bNumEndpoints) return nullptr;  // the descriptor contradicts itself

    USHORT interface_size = GET_USBD_INTERFACE_SIZE(pipes);
    USHORT size =
        static_cast<USHORT>(offsetof(_URB_SELECT_CONFIGURATION, Interface) + interface_size);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdTag));
    if (urb == nullptr) return nullptr;
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Length = size;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    // Only the pointer is stored, so the configuration descriptor must stay valid for as long as
    // the URB is in use.
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configuration_descriptor;
    PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectConfiguration.Interface;
    info->Length = interface_size;
    info->InterfaceNumber = interface->bInterfaceNumber;
    info->AlternateSetting = interface->bAlternateSetting;
    info->NumberOfPipes = pipes;
    for (ULONG i = 0; i < pipes; ++i) {
        info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    }
    if (siz != nullptr) *siz = size;
    return urb;
}
