// The USBD library: building the select-configuration URB and walking configuration descriptors.
//
// Both routines treat the descriptor as untrusted: a descriptor with a length of 0, a length past
// wTotalLength, or no interface at all yields nothing rather than a read past the buffer.
#pragma once

#include "usb.h"
#include "wdm.h"

// Builds, in pool the caller frees with ExFreePool, a select-configuration URB for the first
// interface (alternate setting 0) of `configuration_descriptor`, one pipe per endpoint of it.
// *siz receives the URB's length. Returns nullptr when there is no interface or no memory.
PURB USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR configuration_descriptor,
                                     PUSHORT siz);

// The first interface descriptor at or after `start_position` matching every criterion that is
// not -1, or nullptr.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR configuration_descriptor, PVOID start_position,
    LONG interface_number, LONG alternate_setting, LONG interface_class, LONG interface_sub_class,
    LONG interface_protocol);

// The first descriptor of `descriptor_type` at or after `start_position` inside the
// `total_length` bytes at `descriptor_buffer`, or nullptr.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptor_buffer, ULONG total_length,
                                             PVOID start_position, LONG descriptor_type);
