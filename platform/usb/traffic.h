// What the USB traffic recorder keeps of every URB that reaches the bus driver.
//
// Tests read these records to assert on exactly what crossed the wire and in which order; the pcap
// writer turns the same events into a usbmon capture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ntddk.h"
#include "usb.h"
#include "wire/usb_wire.h"

namespace platform {

struct UrbRecord {
    // Control: on the default pipe, the CLEAR_FEATURE of a pipe reset included. Other: a request
    // that puts nothing on the wire (an abort of a pipe).
    enum class Kind : uint8_t { Control, Bulk, SelectConfiguration, Other };
    uint64_t id = 0;        // ties the record to its usbmon S/C events
    uint64_t sequence = 0;  // the machine's order of events (Clock::NextSequence) at submission
    uint32_t device_address = 0;  // the bus's number of the device (changes on re-enumeration)
    Kind kind = Kind::Other;
    USHORT function = 0;        // URB_FUNCTION_*
    uint8_t endpoint = 0;       // with the direction bit; 0x00/0x80 for the default pipe; the
                                // aborted pipe's for an abort
    bool in = false;            // device to host
    wire::SetupPacket setup;    // control transfers only
    uint32_t requested = 0;     // TransferBufferLength at submission
    std::vector<uint8_t> data;  // OUT: what was sent; IN: what arrived (a long bulk IN: its
                                // first bytes, and only while it is among the latest few; see
                                // TrafficRecorder::SetBulkInKept and kBulkInHeads)
    uint32_t arrived = 0;       // IN: the bytes that arrived, also where `data` keeps fewer
    bool completed = false;
    NTSTATUS status = STATUS_PENDING;  // the IRP's final status
    USBD_STATUS usbd_status = USBD_STATUS_PENDING;
    bool failed_at_submission = false;  // refused inside IoCallDriver, never queued
    // The host controller started it on the wire (the device may have seen it). A refusal, an abort
    // and a URB failed or cancelled while it waited in its queue never were.
    bool reached_wire = false;
    bool by_bus = false;                // the hub's own enumeration request, not a client's
    uint64_t submit_ns = 0;
    uint64_t complete_ns = 0;
};

}  // namespace platform
