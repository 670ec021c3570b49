// The usbmon pcap writer: exact bytes of the file and its packets, the Linux statuses, and what
// tshark makes of a capture (when tshark is installed).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/usb/pcap_writer.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector, so the
// comparison in the caller fails, not the read. Callers destroy the writer first, so the file is
// complete by then.
std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// Reads four bytes, lowest first: 18, 0, 0, 0 gives 18. The top byte is widened to unsigned before
// the shift, since a value of 0x80 or more shifted by 24 would not fit an int. There is no bounds
// check: the caller must know that at + 4 lies within the vector.
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Both halves of one control transfer share the id 0x1000, which is what lets a reader pair them.
// A submission gets the setup packet and no data; any other type gets the statuses and the 18
// bytes that came back.
UsbmonEvent GetDeviceDescriptor(UsbmonEventType type) {
    UsbmonEvent event;
    event.id = 0x1000;
    event.type = type;
    event.transfer = UsbmonTransfer::Control;
    event.endpoint = 0x80;
    event.device = 5;
    event.bus = 1;
    event.urb_length = 18;
    // Chosen to show that nanoseconds are cut, not rounded: it becomes 1 second and 500250
    // microseconds, and the last 999 ns are dropped.
    event.timestamp_ns = 1'500'250'999;
    if (type == UsbmonEventType::Submission) {
        event.setup = wire::SetupPacket{0x80, 6, 0x0100, 0, 18};
    } else {
        event.status = STATUS_SUCCESS;
        event.usbd_status = USBD_STATUS_SUCCESS;
        event.data = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 3, 1};
    }
    return event;
}

// The four data bytes are filled in for every type, completions too, so the tests can see that the
// writer leaves them out where the direction says so. The statuses are left to the caller, which
// sets them for completions and errors.
UsbmonEvent BulkOut(UsbmonEventType type) {
    UsbmonEvent event;
    event.id = 0x2000;
    event.type = type;
    event.transfer = UsbmonTransfer::Bulk;
    event.endpoint = 0x01;
    event.device = 5;
    event.bus = 1;
    event.data = {0x03, 0x18, 0x04, 0x01};
    event.urb_length = 4;
    event.timestamp_ns = 2'000'000'000;
    return event;
}

class PcapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name together keep tests that run at the same time, in one
        // build tree or several, out of each other's files.
        directory_ = std::filesystem::temp_directory_path() /
                     ("vesk-pcap-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory_);
    }
    // Also runs after a failed ASSERT in the test body, so a failing test leaves no directory
    // behind.
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::filesystem::path directory_;
};

TEST_F(PcapTest, FileStartsWithTheUsbmonHeader) {
    std::string error;
    auto writer = UsbmonPcapWriter::Create(directory_ / "t.pcap", &error);
    ASSERT_NE(writer, nullptr) << error;
    // No packet is written: the 24 bytes compared below are what Create and the writer's end alone
    // leave in the file.
    writer.reset();
    EXPECT_EQ(ReadAll(directory_ / "t.pcap"),
              (std::vector<uint8_t>{0xd4, 0xc3, 0xb2, 0xa1,     // magic, microseconds
                                    0x02, 0x00, 0x04, 0x00,     // version 2.4
                                    0,    0,    0,    0,        // UTC
                                    0,    0,    0,    0,        // accuracy
                                    0x40, 0x00, 0x04, 0x00,     // snap length 256 KiB + 64
                                    0xdc, 0x00, 0x00, 0x00}));  // LINKTYPE_USB_LINUX_MMAPPED
}

// Packet returns the 64-byte usbmon header and the data, without the 16-byte pcap record header,
// so the offsets here count from the start of the usbmon header. They are 16 lower than in a
// record of the file.
TEST_F(PcapTest, PacketsCarryTheUsbmonHeaderAndTheDataOfTheirDirection) {
    // Control IN submission: setup present, data to come ('<'), -EINPROGRESS.
    EXPECT_EQ(
        UsbmonPcapWriter::Packet(GetDeviceDescriptor(UsbmonEventType::Submission)),
        (std::vector<uint8_t>{0x00, 0x10, 0,    0,    0, 0, 0,  0,  // id
                              'S',  2,    0x80, 5,    1, 0,  // type, control, endpoint, device, bus
                              0,    '<',                     // setup present, IN data later
                              1,    0,    0,    0,    0, 0, 0,  0,     // seconds
                              0x1a, 0xa2, 0x07, 0,                     // 500250 microseconds
                              0x8d, 0xff, 0xff, 0xff,                  // -EINPROGRESS
                              18,   0,    0,    0,    0, 0, 0,  0,     // urb length, data length
                              0x80, 6,    0,    1,    0, 0, 18, 0,     // setup packet
                              0,    0,    0,    0,    0, 0, 0,  0,     // interval, start frame
                              0,    2,    0,    0,    0, 0, 0,  0}));  // URB_DIR_IN, no descriptors

    // Its completion: no setup, 18 bytes of IN data.
    std::vector<uint8_t> completion =
        UsbmonPcapWriter::Packet(GetDeviceDescriptor(UsbmonEventType::Completion));
    ASSERT_EQ(completion.size(), 64u + 18u);
    EXPECT_EQ(completion[8], 'C');
    EXPECT_EQ(completion[14], '-');
    EXPECT_EQ(completion[15], 0);
    // Offset 28 is the status, which was -EINPROGRESS in the submission; offset 36 below is the
    // count of data bytes that follow the header.
    EXPECT_EQ(Le32(completion, 28), 0u);
    EXPECT_EQ(Le32(completion, 36), 18u);
    // Bytes 40 to 47 hold the setup packet in a submission. Here they must be zero, in step with
    // the '-' at offset 14.
    EXPECT_EQ(std::vector<uint8_t>(completion.begin() + 40, completion.begin() + 48),
              std::vector<uint8_t>(8, 0));
    EXPECT_EQ(completion[64], 18);

    // Bulk OUT: data with the submission, none with the completion ('>').
    std::vector<uint8_t> out = UsbmonPcapWriter::Packet(BulkOut(UsbmonEventType::Submission));
    EXPECT_EQ(out.size(), 68u);
    EXPECT_EQ(out[15], 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 64, out.end()),
              (std::vector<uint8_t>{0x03, 0x18, 0x04, 0x01}));
    // The event still holds its four data bytes, so the 64-byte size and the zero data length
    // below show that the direction decides, not whether data is there.
    UsbmonEvent done = BulkOut(UsbmonEventType::Completion);
    done.status = STATUS_SUCCESS;
    done.usbd_status = USBD_STATUS_SUCCESS;
    out = UsbmonPcapWriter::Packet(done);
    EXPECT_EQ(out.size(), 64u);
    EXPECT_EQ(out[15], '>');
    EXPECT_EQ(Le32(out, 36), 0u);
    // Offset 56 holds the transfer flags: 0x200 in the IN submission above, zero for an OUT
    // transfer.
    EXPECT_EQ(Le32(out, 56), 0u);
}

// The result depends on all three inputs. A submission is -EINPROGRESS whatever its statuses say,
// and a device that is gone gives -ESHUTDOWN for a completion but -ENODEV for an error event.
TEST(UsbmonStatusTest, MapsWindowsStatusesToLinuxOnes) {
    struct Case {
        UsbmonEventType type;
        NTSTATUS status;
        USBD_STATUS usbd;
        int32_t expected;
    };
    const UsbmonEventType C = UsbmonEventType::Completion;
    const UsbmonEventType E = UsbmonEventType::Error;
    // In the rows with USBD_STATUS_PENDING the USB status tells nothing, so the NTSTATUS picks the
    // result, as STATUS_IO_TIMEOUT gives -ETIMEDOUT. When that is only STATUS_UNSUCCESSFUL, the
    // last row expects the general -EPROTO.
    for (const Case& c : {
             Case{UsbmonEventType::Submission, STATUS_SUCCESS, USBD_STATUS_SUCCESS, -EINPROGRESS},
             Case{C, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0},
             Case{C, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, -EPIPE},
             Case{C, STATUS_UNSUCCESSFUL, USBD_STATUS_ENDPOINT_HALTED, -EPIPE},
             Case{C, STATUS_CANCELLED, USBD_STATUS_CANCELED, -ENOENT},
             Case{C, STATUS_CANCELLED, USBD_STATUS_PENDING, -ENOENT},
             Case{C, STATUS_IO_TIMEOUT, USBD_STATUS_PENDING, -ETIMEDOUT},
             Case{C, STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING, -ETIMEDOUT},
             Case{C, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, -ESHUTDOWN},
             Case{E, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, -ENODEV},
             Case{E, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_PENDING, -ENODEV},
             Case{C, STATUS_UNSUCCESSFUL, USBD_STATUS_BABBLE_DETECTED, -EOVERFLOW},
             Case{C, STATUS_DATA_OVERRUN, USBD_STATUS_DATA_OVERRUN, -EOVERFLOW},
             Case{C, STATUS_UNSUCCESSFUL, USBD_STATUS_CRC, -EILSEQ},
             Case{E, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, -EINVAL},
             Case{E, STATUS_INSUFFICIENT_RESOURCES, USBD_STATUS_PENDING, -ENOMEM},
             Case{C, STATUS_UNSUCCESSFUL, USBD_STATUS_PENDING, -EPROTO},
         }) {
        EXPECT_EQ(UsbmonStatus(c.type, c.status, c.usbd), c.expected)
            << std::hex << c.status << " " << c.usbd;
    }
}

TEST_F(PcapTest, LongTransfersAreCutToTheSnapLength) {
    std::string error;
    auto writer = UsbmonPcapWriter::Create(directory_ / "t.pcap", &error);
    ASSERT_NE(writer, nullptr);
    UsbmonEvent big = BulkOut(UsbmonEventType::Submission);
    // One hundred bytes over the limit, so each length field below shows whether it counts the cut
    // data or the full transfer.
    big.data.assign(UsbmonPcapWriter::kSnapLength + 100, 0x47);
    big.urb_length = static_cast<uint32_t>(big.data.size());
    ASSERT_TRUE(writer->Write(big));
    writer.reset();
    const std::vector<uint8_t> file = ReadAll(directory_ / "t.pcap");
    // File header 24, record header 16, usbmon header 64, then the data that was kept. The limit
    // applies to the data alone; the usbmon header comes on top of it.
    ASSERT_EQ(file.size(), 24u + 16u + 64u + UsbmonPcapWriter::kSnapLength);
    EXPECT_EQ(Le32(file, 24 + 8), 64u + UsbmonPcapWriter::kSnapLength);         // captured
    EXPECT_EQ(Le32(file, 24 + 12), 64u + UsbmonPcapWriter::kSnapLength + 100);  // on the wire
    // The packet starts at 40, after the 24 and 16 bytes of the two pcap headers. The urb length
    // keeps the full size, while the data length next to it must match the bytes really present.
    EXPECT_EQ(Le32(file, 40 + 32), UsbmonPcapWriter::kSnapLength + 100);        // urb length
    EXPECT_EQ(Le32(file, 40 + 36), UsbmonPcapWriter::kSnapLength);              // data length
}

TEST_F(PcapTest, ThreadsWriteWholeRecords) {
    std::string error;
    auto writer = UsbmonPcapWriter::Create(directory_ / "t.pcap", &error);
    ASSERT_NE(writer, nullptr);
    constexpr int kThreads = 4;
    constexpr int kRecords = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&writer, t] {
            for (int i = 0; i < kRecords; ++i) {
                UsbmonEvent event = BulkOut(UsbmonEventType::Submission);
                // The thread number sits in the high half of the id and fills the data as well, so
                // a record made of two threads' bytes would disagree with itself. Lengths run from
                // 0 to 6, so the records differ in size.
                event.id = static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(i);
                event.data.assign(static_cast<size_t>(i % 7), static_cast<uint8_t>(t));
                writer->Write(event);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    writer.reset();
    const std::vector<uint8_t> file = ReadAll(directory_ / "t.pcap");
    size_t at = 24;
    int records = 0;
    // Walks the file by the length each record gives for itself. A torn or overlapping write would
    // send the walk off course and fail one of the checks inside or after the loop.
    while (at + 16 <= file.size()) {
        const uint32_t length = Le32(file, at + 8);
        ASSERT_LE(at + 16 + length, file.size());
        // The id is stored lowest byte first: thread 2, record 5 is 05 00 00 00 02 00 00 00, so
        // byte 4 is the thread number.
        const uint8_t thread = static_cast<uint8_t>(file[at + 16 + 4]);  // high half of the id
        for (size_t i = 64; i < length; ++i) ASSERT_EQ(file[at + 16 + i], thread);
        at += 16 + length;
        ++records;
    }
    // Nothing may be left over after the last whole record, and the count below shows that none of
    // the 400 was lost.
    EXPECT_EQ(at, file.size());
    EXPECT_EQ(records, kThreads * kRecords);
}

TEST_F(PcapTest, SaysWhyAFileCannotBeCreated) {
    std::string error;
    // SetUp does not make the "missing" directory, so the open fails. Create then returns null and
    // puts the reason in the error string.
    EXPECT_EQ(UsbmonPcapWriter::Create(directory_ / "missing" / "t.pcap", &error), nullptr);
    EXPECT_THAT(error, HasSubstr("t.pcap: cannot create: No such file or directory"));
}

// tshark's reading of a capture, one line of fields per packet.
std::vector<std::string> Dissect(const std::filesystem::path& file) {
    const std::string command =
        "tshark -r '" + file.string() +
        "' -T fields -E separator=, -e usb.urb_id -e usb.urb_type -e usb.transfer_type"
        " -e usb.endpoint_address -e usb.device_address -e usb.bus_id -e usb.urb_status"
        " -e usb.urb_len -e usb.data_len -e usb.setup.bRequest -e usb.request_in"
        " -e usb.capdata 2>/dev/null";
    std::vector<std::string> lines;
    // If the pipe cannot be opened the result is empty, and the caller's comparison fails. A line
    // of more than 511 characters would come back as several entries, so the fields asked for must
    // stay short.
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        lines.push_back(line);
    }
    ::pclose(pipe);
    return lines;
}

TEST_F(PcapTest, TsharkDissectsTheCaptureAsUsbUrbs) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark is not installed";
    }
    std::string error;
    auto writer = UsbmonPcapWriter::Create(directory_ / "t.pcap", &error);
    ASSERT_NE(writer, nullptr) << error;
    writer->Write(GetDeviceDescriptor(UsbmonEventType::Submission));
    writer->Write(GetDeviceDescriptor(UsbmonEventType::Completion));
    writer->Write(BulkOut(UsbmonEventType::Submission));
    UsbmonEvent stalled = BulkOut(UsbmonEventType::Completion);
    stalled.status = STATUS_UNSUCCESSFUL;
    stalled.usbd_status = USBD_STATUS_STALL_PID;
    // A completion reports what was really moved, and the stalled transfer moved nothing.
    stalled.urb_length = 0;
    writer->Write(stalled);
    // Transfer type and bus are left at their defaults, which the expected lines below show as
    // bulk (0x03) and bus 1.
    UsbmonEvent read;
    read.id = 0x3000;
    read.type = UsbmonEventType::Submission;
    read.endpoint = 0x83;
    read.device = 5;
    read.urb_length = 39480;
    writer->Write(read);
    // The same event is used again, so the completion keeps the id 0x3000 and tshark can link it
    // to its submission.
    read.type = UsbmonEventType::Completion;
    read.status = STATUS_CANCELLED;
    read.usbd_status = USBD_STATUS_CANCELED;
    read.urb_length = 0;
    writer->Write(read);
    UsbmonEvent refused = BulkOut(UsbmonEventType::Error);
    refused.id = 0x4000;
    refused.status = STATUS_DEVICE_NOT_CONNECTED;
    refused.usbd_status = USBD_STATUS_DEVICE_GONE;
    writer->Write(refused);
    // The writer is still alive here, unlike in the tests that destroy it before reading, so its
    // output must be flushed before tshark opens the file.
    writer->Flush();
    ASSERT_EQ(writer->Error(), "");

    // The statuses are negative Linux error numbers: -115 EINPROGRESS, -32 EPIPE, -2 ENOENT, -19
    // ENODEV. The field before the last is the packet number of the matching submission, so
    // completions 2, 4 and 6 point to 1, 3 and 5; the refused transfer has no partner and leaves
    // it empty.
    EXPECT_THAT(Dissect(directory_ / "t.pcap"),
                ElementsAre("0x0000000000001000,'S',0x02,0x80,5,1,-115,18,0,6,,",
                            "0x0000000000001000,'C',0x02,0x80,5,1,0,18,18,,1,",
                            "0x0000000000002000,'S',0x03,0x01,5,1,-115,4,4,,,03180401",
                            "0x0000000000002000,'C',0x03,0x01,5,1,-32,0,0,,3,",
                            "0x0000000000003000,'S',0x03,0x83,5,1,-115,39480,0,,,",
                            "0x0000000000003000,'C',0x03,0x83,5,1,-2,0,0,,5,",
                            "0x0000000000004000,'E',0x03,0x01,5,1,-19,4,0,,,"));
}

}  // namespace
}  // namespace platform
