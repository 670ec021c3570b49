// A usbmon capture: USB traffic as a pcap file that Wireshark and tshark dissect as USB URBs.
//
// The file has link type 220 (LINKTYPE_USB_LINUX_MMAPPED): each packet is the 64-byte header of
// Linux's binary usbmon interface followed by the data bytes. An URB gives two packets: 'S' when it
// is submitted (with OUT data and, for control transfers, the setup packet) and 'C' when it
// completes (with IN data and the status); an URB refused at submission gives one 'E' packet.
// Statuses are those a Linux host controller reports (-EPIPE for a stall, ...), mapped from the
// NTSTATUS and USBD_STATUS the bus driver gives its URB.
//
// Usage (the bus's traffic recorder):
//
//     std::string error;
//     auto pcap = platform::UsbmonPcapWriter::Create("trace.pcap", &error);
//     if (!pcap) return error;
//     pcap->Write(submission);       // a UsbmonEvent per S, C or E
//     pcap->Write(completion);
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ntdef.h"
#include "usb.h"
#include "wire/usb_wire.h"

namespace platform {

enum class UsbmonEventType : uint8_t { Submission = 'S', Completion = 'C', Error = 'E' };
enum class UsbmonTransfer : uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };

struct UsbmonEvent {
    uint64_t id = 0;  // the same for an URB's S and C
    UsbmonEventType type = UsbmonEventType::Submission;
    UsbmonTransfer transfer = UsbmonTransfer::Bulk;
    uint8_t endpoint = 0;  // with the direction bit: 0x80 IN (also on the default pipe)
    uint8_t device = 0;    // the device's address on the bus
    uint16_t bus = 1;
    std::optional<wire::SetupPacket> setup;  // control submissions only
    NTSTATUS status = STATUS_PENDING;        // C and E: how the URB ended
    USBD_STATUS usbd_status = USBD_STATUS_PENDING;
    uint32_t urb_length = 0;    // S: bytes asked for; C: bytes moved
    std::vector<uint8_t> data;  // S: OUT data; C: IN data (other data is not written)
    uint64_t timestamp_ns = 0;  // bus clock
};

// The Linux URB status of an event: -EINPROGRESS for a submission; 0, -EPIPE (stall), -ENOENT
// (cancelled), -ETIMEDOUT, -ESHUTDOWN (device gone; -ENODEV when refused at submission),
// -EOVERFLOW (babble, overrun), -EILSEQ (CRC), -EINVAL (bad request) or -EPROTO otherwise.
int32_t UsbmonStatus(UsbmonEventType type, NTSTATUS status, USBD_STATUS usbd_status);

class UsbmonPcapWriter {
  public:
    // Bytes of data kept per packet; longer transfers are cut, as usbmon cuts them.
    static constexpr uint32_t kSnapLength = 256 * 1024;
    static constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;
    static constexpr size_t kUsbmonHeaderSize = 64;

    // Creates (or truncates) the file and writes the pcap header. On failure returns null and
    // says why in *error.
    static std::unique_ptr<UsbmonPcapWriter> Create(const std::filesystem::path& path,
                                                    std::string* error);
    ~UsbmonPcapWriter();
    UsbmonPcapWriter(const UsbmonPcapWriter&) = delete;
    UsbmonPcapWriter& operator=(const UsbmonPcapWriter&) = delete;

    // Appends one packet; safe from any thread. After a failed write the capture stops and
    // Write returns false; Error() says why.
    bool Write(const UsbmonEvent& event);
    void Flush();
    std::string Error() const;

    // The packet bytes (usbmon header and data) an event becomes.
    static std::vector<uint8_t> Packet(const UsbmonEvent& event);

  private:
    UsbmonPcapWriter(std::FILE* file, std::string path);
    bool WriteBytes(const std::vector<uint8_t>& bytes);  // under mutex_

    mutable std::mutex mutex_;
    std::FILE* file_;
    std::string path_;
    std::string error_;
};

}  // namespace platform
