// Start-time USB requests: device, string and configuration descriptors, and the selection of the
// configuration that tells a bridge with its program (pipes) from one without (none).
#include "device/device.h"
#include "device/device_context.h"
#include "usb/usb_request.h"
#include "usbdlib.h"

namespace {

PVOID AllocateDriverBuffer(SIZE_T size) {
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, size, POOL_TAG_DRIVER);
    if (buffer != nullptr) RtlZeroMemory(buffer, size);
    return buffer;
}

template <typename T>
void FreeDriverBuffer(T*& buffer) {
    if (buffer == nullptr) return;
    ExFreePoolWithTag(buffer, POOL_TAG_DRIVER);
    buffer = nullptr;
}

// Fills a zeroed GET_DESCRIPTOR URB of URB_CONTROL_SIZE bytes.
void BuildDescriptorRequest(PURB urb, UCHAR type, UCHAR index, USHORT language_id, PVOID buffer,
                            ULONG length) {
    RtlZeroMemory(urb, URB_CONTROL_SIZE);
    _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
    request.Hdr.Length = URB_CONTROL_SIZE;
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.DescriptorType = type;
    request.Index = index;
    request.LanguageId = language_id;
    request.TransferBufferLength = length;
    request.TransferBuffer = buffer;
}

// The pipes the receiver's work goes through, by index, and the way each must face. A pipe is only
// as good as its endpoint: a configuration that lacks one, or offers it facing the other way or as
// anything but bulk, leaves every transfer on it failing, so the Start fails instead.
struct PipeNeed {
    ULONG Index;
    UCHAR Direction;  // USB_ENDPOINT_DIRECTION_MASK bit of the endpoint address
};
constexpr PipeNeed PIPE_NEEDS[] = {
    {PIPE_COMMAND_OUT, 0},
    {PIPE_REPLY_IN, USB_ENDPOINT_DIRECTION_MASK},
    {PIPE_STREAM_IN, USB_ENDPOINT_DIRECTION_MASK},
};

bool HasThePipesItNeeds(const USBD_INTERFACE_INFORMATION* selected) {
    for (const PipeNeed& need : PIPE_NEEDS) {
        if (need.Index >= selected->NumberOfPipes) return false;
        const USBD_PIPE_INFORMATION& pipe = selected->Pipes[need.Index];
        if (pipe.PipeType != UsbdPipeTypeBulk) return false;
        if ((pipe.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != need.Direction) return false;
    }
    return true;
}

// How many bytes of a `requested`-byte descriptor request really arrived.
ULONG Received(PURB urb, ULONG requested) {
    ULONG length = urb->UrbControlDescriptorRequest.TransferBufferLength;
    return length <= requested ? length : requested;
}

}  // namespace

NTSTATUS ReadDeviceDescriptors(PKSDEVICE device) {
    DeviceContext* context = GetDeviceContext(device);
    UsbState* usb = context->Usb;
    // A Start after a Stop reads the receiver anew, and only what this reading selects counts: a
    // reading that fails must fail the Start, not leave it running on the pipes of the last one.
    context->Configured = 0;
    context->NeedsFirmware = 0;
    FreeDriverBuffer(usb->DeviceDescriptor);

    auto* urb = static_cast<PURB>(AllocateDriverBuffer(URB_CONTROL_SIZE));
    auto* descriptor =
        static_cast<PUSB_DEVICE_DESCRIPTOR>(AllocateDriverBuffer(sizeof(USB_DEVICE_DESCRIPTOR)));
    if (urb == nullptr || descriptor == nullptr) {
        FreeDriverBuffer(urb);
        FreeDriverBuffer(descriptor);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    BuildDescriptorRequest(urb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor,
                           sizeof(USB_DEVICE_DESCRIPTOR));
    NTSTATUS status = SubmitUrbSync(device, urb);
    // Vendor, product and serial index sit at the end of the record: a short answer has none.
    if (NT_SUCCESS(status) &&
        Received(urb, sizeof(USB_DEVICE_DESCRIPTOR)) < sizeof(USB_DEVICE_DESCRIPTOR)) {
        status = STATUS_DEVICE_DATA_ERROR;
    }
    FreeDriverBuffer(urb);
    if (!NT_SUCCESS(status)) {
        FreeDriverBuffer(descriptor);
        return status;
    }
    usb->DeviceDescriptor = descriptor;

    // The published identity is a courtesy to applications; Start never depends on it.
    RegisterCapabilities(device);
    return ReadConfiguration(device);
}

PUSB_STRING_DESCRIPTOR ReadStringDescriptor(PKSDEVICE device, USHORT language_id, UCHAR index,
                                            PULONG length) {
    *length = 0;
    auto* urb = static_cast<PURB>(AllocateDriverBuffer(URB_CONTROL_SIZE));
    if (urb == nullptr) return nullptr;

    // First the header alone, to learn bLength.
    UCHAR header[4] = {};
    BuildDescriptorRequest(urb, USB_STRING_DESCRIPTOR_TYPE, index, language_id, header,
                           sizeof(header));
    NTSTATUS status = SubmitUrbSync(device, urb);
    const UCHAR size = header[0];
    if (!NT_SUCCESS(status) || Received(urb, sizeof(header)) < 2 || size < 2) {
        FreeDriverBuffer(urb);
        return nullptr;
    }

    auto* descriptor = static_cast<PUSB_STRING_DESCRIPTOR>(AllocateDriverBuffer(size));
    if (descriptor == nullptr) {
        FreeDriverBuffer(urb);
        return nullptr;
    }
    BuildDescriptorRequest(urb, USB_STRING_DESCRIPTOR_TYPE, index, language_id, descriptor, size);
    status = SubmitUrbSync(device, urb);
    ULONG received = Received(urb, size);
    FreeDriverBuffer(urb);
    if (!NT_SUCCESS(status)) {
        FreeDriverBuffer(descriptor);
        return nullptr;
    }
    // The second answer may claim a different bLength than the first: the string ends at the
    // shorter of what it claims and what arrived.
    if (received > 0 && descriptor->bLength < received) received = descriptor->bLength;
    *length = received;
    return descriptor;
}

NTSTATUS ReadConfiguration(PKSDEVICE device) {
    UsbState* usb = GetDeviceContext(device)->Usb;
    auto* urb = static_cast<PURB>(AllocateDriverBuffer(URB_CONTROL_SIZE));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    // Grow the buffer until it holds the wTotalLength the device reports. wTotalLength is 16 bits
    // and the size only ever grows, so the loop ends by 65,535 bytes at the latest.
    ULONG size = CONFIGURATION_BUFFER_SIZE;
    NTSTATUS status;
    ULONG received;
    for (;;) {
        // A fresh zeroed buffer for every request: bytes the device does not send read as 0,
        // never as what an earlier, longer answer left there.
        FreeDriverBuffer(usb->ConfigurationDescriptor);
        usb->ConfigurationDescriptor =
            static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(AllocateDriverBuffer(size));
        if (usb->ConfigurationDescriptor == nullptr) {
            FreeDriverBuffer(urb);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        BuildDescriptorRequest(urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                               usb->ConfigurationDescriptor, size);
        status = SubmitUrbSync(device, urb);
        received = Received(urb, size);
        if (!NT_SUCCESS(status) || received == 0) break;
        // wTotalLength counts only once it has arrived (bytes 2 and 3).
        if (received < offsetof(USB_CONFIGURATION_DESCRIPTOR, bNumInterfaces)) break;
        if (usb->ConfigurationDescriptor->wTotalLength <= size) break;
        size = usb->ConfigurationDescriptor->wTotalLength;
    }

    if (NT_SUCCESS(status)) {
        PUSB_CONFIGURATION_DESCRIPTOR descriptor = usb->ConfigurationDescriptor;
        if (received < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
            status = STATUS_DEVICE_DATA_ERROR;
        } else {
            // The parser walks wTotalLength bytes: it gets what arrived, not what was claimed.
            if (descriptor->wTotalLength > received) {
                descriptor->wTotalLength = static_cast<USHORT>(received);
            }
            status = SelectConfiguration(device, descriptor);
        }
    }
    FreeDriverBuffer(urb);
    return status;
}

NTSTATUS SelectConfiguration(PKSDEVICE device, PUSB_CONFIGURATION_DESCRIPTOR descriptor) {
    DeviceContext* context = GetDeviceContext(device);
    UsbState* usb = context->Usb;

    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(descriptor, &size);
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, -1, -1, -1, -1, -1) ==
        nullptr) {
        ExFreePool(urb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    _URB_SELECT_CONFIGURATION& select = urb->UrbSelectConfiguration;
    PUSBD_INTERFACE_INFORMATION selected = &select.Interface;
    PUSBD_PIPE_INFORMATION pipes = selected->Pipes;
    for (ULONG i = 0; i < selected->NumberOfPipes; ++i) {
        pipes[i].MaximumTransferSize = PIPE_MAXIMUM_TRANSFER_SIZE;
    }
    select.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    select.Hdr.Length = size;
    select.ConfigurationDescriptor = descriptor;

    NTSTATUS status = SubmitUrbSync(device, urb);
    usb->ConfigurationHandle = select.ConfigurationHandle;
    const USHORT length = selected->Length;
    // The pipe table must fit the record it is copied from and into.
    const bool consistent = length >= GET_USBD_INTERFACE_SIZE(selected->NumberOfPipes) &&
                            offsetof(_URB_SELECT_CONFIGURATION, Interface) + length <= size;
    if (NT_SUCCESS(status) && consistent) {
        // The copy is reused by a later selection of the same interface; one of another size
        // gets a buffer of its own.
        if (usb->InterfaceInformation != nullptr && usb->InterfaceInformation->Length != length) {
            FreeDriverBuffer(usb->InterfaceInformation);
        }
        if (usb->InterfaceInformation == nullptr) {
            usb->InterfaceInformation =
                static_cast<PUSBD_INTERFACE_INFORMATION>(AllocateDriverBuffer(length));
        }
        if (usb->InterfaceInformation != nullptr) {
            RtlCopyMemory(usb->InterfaceInformation, selected, length);
            // A bridge without its program shows an interface without endpoints.
            if (usb->InterfaceInformation->NumberOfPipes == 0) {
                context->NeedsFirmware = 1;
            } else if (HasThePipesItNeeds(usb->InterfaceInformation)) {
                context->Configured = 1;
            } else {
                status = STATUS_DEVICE_DATA_ERROR;
            }
        }
    }
    ExFreePool(urb);
    return status;
}

void FreeUsbState(UsbState* usb) {
    FreeDriverBuffer(usb->InterfaceInformation);
    FreeDriverBuffer(usb->DeviceDescriptor);
    FreeDriverBuffer(usb->ConfigurationDescriptor);
    ExFreePoolWithTag(usb, POOL_TAG_DRIVER);
}
