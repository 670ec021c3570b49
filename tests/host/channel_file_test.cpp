// DVBv5 region and channel files: a written channel file as libdvbv5 itself reads it back, the
// errors that name the line for what libdvbv5 would let pass, every region file of the field,
// finding a channel by name, and the names of the delivery parameters.
#include "host/channel_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libdvbv5/dvb-file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/text_file.h"
#include "sim/sky/sky.h"

namespace {

using vesk::host::Channel;
using vesk::host::Tuning;

// Gives a test a directory of its own under the system's temporary directory, made before the body
// runs and deleted with all it holds afterwards. Because it starts empty, a test can compare
// Names() with the exact files it expects, and so notice a temporary file that a write left
// behind.
class DvbFiles : public ::testing::Test {
  protected:
    // The process id keeps test binaries running at once apart, and the test's name keeps the
    // tests of one process apart. GoogleTest names a parameterised test with a slash, as in
    // "Name/0", so for those the path gains one more level.
    DvbFiles()
        : dir_(std::filesystem::temp_directory_path() /
               ("vesk-dvbv5-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        // A process id can come round again, so a directory left by a run that was killed may be
        // here already; its files would spoil the checks on Names().
        std::filesystem::remove_all(dir_);
        // The plural form makes missing parents too, which the slash in a parameterised test's
        // name needs.
        std::filesystem::create_directories(dir_);
    }
    // Runs also after a failed ASSERT, which merely returns from the test body, so failing tests
    // clean up as well.
    ~DvbFiles() override { std::filesystem::remove_all(dir_); }

    // Puts the bytes down as they are, zero bytes included, and truncates a file that is there
    // already. The parent directory must exist.
    std::filesystem::path Write(const std::string& name, const std::string& contents) const {
        const std::filesystem::path path = dir_ / name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is whole before the path is handed to a reader.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    // Takes the file's bytes without translation. A file that cannot be opened gives an empty
    // string, so comparing with known contents also tells that the file exists.
    static std::string Text(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Bare file names without the directory, in whatever order the file system lists them: a
    // caller that expects more than one must sort first.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(dir_)) {
            names.push_back(item.path().filename().string());
        }
        return names;
    }

    // Absolute as long as the system's temporary directory is, and constant, so error texts can be
    // compared with strings built from it.
    const std::filesystem::path dir_;
};

// An 8 MHz tuning with the parameters spelled out, for the tests to change one by one. The
// delivery system is left at the default of Tuning, which the layout test below sees written as
// DVBT. The low-priority rate is NONE because there is no hierarchy here that would carry a second
// stream.
Tuning DvbT(uint32_t frequency_hz) {
    Tuning tuning;
    tuning.frequency_hz = frequency_hz;
    tuning.bandwidth_hz = 8'000'000;
    tuning.modulation = QAM_64;
    tuning.code_rate_hp = FEC_2_3;
    tuning.code_rate_lp = FEC_NONE;
    tuning.transmission_mode = TRANSMISSION_MODE_8K;
    tuning.guard_interval = GUARD_INTERVAL_1_32;
    tuning.hierarchy = HIERARCHY_NONE;
    tuning.inversion = INVERSION_AUTO;
    return tuning;
}

// Services of every shape a scan writes: several audio streams, radio (no video), parameters
// left AUTO, hierarchy with a low-priority rate, 7 MHz, DVB-T2, the largest ids and PIDs, a name
// beyond ASCII.
std::vector<Channel> ScannedChannels() {
    // Tests pick these channels by index and the FindChannel test relies on there being seven, so
    // a new shape belongs at the end, and the indices used there then need moving.
    std::vector<Channel> channels(7);
    channels[0] = {"Vesk One", "", 4001, DvbT(490'000'000), {0x100}, {0x101, 0x102}};
    // Radio in many languages: a line far longer than the longest enumerated value.
    channels[1] = {"Vesk Radio & Talk", "", 4002, DvbT(490'000'000), {}, {}};
    // PIDs 273 to 296: 24 numbers of three digits and 23 blanks make a value of 95 characters. The
    // limit on the length of enumerated values, tested further down, must not catch a PID list.
    for (uint16_t pid = 0x111; pid < 0x111 + 24; ++pid) channels[1].audio_pids.push_back(pid);
    // A default Tuning stands for "not known". The frequency is the one thing that must be filled
    // in, since a channel without it is refused on writing.
    channels[2] = {"Auto", "", 17, Tuning{}, {0x200}, {0x201}};
    channels[2].tuning.frequency_hz = 506'000'000;
    channels[3] = {"Hierarchy", "", 9, DvbT(514'000'000), {0x300}, {0x301}};
    channels[3].tuning.hierarchy = HIERARCHY_2;
    // With a hierarchy there is a low-priority stream, so this rate now has a real value,
    // different from the high-priority 2/3; a reader or writer that swapped the two would be
    // noticed.
    channels[3].tuning.code_rate_lp = FEC_1_2;
    channels[3].tuning.modulation = QAM_16;
    channels[3].tuning.transmission_mode = TRANSMISSION_MODE_2K;
    channels[3].tuning.guard_interval = GUARD_INTERVAL_1_4;
    channels[3].tuning.inversion = INVERSION_ON;
    // The upper ends: 65535 is the largest 16-bit service id, and 0x1FFF, which is 8191, the
    // largest 13-bit PID.
    channels[4] = {"VHF seven", "", 65535, DvbT(177'500'000), {0x1FFE}, {0x1FFF}};
    channels[4].tuning.bandwidth_hz = 7'000'000;
    channels[5] = {"Second generation", "", 1, DvbT(530'000'000), {0x20}, {}};
    channels[5].tuning.system = SYS_DVBT2;
    // 256-QAM is a constellation DVB-T2 has and DVB-T has not.
    channels[5].tuning.modulation = QAM_256;
    // A name as the SDT gave it, in UTF-8 and with brackets, made writable.
    channels[6] = {vesk::host::WritableChannelName("K\xC3\xB6ln [+1]", 2), "", 2,
                   DvbT(538'000'000), {0x30}, {0x31}};
    return channels;
}

// Lets a unique_ptr own what the C library allocated. The entries hang off the file and are freed
// with it, so a dvb_entry pointer must not outlive the owner.
struct DvbFileDeleter {
    void operator()(dvb_file* file) const { dvb_file_free(file); }
};

// Reads one written file twice, through the library and through our reader, and compares both with
// the channels that went in. Reading it with our own code alone would miss an error that writer
// and reader share.
TEST_F(DvbFiles, ChannelFileReadsBackTheSameThroughLibdvbv5AndOurReader) {
    const std::vector<Channel> channels = ScannedChannels();
    const std::filesystem::path path = dir_ / "channels.conf";
    ASSERT_EQ(vesk::host::WriteChannelFile(path, channels), "");

    // libdvbv5 itself, as the DVBv5 zap tool reads the file.
    std::unique_ptr<dvb_file, DvbFileDeleter> read(
        dvb_read_file_format(path.c_str(), SYS_UNDEFINED, FILE_DVBV5));
    // The library answers a file it cannot read with a null pointer, and the loop below would
    // follow it.
    ASSERT_TRUE(read);
    // Walks the library's linked list and our vector in step, so the order of the channels is
    // checked along with their contents.
    size_t index = 0;
    for (dvb_entry* entry = read->first_entry; entry; entry = entry->next, ++index) {
        // Stops before channels[index] would run past the end, should the library see more entries
        // than were written.
        ASSERT_LT(index, channels.size());
        const Channel& want = channels[index];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(std::string(entry->channel), want.name);
        EXPECT_EQ(entry->service_id, want.service_id);
        // The library keeps a pointer and a length. With no PIDs the length is 0 and the range is
        // empty, which is what the radio channel, without video, expects.
        EXPECT_EQ(std::vector<uint16_t>(entry->video_pid, entry->video_pid + entry->video_pid_len),
                  want.video_pids);
        EXPECT_EQ(std::vector<uint16_t>(entry->audio_pid, entry->audio_pid + entry->audio_pid_len),
                  want.audio_pids);
        // The library stores delivery parameters as pairs of a command and a 32-bit value, hence
        // one table that pairs each command with the field it must equal.
        const std::pair<uint32_t, uint32_t> properties[] = {
            {DTV_DELIVERY_SYSTEM, want.tuning.system},
            {DTV_FREQUENCY, want.tuning.frequency_hz},
            {DTV_BANDWIDTH_HZ, want.tuning.bandwidth_hz},
            {DTV_MODULATION, want.tuning.modulation},
            {DTV_CODE_RATE_HP, want.tuning.code_rate_hp},
            {DTV_CODE_RATE_LP, want.tuning.code_rate_lp},
            {DTV_TRANSMISSION_MODE, want.tuning.transmission_mode},
            {DTV_GUARD_INTERVAL, want.tuning.guard_interval},
            {DTV_HIERARCHY, want.tuning.hierarchy},
            {DTV_INVERSION, want.tuning.inversion},
        };
        for (const auto& [command, value] : properties) {
            uint32_t got = 0;
            // Returns 0 when the entry holds the property. Asserted, because otherwise the
            // comparison would look at the initial 0 and could hide a missing key behind a value
            // that is 0 itself.
            ASSERT_EQ(dvb_retrieve_entry_prop(entry, command, &got), 0) << dvb_cmd_name(command);
            EXPECT_EQ(got, value) << dvb_cmd_name(command);
        }
    }
    // Catches a list that ended early; one that is too long has already failed inside the loop.
    EXPECT_EQ(index, channels.size());

    // And our reader: the same channels (the format has no place for the provider).
    const vesk::host::ChannelsRead ours = vesk::host::ReadChannelFile(path);
    ASSERT_EQ(ours.error, "");
    // Must hold before the loop, which indexes both vectors with the same i.
    ASSERT_EQ(ours.channels.size(), channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
        SCOPED_TRACE(channels[i].name);
        EXPECT_EQ(ours.channels[i].name, channels[i].name);
        EXPECT_EQ(ours.channels[i].service_id, channels[i].service_id);
        EXPECT_EQ(ours.channels[i].tuning, channels[i].tuning);
        EXPECT_EQ(ours.channels[i].video_pids, channels[i].video_pids);
        EXPECT_EQ(ours.channels[i].audio_pids, channels[i].audio_pids);
    }
    // Nothing beside it: the temporary file is gone.
    EXPECT_EQ(Names(), std::vector<std::string>{"channels.conf"});
}

// libdvbv5 takes "[CHANNEL]", in any case, for an entry without a name; a service may be called
// that, and a scan writes it so: it must be found by its name again.
TEST_F(DvbFiles, ServiceNamedLikeTheNamelessPlaceholderKeepsItsName) {
    // Two names that differ from each other, and from the placeholder, in case alone.
    std::vector<Channel> channels = {ScannedChannels()[0], ScannedChannels()[1]};
    channels[0].name = "Channel";
    channels[1].name = "CHANNEL";
    const std::filesystem::path path = dir_ / "channels.conf";
    ASSERT_EQ(vesk::host::WriteChannelFile(path, channels), "");
    const vesk::host::ChannelsRead read = vesk::host::ReadChannelFile(path);
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.channels.size(), 2u);
    EXPECT_EQ(read.channels[0].name, "Channel");
    EXPECT_EQ(read.channels[1].name, "CHANNEL");
    std::string error;
    // The exact spelling wins over "Channel", which matches too when case is ignored. The result
    // points into the vector passed in, so comparing addresses shows which element was chosen.
    EXPECT_EQ(vesk::host::FindChannel(read.channels, "CHANNEL", &error), &read.channels[1]) << error;
}

// libdvbv5 reads each line as C text, up to a zero byte; our checks of the text read the same.
TEST_F(DvbFiles, ZeroByteEndsWhatALineSays) {
    using namespace std::string_literals;
    // The s suffix makes a std::string of the full length; a plain literal would end at its first
    // zero byte. The section line then reads as "[Vesk", so the name is Vesk even though the
    // bracket comes after the zero, and the id line reads as "SERVICE_ID = 7" without the x.
    const std::filesystem::path path =
        Write("zero.conf", "[Vesk\0 One]\n\tSERVICE_ID = 7\0x\n\tVIDEO_PID = 256\n"
                           "\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 490000000\n"s);
    const vesk::host::ChannelsRead read = vesk::host::ReadChannelFile(path);
    ASSERT_EQ(read.error, "");
    ASSERT_EQ(read.channels.size(), 1u);
    EXPECT_EQ(read.channels[0].name, "Vesk");
    EXPECT_EQ(read.channels[0].service_id, 7);
}

// Compares the text byte for byte, where the round trip above would accept any spelling both
// readers take.
TEST_F(DvbFiles, ChannelFileHasTheZapToolsLayout) {
    const std::vector<Channel> channels = {ScannedChannels()[0]};
    const std::filesystem::path path = dir_ / "one.conf";
    ASSERT_EQ(vesk::host::WriteChannelFile(path, channels), "");
    // PIDs come out in decimal: 0x100 is 256, and 0x101 and 0x102 become "257 258" on one line.
    // The blanks around '=' matter, as a key without one before it is refused on reading. An empty
    // line closes the entry.
    EXPECT_EQ(Text(path),
              "[Vesk One]\n"
              "\tSERVICE_ID = 4001\n"
              "\tVIDEO_PID = 256\n"
              "\tAUDIO_PID = 257 258\n"
              "\tDELIVERY_SYSTEM = DVBT\n"
              "\tFREQUENCY = 490000000\n"
              "\tBANDWIDTH_HZ = 8000000\n"
              "\tMODULATION = QAM/64\n"
              "\tCODE_RATE_HP = 2/3\n"
              "\tCODE_RATE_LP = NONE\n"
              "\tTRANSMISSION_MODE = 8K\n"
              "\tGUARD_INTERVAL = 1/32\n"
              "\tHIERARCHY = NONE\n"
              "\tINVERSION = AUTO\n"
              "\n");
}

// A channel file that cannot be written whole leaves what was there, and nothing else.
TEST_F(DvbFiles, FailedWriteLeavesTheOldFileAndNoHalfFile) {
    const std::filesystem::path path = Write("channels.conf", "old contents\n");
    struct Case {
        const char* what;
        std::vector<Channel> channels;
        const char* error;  // after "PATH: "
    };
    // The faulty channel is the fourth here, so there are valid ones before it: a writer that
    // wrote straight into the target would have replaced the old contents by the time it met the
    // fault.
    std::vector<Channel> unnamed = ScannedChannels();
    unnamed[3].name = "";
    std::vector<Channel> bracket = ScannedChannels();
    bracket[5].name = "News [HD]";
    std::vector<Channel> padded = ScannedChannels();
    padded[1].name = " Radio";
    std::vector<Channel> tuned_nowhere = ScannedChannels();
    tuned_nowhere[2].tuning.frequency_hz = 0;
    std::vector<Channel> pid = ScannedChannels();
    // 0x2000 is 8192, one more than the 13 bits of a PID hold.
    pid[0].audio_pids.push_back(0x2000);
    const Case cases[] = {
        {"unnamed", unnamed, "a channel without a name"},
        {"bracket", bracket,
         "channel name \"News [HD]\" cannot be written: a name is read up to ']', without "
         "brackets, line breaks or blanks at its ends"},
        {"padded", padded,
         "channel name \" Radio\" cannot be written: a name is read up to ']', without brackets, "
         "line breaks or blanks at its ends"},
        {"no frequency", tuned_nowhere, "channel \"Auto\" has no frequency"},
        {"pid", pid, "channel \"Vesk One\" has a PID above 8191"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same file serves all the cases in turn, so a case that damaged it would show at
        // once, in the two checks that follow.
        EXPECT_EQ(vesk::host::WriteChannelFile(path, c.channels), path.string() + ": " + c.error);
        EXPECT_EQ(Text(path), "old contents\n");
        EXPECT_EQ(Names(), std::vector<std::string>{"channels.conf"});
    }
    // Here the operating system refuses, not the check of the channels: the reason after the path
    // is its error text, first for a directory that does not exist, then for a target that is one.
    const std::filesystem::path nowhere = dir_ / "missing" / "channels.conf";
    EXPECT_EQ(vesk::host::WriteChannelFile(nowhere, ScannedChannels()),
              nowhere.string() + ": No such file or directory");
    EXPECT_EQ(vesk::host::WriteChannelFile(dir_, ScannedChannels()),
              dir_.string() + ": Is a directory");
}

// A link is followed: the file it points at is replaced, and the link stays a link.
TEST_F(DvbFiles, WriteThroughALinkReplacesWhatItPointsAt) {
    const std::vector<Channel> channels = ScannedChannels();
    // Writes to a plain file first, to have the right bytes for comparison, then removes it so
    // that it is not among the names listed at the end.
    ASSERT_EQ(vesk::host::WriteChannelFile(dir_ / "expected", channels), "");
    const std::string expected = Text(dir_ / "expected");
    std::filesystem::remove(dir_ / "expected");
    Write("real.conf", "old contents\n");
    // A relative target is resolved from the directory the link is in, not from the working
    // directory of the process; a writer that opened the bare text of the link would miss the
    // file.
    std::filesystem::create_symlink("real.conf", dir_ / "channels.conf");
    // A link to a file not made yet: the file is made where it points.
    std::filesystem::create_symlink(dir_ / "later.conf", dir_ / "dangling.conf");
    for (const char* link : {"channels.conf", "dangling.conf"}) {
        SCOPED_TRACE(link);
        ASSERT_EQ(vesk::host::WriteChannelFile(dir_ / link, channels), "");
        EXPECT_TRUE(std::filesystem::is_symlink(dir_ / link));
    }
    EXPECT_EQ(Text(dir_ / "real.conf"), expected);
    EXPECT_EQ(Text(dir_ / "later.conf"), expected);
    std::vector<std::string> names = Names();
    std::sort(names.begin(), names.end());
    // Two links and two files: the temporary file of neither write is left.
    EXPECT_EQ(names, (std::vector<std::string>{"channels.conf", "dangling.conf", "later.conf",
                                               "real.conf"}));
}

// A pipe (or a device, such as /dev/stdout) is written where it is: a file renamed over it would
// replace it.
TEST_F(DvbFiles, WriteToAPipeWritesIntoThePipe) {
    // One channel keeps the text small enough for the pipe to take it without anyone reading
    // meanwhile.
    const std::vector<Channel> channels = {ScannedChannels()[0]};
    ASSERT_EQ(vesk::host::WriteChannelFile(dir_ / "expected", channels), "");
    const std::string expected = Text(dir_ / "expected");
    const std::filesystem::path pipe = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
    // Open for reading and writing, the writer finds a reader and does not wait for one; the file
    // is far smaller than the pipe holds.
    const int reader = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    // The check made before a scan must accept a pipe and put nothing into it: any byte it wrote
    // would come out ahead of the file in the read below.
    EXPECT_EQ(formats::UnwritableFileReason(pipe), "");
    ASSERT_EQ(vesk::host::WriteChannelFile(pipe, channels), "");
    // One byte more than expected, so that surplus output makes the result longer instead of going
    // unseen.
    std::string got(expected.size() + 1, '\0');
    const ssize_t size = ::read(reader, got.data(), got.size());
    ::close(reader);
    // On an empty pipe a non-blocking read fails with EAGAIN and gives -1, so a write that went
    // elsewhere ends here rather than hanging the test.
    ASSERT_GE(size, 0) << std::strerror(errno);
    got.resize(static_cast<size_t>(size));
    EXPECT_EQ(got, expected);
    struct stat status {};
    // Looks at the directory entry itself, without following a link. Had a file been renamed over
    // the pipe, this would find a regular file.
    ASSERT_EQ(::lstat(pipe.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    std::vector<std::string> names = Names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"expected", "pipe"}));
}

// A file replaced keeps its mode; a new one has what the umask leaves of 0666, as any new file.
TEST_F(DvbFiles, WriteKeepsTheModeOrFollowsTheUmask) {
    // The mask keeps the permission bits with set-id and sticky, and drops the file type that
    // st_mode also carries. The check inside is an EXPECT because an ASSERT cannot be used in a
    // function that returns a value.
    const auto mode = [](const std::filesystem::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        return status.st_mode & 07777;
    };
    // The umask belongs to the whole process, so the old one is kept and put back at the end. With
    // 027 a new file gets 0666 less 027, which is 0640.
    const mode_t umask_before = ::umask(027);
    // Of these modes 0600 and 0664 differ from the 0640 a fresh file would get, so they show that
    // the old mode was carried over and not merely met by chance.
    for (mode_t kept : {0600, 0664, 0640}) {
        SCOPED_TRACE(kept);
        const std::filesystem::path path = Write("old.conf", "old contents\n");
        // Unlike creating a file, chmod is not subject to the umask, so the file has exactly this
        // mode before the write.
        ASSERT_EQ(::chmod(path.c_str(), kept), 0);
        EXPECT_EQ(vesk::host::WriteChannelFile(path, ScannedChannels()), "");
        EXPECT_EQ(mode(path), kept);
    }
    EXPECT_EQ(vesk::host::WriteChannelFile(dir_ / "new.conf", ScannedChannels()), "");
    EXPECT_EQ(mode(dir_ / "new.conf"), 0640u);
    ::umask(umask_before);
}

// The check made before a scan tries what the write will do: a name the temporary file beside it
// cannot have (too long) is refused although the directory is writable.
TEST_F(DvbFiles, UnwritableReasonTriesTheTemporaryFile) {
    EXPECT_EQ(formats::UnwritableFileReason(dir_ / "channels.conf"), "");
    // A name of 250 bytes is itself within the usual limit of 255, so the refusal comes from the
    // longer name of the temporary file.
    EXPECT_EQ(formats::UnwritableFileReason(dir_ / std::string(250, 'c')), std::strerror(ENAMETOOLONG));
    EXPECT_EQ(formats::UnwritableFileReason(dir_), std::strerror(EISDIR));
    EXPECT_EQ(formats::UnwritableFileReason(dir_ / "missing" / "channels.conf"),
              std::strerror(ENOENT));
    // Trying leaves nothing behind.
    EXPECT_TRUE(Names().empty());
}

// What reading `path` as a channel file or as a region file says: nothing read, nothing on stderr,
// one error line.
std::string ReadingError(bool channels, const std::filesystem::path& path) {
    ::testing::internal::CaptureStderr();
    std::string error;
    if (channels) {
        // Both branches end alike: no partial result is handed out with an error, and the text is
        // moved from the local result so that one check can serve both readers.
        vesk::host::ChannelsRead read = vesk::host::ReadChannelFile(path);
        EXPECT_TRUE(read.channels.empty());
        error = std::move(read.error);
    } else {
        vesk::host::RegionRead read = vesk::host::ReadRegionFile(path);
        EXPECT_TRUE(read.entries.empty());
        error = std::move(read.error);
    }
    // Ends the capture begun at the top, which has to happen before the next call, as GoogleTest
    // allows one capture of stderr at a time. The library's own complaints would turn up here.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    return error;
}

// No line number follows the path, since no line was read.
TEST_F(DvbFiles, PathsThatAreNoFileAreNamed) {
    for (bool channels : {true, false}) {
        EXPECT_EQ(ReadingError(channels, dir_ / "missing"), (dir_ / "missing").string() + ": no such file");
        EXPECT_EQ(ReadingError(channels, dir_), dir_.string() + ": is a directory");
    }
}

TEST(WritableChannelName, IsWhatAChannelFileReadsBackTheSame) {
    struct Case {
        const char* service_name;
        const char* written;
    };
    // Brackets become parentheses, and a line break becomes a blank character by character, so
    // "\r\n" gives two. Blanks at the ends go. If nothing is left, as with " \n ", the service id
    // makes the name.
    const Case cases[] = {
        {"Vesk One", "Vesk One"},          {"News [HD]", "News (HD)"},
        {"  Radio\t", "Radio"},            {"Two\r\nLines", "Two  Lines"},
        {"]", ")"},                        {" \n ", "Service 4001"},
        {"", "Service 4001"},              {"K\xC3\xB6ln", "K\xC3\xB6ln"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vesk::host::WritableChannelName(c.service_name, 4001), c.written) << c.service_name;
    }
}

// A region or channel file that does not read, with the line where there is one.
struct BadFile {
    bool channels;  // read as a channel file, else as a region file
    // Serves as the file's name as well as the label of the test, so it must not contain a slash.
    const char* name;
    std::string contents;
    // Starts with the colon, followed by the line number where there is one, as it is appended
    // directly to the path.
    const char* error;  // after the file's path
};

// GoogleTest finds this by the type of its argument, so it must stay in the namespace of BadFile.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const BadFile& bad, std::ostream* out) {
    *out << (bad.channels ? "channels " : "region ") << bad.name;
}

// Joins the temporary directory of DvbFiles with a parameter; GoogleTest builds a new fixture, and
// so a new directory, for each value.
class DvbBadFile : public DvbFiles, public ::testing::WithParamInterface<BadFile> {};

TEST_P(DvbBadFile, IsRefusedWithOneLineNamingTheFileAndLine) {
    const BadFile& bad = GetParam();
    const std::filesystem::path path = Write(bad.name, bad.contents);
    // Compares the whole message, so a second line or extra words would fail too.
    EXPECT_EQ(ReadingError(bad.channels, path), path.string() + bad.error);
}

constexpr const char* GOOD_ENTRY =
    "[Vesk One]\n\tSERVICE_ID = 4001\n\tVIDEO_PID = 256\n\tAUDIO_PID = 257\n"
    "\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 490000000\n";

// Puts the faulty entry after a good one. This shows that lines are counted through the file, not
// within a section, and that the good entry is not returned when a later one fails.
std::string AfterGood(const char* entry) { return std::string(GOOD_ENTRY) + entry; }

const std::string BAD_KEY = AfterGood("[Two]\n\tFREQUENCY = 474000000\n\tDELIVERY_SYSTEM = DVBT\n\tPROVIDER = Vesk\n");
const std::string SQUEEZED = AfterGood("[Two]\n\tFREQUENCY = 474000000\n\tDELIVERY_SYSTEM = DVBT\n\tSERVICE_ID=7\n");
// The key ends at the first blank, so the error speaks of VIDEO and not of "VIDEO PID".
const std::string SPACED_KEY = AfterGood("[Two]\n\tFREQUENCY = 474000000\n\tDELIVERY_SYSTEM = DVBT\n\tVIDEO PID = 7\n");
const std::string WORD_FREQUENCY = AfterGood("[Two]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 490MHz\n");
const std::string ZERO_FREQUENCY = AfterGood("[Two]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 0\n");
const std::string HERTZ_FREQUENCY = AfterGood("[Two]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 999\n");
// The last value below the limit: one hertz more is 1 MHz.
const std::string BELOW_MHZ_FREQUENCY = AfterGood("[Two]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 999999\n");
// 4294967296 is 2 to the power of 32, one more than 32 bits hold; cut to that width it would turn
// into 0.
const std::string HUGE_FREQUENCY = AfterGood("[Two]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 4294967296\n");
// One above the largest 16-bit id; cut to 16 bits it would become service 0.
const std::string BIG_SERVICE = AfterGood("[Two]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 474000000\n\tSERVICE_ID = 65536\n");
// Numbers are decimal: 0x100 is refused although as hexadecimal it would be a valid PID, 256.
const std::string HEX_PID = AfterGood("[Two]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 474000000\n\tVIDEO_PID = 0x100\n");
// 257 is valid and 8192 is one too high. One bad PID refuses the list, and the error quotes the
// value whole.
const std::string HIGH_PID = AfterGood("[Two]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 474000000\n\tAUDIO_PID = 257 8192\n");
// A '#' opens a comment at the start of a line, not after a value, where it counts as part of the
// value.
const std::string COMMENTED_PIDS = AfterGood("[Two]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 474000000\n\tAUDIO_PID = 257 # two\n");
const std::string OTHER_PID = AfterGood("[Two]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 474000000\n\tPID_06 = -1\n");
const std::string NEGATIVE_BANDWIDTH = AfterGood("[Two]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 474000000\n\tBANDWIDTH_HZ = -8000000\n");
const std::string NO_FREQUENCY = AfterGood("\n# the second\n[Two]\n\tDELIVERY_SYSTEM = DVBT\n\tSERVICE_ID = 5\n");
const std::string NO_SYSTEM = AfterGood("[Two]\n\tFREQUENCY = 474000000\n");
// A name of nothing but blanks counts as no name.
const std::string NO_NAME = AfterGood("[ ]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 474000000\n");
const std::string BAD_MODULATION = AfterGood("[Two]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 474000000\n\tMODULATION = QAM/65\n");
// libdvbv5 would write its message about these into a buffer they overrun: refused before.
const std::string LONG_MODULATION = AfterGood(("[Two]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 474000000\n\tMODULATION = " + std::string(48, 'Q') + "\n").c_str());
// The 48 letters are the same as for MODULATION above, but under a key in lower case. The
// temporary string lives until the end of the statement, by when AfterGood has copied it.
const std::string LONG_LOWERCASE = AfterGood(("[Two]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 474000000\n\tcode_rate_hp = " + std::string(48, 'Q') + "\n").c_str());
const std::string LONG_COUNTRY = AfterGood(("[Two]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 474000000\n\tCOUNTRY = " + std::string(60, 'Q') + "\n").c_str());
// Traced: the leading '=' is skipped, the text up to the next one is "MODULATION X", and without
// its last character and the blank before it the key is MODULATION. A check that took the line at
// its face would not see an enumerated key here.
const std::string LONG_CUT_KEY = AfterGood(("[Two]\n\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 474000000\n\t=MODULATION X=" + std::string(60, 'Q') + "\n").c_str());
// Trailing blanks count towards the length: DVBT and 60 blanks make 64 characters, so a valid word
// is refused, and the error shows the start of the value with its blanks.
const std::string BLANKS_AFTER_SYSTEM = AfterGood(("[Two]\n\tDELIVERY_SYSTEM = DVBT" + std::string(60, ' ') + "\n\tFREQUENCY = 474000000\n").c_str());

// Each value becomes a test of its own. The flag in front picks the reader, so a case is tried
// with one of the two, not both. An empty or comment-only file has no line to blame, and its error
// follows the path directly.
INSTANTIATE_TEST_SUITE_P(
    Files, DvbBadFile,
    ::testing::Values(
        BadFile{true, "empty", "", ": no entries"},
        BadFile{false, "comments", "# nothing\n\n  # here\n", ": no entries"},
        BadFile{true, "orphan", "#\n\tFREQUENCY = 1\n", ":2: key/value without a channel group"},
        BadFile{true, "bad key", BAD_KEY, ":10: unknown key PROVIDER"},
        BadFile{true, "squeezed", SQUEEZED,
                ":10: a blank is needed before '=' in \"SERVICE_ID=7\""},
        BadFile{true, "spaced key", SPACED_KEY, ":10: unknown key VIDEO"},
        BadFile{true, "word frequency", WORD_FREQUENCY,
                ":9: value 490MHz is invalid for FREQUENCY"},
        BadFile{false, "zero frequency", ZERO_FREQUENCY,
                ":9: value 0 is invalid for FREQUENCY"},
        // Below 1 MHz the frequency would reach the receiver as 0 kHz, which is none.
        BadFile{false, "frequency in hertz", HERTZ_FREQUENCY,
                ":9: value 999 is invalid for FREQUENCY"},
        BadFile{true, "frequency below 1 MHz", BELOW_MHZ_FREQUENCY,
                ":9: value 999999 is invalid for FREQUENCY"},
        BadFile{false, "huge frequency", HUGE_FREQUENCY,
                ":9: value 4294967296 is invalid for FREQUENCY"},
        BadFile{true, "big service", BIG_SERVICE,
                ":10: value 65536 is invalid for SERVICE_ID"},
        BadFile{true, "hex pid", HEX_PID, ":10: value 0x100 is invalid for VIDEO_PID"},
        BadFile{true, "high pid", HIGH_PID, ":10: value 257 8192 is invalid for AUDIO_PID"},
        BadFile{true, "commented pids", COMMENTED_PIDS,
                ":10: value 257 # two is invalid for AUDIO_PID"},
        BadFile{false, "other pid", OTHER_PID, ":10: value -1 is invalid for PID_06"},
        BadFile{false, "negative bandwidth", NEGATIVE_BANDWIDTH,
                ":10: value -8000000 is invalid for BANDWIDTH_HZ"},
        BadFile{true, "no frequency", NO_FREQUENCY, ":9: [Two] has no FREQUENCY"},
        BadFile{false, "no system", NO_SYSTEM, ":7: [Two] has no DELIVERY_SYSTEM"},
        BadFile{true, "no name", NO_NAME, ":7: a section without a name"},
        BadFile{false, "bad modulation", BAD_MODULATION,
                ":10: value QAM/65 is invalid for MODULATION"},
        BadFile{true, "long modulation", LONG_MODULATION,
                ":10: value QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ... is invalid for MODULATION"},
        // libdvbv5 finds a key without regard to case.
        BadFile{false, "long value of a lower-case key", LONG_LOWERCASE,
                ":10: value QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ... is invalid for code_rate_hp"},
        BadFile{true, "long country", LONG_COUNTRY,
                ":10: value QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ... is invalid for COUNTRY"},
        // libdvbv5's key: past any '=' that opens the line, up to the next '=', without the last
        // character and the blanks before it.
        BadFile{false, "long value of a cut key", LONG_CUT_KEY,
                ":10: value QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ... is invalid for MODULATION"},
        BadFile{false, "blanks after the system", BLANKS_AFTER_SYSTEM,
                ":8: value DVBT                                    ... is invalid for "
                "DELIVERY_SYSTEM"}));

// Every DVB-T region file of dtv-scan-tables reads, each entry on the line of its section.
TEST_F(DvbFiles, EveryRegionFileOfTheFieldReads) {
    // Counted so that the test cannot pass on a directory with few or no files in it, where the
    // loop would check nothing.
    size_t files = 0;
    for (const auto& item : std::filesystem::directory_iterator("/usr/share/dvb/dvb-t")) {
        const vesk::host::RegionRead region = vesk::host::ReadRegionFile(item.path());
        ASSERT_EQ(region.error, "");
        ASSERT_FALSE(region.entries.empty()) << item.path();
        std::ifstream in(item.path());
        // Starts with one unused element, so that the lines read from the file begin at index 1
        // and an entry's line number can be used as the index as it is.
        std::vector<std::string> lines(1);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        for (const vesk::host::RegionEntry& entry : region.entries) {
            // Asserted before the line is looked up, as a number past the end of the file would
            // read outside the vector.
            ASSERT_LT(static_cast<size_t>(entry.line), lines.size()) << item.path();
            EXPECT_NE(lines[entry.line].find('['), std::string::npos) << item.path();
            EXPECT_NE(entry.tuning.frequency_hz, 0u) << item.path();
        }
        ++files;
    }
    EXPECT_GT(files, 100u);
}

// The region file a scan starts from gives what the simulator's sky put on the air.
TEST_F(DvbFiles, RegionFileGivesTheSkysMultiplexes) {
    const std::filesystem::path path = sim::Sky::DefaultRegionPath();
    const vesk::host::RegionRead region = vesk::host::ReadRegionFile(path);
    ASSERT_EQ(region.error, "");
    const sim::LoadedSky loaded = sim::Sky::Load(path);
    ASSERT_TRUE(loaded.sky);
    // Pairs with the frequency first, so that sorting orders by frequency and, where that is
    // equal, by name.
    std::vector<std::pair<uint64_t, std::string>> ours;
    for (const vesk::host::RegionEntry& entry : region.entries) {
        ours.emplace_back(entry.tuning.frequency_hz, entry.name);
    }
    std::vector<std::pair<uint64_t, std::string>> sky;
    for (const sim::Transmitter& transmitter : loaded.sky->Transmitters()) {
        sky.emplace_back(transmitter.frequency_hz, transmitter.name);
    }
    // Our side is sorted because a region file may list its entries in any order. The sky's side
    // is compared as it comes, so this also expects Transmitters() to be in that order.
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, sky);
}

TEST_F(DvbFiles, RegionEntryKeepsWhatTheFileSaysAndAutoForWhatItLeavesOut) {
    const std::filesystem::path path = Write("region", R"(# two multiplexes
[C21 one]
	DELIVERY_SYSTEM = DVBT
	FREQUENCY = 474000000
	BANDWIDTH_HZ = 8000000
	CODE_RATE_HP = 3/4
	CODE_RATE_LP = 1/2
	MODULATION = QAM/16
	TRANSMISSION_MODE = 2K
	GUARD_INTERVAL = 1/8
	HIERARCHY = 4
	INVERSION = ON

[T2]
	DELIVERY_SYSTEM = DVBT2
	FREQUENCY = 482000000
	STREAM_ID = 4294967295
)");
    const vesk::host::RegionRead region = vesk::host::ReadRegionFile(path);
    ASSERT_EQ(region.error, "");
    ASSERT_EQ(region.entries.size(), 2u);
    // The system is not named among these fields, so the comparison also holds the default of
    // Tuning to be the DVBT the file states.
    EXPECT_EQ(region.entries[0].tuning, (Tuning{.frequency_hz = 474'000'000,
                                                .bandwidth_hz = 8'000'000,
                                                .modulation = QAM_16,
                                                .code_rate_hp = FEC_3_4,
                                                .code_rate_lp = FEC_1_2,
                                                .transmission_mode = TRANSMISSION_MODE_2K,
                                                .guard_interval = GUARD_INTERVAL_1_8,
                                                .hierarchy = HIERARCHY_4,
                                                .inversion = INVERSION_ON}));
    EXPECT_EQ(region.entries[0].name, "C21 one");
    EXPECT_EQ(region.entries[0].line, 2);
    // Fields not named here keep their defaults, so nothing may be carried over from the entry
    // before, such as its bandwidth. STREAM_ID, with the largest 32-bit value, is accepted and
    // leaves the tuning equal to this one.
    EXPECT_EQ(region.entries[1].tuning, (Tuning{.system = SYS_DVBT2, .frequency_hz = 482'000'000}));
    EXPECT_EQ(region.entries[1].name, "T2");
    EXPECT_EQ(region.entries[1].line, 14);
}

TEST(FindChannel, FirstOfTheExactNameThenTheOneThatMatchesIgnoringCase) {
    std::vector<Channel> channels = ScannedChannels();
    // Adds index 7, the first channel under a name that differs in case, and then index 8, the
    // radio channel again at another frequency. These must come before the cases are built: the
    // cases hold pointers into the vector, and growing it could move the elements.
    channels.push_back(channels[0]);
    channels.back().name = "VESK ONE";
    channels.back().tuning.frequency_hz = 498'000'000;
    channels.push_back(channels[1]);
    channels.back().tuning.frequency_hz = 522'000'000;
    struct Case {
        const char* name;
        const Channel* found;
        size_t same_named;
        const char* error;
    };
    // An exact match settles it, even when another name matches without regard to case. Without an
    // exact match a single loose one is taken, as for "hierarchy", while several are an error that
    // lists them with their frequencies, since a choice would be a guess. Part of a name, such as
    // "Vesk", does not match.
    const Case cases[] = {
        {"Vesk One", &channels[0], 0, ""},
        {"VESK ONE", &channels[7], 0, ""},
        {"hierarchy", &channels[3], 0, ""},
        // Two multiplexes carry it: the first in the file, and one more of the name.
        {"Vesk Radio & Talk", &channels[1], 1, ""},
        {"vesk one", nullptr, 0,
         "2 channels match \"vesk one\": Vesk One at 490000000 Hz, VESK ONE at 498000000 Hz"},
        {"vesk radio & talk", nullptr, 0,
         "2 channels match \"vesk radio & talk\": Vesk Radio & Talk at 490000000 Hz, Vesk Radio & "
         "Talk at 522000000 Hz"},
        {"Vesk", nullptr, 0, "no channel is named \"Vesk\""},
        {"", nullptr, 0, "no channel is named \"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // A value no case expects, so that a count left unset is not taken for 0.
        size_t same_named = 99;
        EXPECT_EQ(vesk::host::FindChannel(channels, c.name, &error, &same_named), c.found);
        EXPECT_EQ(error, c.error);
        // The count is compared just for a channel that was found; after an error the test makes
        // no demand on it.
        if (c.found) {
            EXPECT_EQ(same_named, c.same_named);
        }
    }
}

TEST(TuningNames, AreTheOnesDvbv5FilesSpell) {
    using namespace vesk::host;
    EXPECT_EQ(DeliverySystemName(SYS_DVBT), "DVBT");
    EXPECT_EQ(DeliverySystemName(SYS_DVBT2), "DVBT2");
    EXPECT_EQ(ModulationName(QAM_64), "QAM/64");
    // QPSK stands without the "QAM/" in front that the other modulations here have.
    EXPECT_EQ(ModulationName(QPSK), "QPSK");
    EXPECT_EQ(ModulationName(QAM_AUTO), "QAM/AUTO");
    EXPECT_EQ(CodeRateName(FEC_2_3), "2/3");
    EXPECT_EQ(CodeRateName(FEC_NONE), "NONE");
    EXPECT_EQ(CodeRateName(FEC_AUTO), "AUTO");
    EXPECT_EQ(TransmissionModeName(TRANSMISSION_MODE_8K), "8K");
    EXPECT_EQ(GuardIntervalName(GUARD_INTERVAL_1_32), "1/32");
    EXPECT_EQ(HierarchyName(HIERARCHY_NONE), "NONE");
    EXPECT_EQ(HierarchyName(HIERARCHY_4), "4");
    EXPECT_EQ(InversionName(INVERSION_AUTO), "AUTO");
    // A value no table names is shown as a number, never read out of bounds.
    EXPECT_EQ(ModulationName(static_cast<fe_modulation_t>(200)), "UNKNOWN(200)");
    // The value is shown as unsigned 32 bits, so -1 reads as 4294967295. A lookup that checked the
    // upper bound alone, on a signed number, would let it through.
    EXPECT_EQ(HierarchyName(static_cast<fe_hierarchy_t>(-1)), "UNKNOWN(4294967295)");
}

}  // namespace
