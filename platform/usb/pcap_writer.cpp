/*
 * Turns USB bus events into the records of a pcap file. An event is first laid out as a zeroed
 * usbmon header with its captured data behind it, its two Windows statuses folded into one
 * negative errno; Write then puts the pcap record header in front and appends the whole in one
 * call. Building a record touches no shared state, so the mutex guards just the file handle and
 * the error text. The first failure recorded in that text ends the capture: later writes return
 * false without touching the file.
 */
#include "platform/usb/pcap_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// pcap file header: magic for microsecond timestamps, version 2.4.
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint16_t kPcapVersionMajor = 2;
constexpr uint16_t kPcapVersionMinor = 4;

// Flags of the usbmon header: 0 means "present"; otherwise why the part is absent.
constexpr uint8_t kSetupPresent = 0;
constexpr uint8_t kSetupAbsent = '-';
constexpr uint8_t kDataPresent = 0;
constexpr uint8_t kDataInSubmission = '<';   // IN data comes with the completion
constexpr uint8_t kDataOutCompletion = '>';  // OUT data went with the submission

constexpr uint32_t kUrbDirIn = 0x0200;  // Linux URB transfer flag

// Offsets in the 64-byte usbmon header (Linux's struct mon_bin_hdr with its extension).
constexpr size_t kOffId = 0;
constexpr size_t kOffType = 8;
constexpr size_t kOffTransfer = 9;
constexpr size_t kOffEndpoint = 10;
constexpr size_t kOffDevice = 11;
constexpr size_t kOffBus = 12;
constexpr size_t kOffSetupFlag = 14;
constexpr size_t kOffDataFlag = 15;
constexpr size_t kOffSeconds = 16;
constexpr size_t kOffMicroseconds = 24;
constexpr size_t kOffStatus = 28;
constexpr size_t kOffUrbLength = 32;
constexpr size_t kOffDataLength = 36;
constexpr size_t kOffSetup = 40;
constexpr size_t kOffTransferFlags = 56;
// The flags take four of these last eight bytes. Packet leaves the other four zero, and likewise
// offsets 48 to 55, between the setup bytes and the flags.
static_assert(kOffTransferFlags + 8 == UsbmonPcapWriter::kUsbmonHeaderSize);

// Stores the value low byte first whatever the host's byte order, which is also what tells a pcap
// reader how to take the magic. A negative value is sign-extended by the cast and then cut to its
// size: -32 as int32_t becomes E0 FF FF FF. Nothing grows here, so offset + sizeof(T) must lie
// within the vector.
template <typename T>
void Put(std::vector<uint8_t>* bytes, size_t offset, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        (*bytes)[offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
}

template <typename T>
void Append(std::vector<uint8_t>* bytes, T value) {
    bytes->resize(bytes->size() + sizeof(T));
    Put(bytes, bytes->size() - sizeof(T), value);
}

bool IsIn(const UsbmonEvent& event) {
    return (event.endpoint & 0x80) != 0;
}

// Data goes in the direction it travels: OUT with the submission, IN with the completion.
bool CarriesData(const UsbmonEvent& event) {
    switch (event.type) {
        case UsbmonEventType::Submission:
            return !IsIn(event);
        case UsbmonEventType::Completion:
            return IsIn(event);
        case UsbmonEventType::Error:
            return false;
    }
    return false;
}

}  // namespace

int32_t UsbmonStatus(UsbmonEventType type, NTSTATUS status, USBD_STATUS usbd_status) {
    // Comes before the switches because a submission has no outcome yet; whatever statuses the
    // event holds are ignored.
    if (type == UsbmonEventType::Submission) return -EINPROGRESS;
    // The USBD status says what happened on the bus; the NTSTATUS is the fallback.
    switch (usbd_status) {
        case USBD_STATUS_STALL_PID:
        case USBD_STATUS_ENDPOINT_HALTED:
            return -EPIPE;
        case USBD_STATUS_CANCELED:
            return -ENOENT;
        case USBD_STATUS_DEV_NOT_RESPONDING:
            return -ETIMEDOUT;
        case USBD_STATUS_DEVICE_GONE:
            return type == UsbmonEventType::Error ? -ENODEV : -ESHUTDOWN;
        case USBD_STATUS_DATA_OVERRUN:
        case USBD_STATUS_BABBLE_DETECTED:
            return -EOVERFLOW;
        case USBD_STATUS_CRC:
            return -EILSEQ;
        case USBD_STATUS_INVALID_URB_FUNCTION:
        case USBD_STATUS_INVALID_PARAMETER:
        case USBD_STATUS_INVALID_PIPE_HANDLE:
            return -EINVAL;
        // A USBD status without a case, success included, decides nothing, so a failing NTSTATUS
        // beside it still shows as an error.
        default:
            break;
    }
    switch (status) {
        case STATUS_SUCCESS:
            return 0;
        case STATUS_PENDING:
            return -EINPROGRESS;
        case STATUS_CANCELLED:
            return -ENOENT;
        case STATUS_IO_TIMEOUT:
        // NT_SUCCESS holds for this code, as it does for STATUS_PENDING: without cases of their
        // own both would reach the default and be reported as 0.
        case STATUS_TIMEOUT:
            return -ETIMEDOUT;
        case STATUS_DEVICE_NOT_CONNECTED:
            return type == UsbmonEventType::Error ? -ENODEV : -ESHUTDOWN;
        case STATUS_DATA_OVERRUN:
        case STATUS_BUFFER_OVERFLOW:
            return -EOVERFLOW;
        case STATUS_INVALID_PARAMETER:
        case STATUS_INVALID_DEVICE_REQUEST:
            return -EINVAL;
        case STATUS_INSUFFICIENT_RESOURCES:
            return -ENOMEM;
        default:
            return NT_SUCCESS(status) ? 0 : -EPROTO;
    }
}

std::unique_ptr<UsbmonPcapWriter> UsbmonPcapWriter::Create(const std::filesystem::path& path,
                                                           std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        if (error != nullptr) *error = path.string() + ": cannot create: " + std::strerror(errno);
        return nullptr;
    }
    // From here the writer owns the handle, so the failure return below closes it through the
    // destructor.
    std::unique_ptr<UsbmonPcapWriter> writer(new UsbmonPcapWriter(file, path.string()));
    std::vector<uint8_t> header;
    Append<uint32_t>(&header, kPcapMagic);
    Append<uint16_t>(&header, kPcapVersionMajor);
    Append<uint16_t>(&header, kPcapVersionMinor);
    Append<int32_t>(&header, 0);   // time zone: UTC
    Append<uint32_t>(&header, 0);  // timestamp accuracy
    // The limit covers the usbmon header too, since that is part of each packet: 262144 + 64 =
    // 262208, the largest captured length Write can put in a record.
    Append<uint32_t>(&header, kSnapLength + kUsbmonHeaderSize);
    Append<uint32_t>(&header, kLinkTypeUsbLinuxMmapped);
    // WriteBytes expects the mutex held. The lock is declared after the writer, so on failure it
    // is released before the writer and its mutex are destroyed.
    std::lock_guard lock(writer->mutex_);
    if (!writer->WriteBytes(header) || std::fflush(file) != 0) {
        if (error != nullptr) *error = writer->error_;
        return nullptr;
    }
    return writer;
}

UsbmonPcapWriter::UsbmonPcapWriter(std::FILE* file, std::string path)
    : file_(file), path_(std::move(path)) {}

// Takes no lock: no other thread may still be using the writer. fclose writes out what stdio has
// buffered, so call Flush and then Error beforehand to learn whether the data was accepted.
UsbmonPcapWriter::~UsbmonPcapWriter() {
    std::fclose(file_);
}

std::vector<uint8_t> UsbmonPcapWriter::Packet(const UsbmonEvent& event) {
    const bool data = CarriesData(event);
    // The minimum is taken in size_t, before narrowing: 300000 bytes of data give 262144.
    const uint32_t captured =
        data ? static_cast<uint32_t>(std::min<size_t>(event.data.size(), kSnapLength)) : 0;

    std::vector<uint8_t> packet(kUsbmonHeaderSize, 0);
    Put<uint64_t>(&packet, kOffId, event.id);
    Put<uint8_t>(&packet, kOffType, static_cast<uint8_t>(event.type));
    Put<uint8_t>(&packet, kOffTransfer, static_cast<uint8_t>(event.transfer));
    Put<uint8_t>(&packet, kOffEndpoint, event.endpoint);
    Put<uint8_t>(&packet, kOffDevice, event.device);
    Put<uint16_t>(&packet, kOffBus, event.bus);
    // A setup packet attached to a completion or an error is ignored and flagged absent.
    const bool setup = event.type == UsbmonEventType::Submission && event.setup.has_value();
    Put<uint8_t>(&packet, kOffSetupFlag, setup ? kSetupPresent : kSetupAbsent);
    uint8_t data_flag = kDataPresent;
    if (event.type == UsbmonEventType::Submission && IsIn(event)) data_flag = kDataInSubmission;
    if (event.type == UsbmonEventType::Completion && !IsIn(event)) data_flag = kDataOutCompletion;
    Put<uint8_t>(&packet, kOffDataFlag, data_flag);
    // Whole seconds and the microseconds left over: 1234567890 ns gives 1 and 234567, the last 890
    // ns being dropped.
    Put<int64_t>(&packet, kOffSeconds, static_cast<int64_t>(event.timestamp_ns / 1000000000));
    Put<int32_t>(&packet, kOffMicroseconds,
                 static_cast<int32_t>(event.timestamp_ns % 1000000000 / 1000));
    Put<int32_t>(&packet, kOffStatus, UsbmonStatus(event.type, event.status, event.usbd_status));
    // Stored as the event gives it, not cut to the captured length.
    Put<uint32_t>(&packet, kOffUrbLength, event.urb_length);
    Put<uint32_t>(&packet, kOffDataLength, captured);
    if (setup) {
        const wire::SetupPacket& s = *event.setup;
        Put<uint8_t>(&packet, kOffSetup + 0, s.bmRequestType);
        Put<uint8_t>(&packet, kOffSetup + 1, s.bRequest);
        Put<uint16_t>(&packet, kOffSetup + 2, s.wValue);
        Put<uint16_t>(&packet, kOffSetup + 4, s.wIndex);
        Put<uint16_t>(&packet, kOffSetup + 6, s.wLength);
    }
    Put<uint32_t>(&packet, kOffTransferFlags, IsIn(event) ? kUrbDirIn : 0);
    packet.insert(packet.end(), event.data.begin(), event.data.begin() + captured);
    return packet;
}

bool UsbmonPcapWriter::Write(const UsbmonEvent& event) {
    const std::vector<uint8_t> packet = Packet(event);
    // The length before cutting, which lets a reader see the loss: 300000 bytes of OUT data give
    // 300064 here against a packet of 262208.
    const uint32_t original =
        static_cast<uint32_t>(kUsbmonHeaderSize + (CarriesData(event) ? event.data.size() : 0));
    std::vector<uint8_t> record;
    record.reserve(16 + packet.size());
    Append<uint32_t>(&record, static_cast<uint32_t>(event.timestamp_ns / 1000000000));
    Append<uint32_t>(&record, static_cast<uint32_t>(event.timestamp_ns % 1000000000 / 1000));
    Append<uint32_t>(&record, static_cast<uint32_t>(packet.size()));
    Append<uint32_t>(&record, original);
    record.insert(record.end(), packet.begin(), packet.end());
    // Header and packet go out under one lock, so records from different threads cannot
    // interleave. Their order in the file is the order of taking the lock, not necessarily that of
    // the timestamps.
    std::lock_guard lock(mutex_);
    return WriteBytes(record);
}

bool UsbmonPcapWriter::WriteBytes(const std::vector<uint8_t>& bytes) {
    // A short write may leave part of a record at the end of the file, and a reader would misread
    // anything appended after it.
    if (!error_.empty()) return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        error_ = path_ + ": cannot write: " + std::strerror(errno);
        return false;
    }
    return true;
}

void UsbmonPcapWriter::Flush() {
    std::lock_guard lock(mutex_);
    // A failure here is kept like a failed write, so it stops the capture too; an earlier error is
    // not overwritten.
    if (error_.empty() && std::fflush(file_) != 0) {
        error_ = path_ + ": cannot write: " + std::strerror(errno);
    }
}

std::string UsbmonPcapWriter::Error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

}  // namespace platform
