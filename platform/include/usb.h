// USB descriptors and USB request blocks (URBs) as a client driver builds them for the bus driver.
//
// Our own definitions of the published names. Descriptors are the wire records of USB 2.0,
// chapter 9 (packed, little-endian); URB layouts are those of a 64-bit kernel, and their sizes are
// part of the interface between a client driver and the bus driver.
#pragma once

#include "ntdef.h"

// ---------------------------------------------------------------------------------------------
// Descriptors (USB 2.0, chapter 9)
constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;

// Bit 7 of bEndpointAddress: set means IN, towards the host, so 0x81 is endpoint 1 IN and 0x01 is
// endpoint 1 OUT.
constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
// Applies to bmAttributes. Mask before comparing, because isochronous endpoints keep further
// information in the higher bits: 0x05 & 0x03 gives 1, isochronous.
constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0x00;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 0x02;
constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 0x03;

#pragma pack(push, 1)
typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    // The three string fields are indexes for string descriptor requests, not text; 0 means the
    // device has no such string.
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Counts this descriptor and all the interface and endpoint descriptors that follow it, so a
    // reader can fetch these 9 bytes first and then ask for the whole block.
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    // Endpoint zero is not counted, so 0 is a valid value.
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

// Packing keeps this at 7 bytes. With default alignment the USHORT would pad the record to 8, and
// stepping by its size would miss the next descriptor.
typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    // Bits 0 to 10 hold the packet size. On high-speed periodic endpoints bits 11 and 12 add
    // transactions per microframe: 0x1400 means 1024 bytes and 2 additional transactions.
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

// The two bytes that every descriptor starts with. A walker reads the type here and advances by
// bLength, so it has to stop at a length of 0 or it would never move on.
typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

typedef struct _USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // First of (bLength - 2) / 2 code units, with no terminating zero: a bLength of 10 means 4
    // units. Size buffers from the offset of this field, since sizeof the record already includes
    // one unit.
    WCHAR bString[1];
} USB_STRING_DESCRIPTOR, *PUSB_STRING_DESCRIPTOR;
#pragma pack(pop)

static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, iSerialNumber) == 16);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength) == 2);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(offsetof(USB_STRING_DESCRIPTOR, bString) == 2);

// ---------------------------------------------------------------------------------------------
// URBs
typedef LONG USBD_STATUS;
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// Tests only the sign bit, so USBD_STATUS_PENDING (0x40000000) passes as well; passing does not
// prove that the transfer has finished.
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
// An error whose two top bits are set left the endpoint halted.
#define USBD_HALTED(Status) ((ULONG)(Status) >> 30 == 3)
constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0x00000000;
constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
constexpr USBD_STATUS USBD_STATUS_CRC = (USBD_STATUS)0xC0000001;
constexpr USBD_STATUS USBD_STATUS_STALL_PID = (USBD_STATUS)0xC0000004;
constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = (USBD_STATUS)0xC0000005;
constexpr USBD_STATUS USBD_STATUS_DATA_OVERRUN = (USBD_STATUS)0xC0000008;
constexpr USBD_STATUS USBD_STATUS_BABBLE_DETECTED = (USBD_STATUS)0xC0000012;
constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED = (USBD_STATUS)0xC0000030;
// Codes starting with 0x8 are negative and so count as errors, but shifted right by 30 they give
// 2, and USBD_HALTED is false for them.
constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = (USBD_STATUS)0x80000200;
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = (USBD_STATUS)0x80000300;
constexpr USBD_STATUS USBD_STATUS_ERROR_BUSY = (USBD_STATUS)0x80000400;
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = (USBD_STATUS)0x80000600;
// This code and USBD_STATUS_DEVICE_GONE also have both top bits set, so USBD_HALTED is true for
// them; a caller that handles cancellation or removal differently has to compare for them first.
constexpr USBD_STATUS USBD_STATUS_CANCELED = (USBD_STATUS)0xC0010000;
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = (USBD_STATUS)0xC0007000;

// The function code tells the bus driver which member of the URB union to read. Since this one is
// 0, a zeroed URB already carries it.
constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
constexpr USHORT URB_FUNCTION_RESET_PIPE =
    URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;  // old name

constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
// Direction is a single bit and OUT is its absence, so test for IN. An IN transfer that accepts
// short data uses 1 | 2 = 3.
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;
constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;

// The order matches the USB_ENDPOINT_TYPE_ values, so masked bmAttributes convert directly: 0x02
// is UsbdPipeTypeBulk.
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl,
    UsbdPipeTypeIsochronous,
    UsbdPipeTypeBulk,
    UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

typedef struct _USBD_INTERFACE_INFORMATION {
    USHORT Length;  // the whole record, pipes included
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    // Really NumberOfPipes records long; the further ones lie directly behind this one, in memory
    // the allocation has to include.
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48);

// Length of the interface information for `pipes` pipes (at least the one in the record).
constexpr USHORT GET_USBD_INTERFACE_SIZE(ULONG pipes) {
    // Three pipes take 48 + 2 * 24 = 96 bytes; zero and one both take 48. The test keeps the
    // unsigned pipes - 1 from wrapping when pipes is 0.
    return (USHORT)(sizeof(USBD_INTERFACE_INFORMATION) +
                    (pipes > 1 ? pipes - 1 : 0) * sizeof(USBD_PIPE_INFORMATION));
}

struct _URB_HEADER {
    // Bytes of the whole request, not of this header.
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // Must stay last, because its pipe array grows past the end. The URB for one interface with
    // three pipes is 40 + 96 = 136 bytes.
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    // In: the size of the buffer. After completion: the bytes actually transferred, so set it
    // again before reusing the URB.
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PVOID TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PVOID TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    // Index and DescriptorType sit where the vendor request has Value, and read together as a
    // little-endian USHORT they form the setup packet's wValue: type 0x03 with index 2 gives
    // 0x0302.
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PVOID TransferBufferMDL;
    union _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

// URB_FUNCTION_ABORT_PIPE (every transfer queued on the pipe is cancelled) and
// URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL (CLEAR_FEATURE(ENDPOINT_HALT) to the device, and
// the host's halt of the pipe cleared; PASSIVE_LEVEL only).
struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

// The union's 136 bytes do not cover every select-configuration request: four pipes need 40 + 120
// = 160, so size that one from GET_USBD_INTERFACE_SIZE.
typedef union _URB {
    struct _URB_HEADER UrbHeader;
    struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    struct _URB_PIPE_REQUEST UrbPipeRequest;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
} URB, *PURB;

// The fields add up to 20 bytes; pointer alignment pads them to 24, which is where each request's
// own fields begin.
static_assert(sizeof(_URB_HEADER) == 24);
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 128);
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);
static_assert(sizeof(_URB_PIPE_REQUEST) == 40);
static_assert(offsetof(_URB_SELECT_CONFIGURATION, Interface) == 40);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request) == 129);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130);
