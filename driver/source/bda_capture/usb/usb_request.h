// The USB request layer: every exchange with the receiver is a URB in an IRP with
// IOCTL_INTERNAL_USB_SUBMIT_URB, sent to the device's physical device object.
//
// Start-time requests (descriptors, configuration, program load) go through SubmitUrbSync and wait
// on the device's IoEvent, at most CONTROL_REQUEST_TIMEOUT; Start and Remove are serialised by
// Plug and Play, so that one event is enough. Run-time transfers (bulk pipes, vendor requests) wait
// at most TRANSFER_TIMEOUT on an event of their own; they may be called from any thread at
// PASSIVE_LEVEL. Either kind is cancelled when its time is up.
//
// Everything the device says about lengths is checked before it is used: a descriptor, string or
// reply is read only as far as the bus says bytes arrived.
#pragma once

#include "ks.h"
#include "ntddk.h"
#include "usb.h"

// Pipes by their index in the selected interface (the endpoint order of its descriptor).
constexpr ULONG PIPE_COMMAND_OUT = 0;  // bulk OUT: bridge commands
constexpr ULONG PIPE_REPLY_IN = 1;     // bulk IN: bridge replies
constexpr ULONG PIPE_STREAM_IN = 3;    // bulk IN: transport stream

// URB sizes handed to the allocator: the descriptor and vendor layouts, the bulk layout and the
// pipe request (the reset of a halted pipe).
constexpr USHORT URB_CONTROL_SIZE = 136;
constexpr USHORT URB_BULK_SIZE = 128;
constexpr USHORT URB_PIPE_REQUEST_SIZE = 40;
static_assert(URB_CONTROL_SIZE == sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
static_assert(URB_CONTROL_SIZE == sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
static_assert(URB_BULK_SIZE == sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
static_assert(URB_PIPE_REQUEST_SIZE == sizeof(_URB_PIPE_REQUEST));

// First size of the configuration-descriptor buffer; a larger wTotalLength grows it.
constexpr USHORT CONFIGURATION_BUFFER_SIZE = 521;
// Every pipe of the selected interface takes transfers up to this size.
constexpr ULONG PIPE_MAXIMUM_TRANSFER_SIZE = 65536;
// A run-time transfer that has not finished after one second is cancelled (100 ns units, relative).
constexpr LONGLONG TRANSFER_TIMEOUT = -10'000'000;
// A start-time request (descriptors, configuration, program load) that has not finished after five
// seconds is cancelled. USB 2.0 (9.2.6.4) gives a device at most five seconds for any standard
// request; a device that NAKs one for ever would otherwise hang Start or Remove, and with them
// Plug and Play, for ever.
constexpr LONGLONG CONTROL_REQUEST_TIMEOUT = -50'000'000;

// What the driver keeps of the USB side of one receiver; owned by DeviceContext.Usb, tag "Wdm ".
struct UsbState {
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // wTotalLength bytes at most
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;                // 18 bytes
    PUSBD_INTERFACE_INFORMATION InterfaceInformation;       // copy of the selected interface
};

enum UsbDirection : UCHAR {
    USB_DIRECTION_WRITE,  // host to device
    USB_DIRECTION_READ,   // device to host
};

// Synchronous submission for the start-time requests: the transfer's final status, or
// STATUS_TIMEOUT when it was cancelled after CONTROL_REQUEST_TIMEOUT. STATUS_UNSUCCESSFUL without
// sending anything when the device is gone.
NTSTATUS SubmitUrbSync(PKSDEVICE device, PURB urb);

// Start: the device descriptor, the capabilities registration and the configuration. Clears
// Configured and NeedsFirmware first, then sets one of them when a configuration is selected:
// Configured only when its interface has the bulk pipes the receiver's work needs, facing the right
// way.
NTSTATUS ReadDeviceDescriptors(PKSDEVICE device);

// The whole string descriptor `index` in `language_id`, in a buffer the caller frees with
// ExFreePoolWithTag(POOL_TAG_DRIVER), or nullptr. *length receives how many of its bytes the
// caller may read: what arrived, and never more than the descriptor's own bLength.
PUSB_STRING_DESCRIPTOR ReadStringDescriptor(PKSDEVICE device, USHORT language_id, UCHAR index,
                                            PULONG length);

NTSTATUS ReadConfiguration(PKSDEVICE device);
NTSTATUS SelectConfiguration(PKSDEVICE device, PUSB_CONFIGURATION_DESCRIPTOR descriptor);

// Timed transfers. Each returns STATUS_DEVICE_NOT_CONNECTED when the device is gone,
// STATUS_INSUFFICIENT_RESOURCES when no configuration is selected or memory is short,
// STATUS_INVALID_PARAMETER for a pipe the interface does not have, STATUS_TIMEOUT when the device
// did not finish within TRANSFER_TIMEOUT, and otherwise the transfer's own final status.
// `transferred`, when given, receives the number of bytes that crossed the wire. A bulk transfer
// that leaves its pipe halted (the device STALLed it) resets the pipe before it returns.
NTSTATUS BulkWrite(PKSDEVICE device, ULONG pipe_index, const void* buffer, ULONG length);
NTSTATUS BulkRead(PKSDEVICE device, ULONG pipe_index, PVOID buffer, ULONG length,
                  PULONG transferred = nullptr);
NTSTATUS VendorRequest(PKSDEVICE device, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                       ULONG length, UsbDirection direction, PULONG transferred = nullptr);

// Whether a transfer that ended with `status` left its pipe halted: an error on the wire (a STALL,
// no answer, babble, an overrun) or a refusal because the pipe already was; not a cancel, not a
// device gone. Any IRQL.
bool PipeHalted(USBD_STATUS status);

// Clears the halt of pipe `pipe_index` on the host and on the device
// (URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: CLEAR_FEATURE(ENDPOINT_HALT) on the wire), as a
// timed transfer. Nothing may be queued on the pipe.
NTSTATUS ResetPipe(PKSDEVICE device, ULONG pipe_index);

// Completion routine of the timed transfers: signals the waiting thread and keeps the IRP, which
// the submitting thread releases after its last wait.
NTSTATUS TransferSignal(PDEVICE_OBJECT device_object, PIRP irp, PVOID event);

// Frees the buffers of `usb` that exist, then `usb` itself.
void FreeUsbState(UsbState* usb);
