#include "formats/dvbv5_file.h"

#include <libdvbv5/dvb-fe.h>
#include <libdvbv5/dvb-v5-std.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

namespace formats {

namespace {

// libdvbv5 reads and writes files without a log callback: it reports with fprintf and perror on
// the process's stderr. While it works, stderr points at a stream of ours that keeps what the
// working thread writes and passes every other thread's writes on to the real stderr, so nothing
// of theirs is lost. The stream is made once and never closed: a thread that fetched `stderr`
// during a read may still write through it afterwards. The lock also serialises libdvbv5's file
// reader, which keeps state between calls (strtok) and is not safe to run twice at once.
class LibraryMessages {
  public:
    LibraryMessages() : lock_(Mutex()) {
        sink_ = &text_;
        forward_ = stderr;
        stderr = Router();
    }
    ~LibraryMessages() {
        stderr = forward_.load();
        sink_ = nullptr;
    }
    LibraryMessages(const LibraryMessages&) = delete;
    LibraryMessages& operator=(const LibraryMessages&) = delete;

    const std::string& Text() const { return text_; }

  private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }

    static FILE* Router() {
        static FILE* const router = [] {
            cookie_io_functions_t functions = {};
            functions.write = &Write;
            FILE* stream = fopencookie(nullptr, "w", functions);
            if (stream) setvbuf(stream, nullptr, _IONBF, 0);  // each write reaches Write at once
            return stream;
        }();
        // Without a stream of ours (out of memory at the first read) libdvbv5 writes where it
        // always does: a message on stderr is better than no read at all.
        return router ? router : forward_.load();
    }

    static ssize_t Write(void*, const char* data, size_t size) {
        if (sink_) {
            sink_->append(data, size);
            return static_cast<ssize_t>(size);
        }
        return static_cast<ssize_t>(fwrite(data, 1, size, forward_.load()));
    }

    static inline thread_local std::string* sink_ = nullptr;  // the working thread's text
    // The real stderr, set under the lock before the router is seen; read by other threads.
    static inline std::atomic<FILE*> forward_ = nullptr;
    std::lock_guard<std::mutex> lock_;
    std::string text_;
};

// The lines of what libdvbv5 wrote, trimmed, without the empty ones.
std::vector<std::string_view> MessageLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// libdvbv5's complaint as "FILE:LINE: what" (its own form is "ERROR what while parsing line N of
// FILE"), or "FILE: what" for anything else it said, or `otherwise` if it said nothing.
std::string LibraryError(const std::string& file, std::string_view text,
                         std::string_view otherwise) {
    constexpr std::string_view PREFIX = "ERROR ";
    constexpr std::string_view WHILE = " while parsing line ";
    const std::vector<std::string_view> lines = MessageLines(text);
    for (std::string_view line : lines) {
        const size_t at = line.find(WHILE);
        if (!line.starts_with(PREFIX) || at == std::string_view::npos) continue;
        const std::string_view number = line.substr(at + WHILE.size());
        unsigned long line_number = 0;
        if (std::from_chars(number.data(), number.data() + number.size(), line_number).ec !=
            std::errc{}) {
            continue;
        }
        return file + ":" + std::to_string(line_number) + ": " +
               std::string(line.substr(PREFIX.size(), at - PREFIX.size()));
    }
    const std::string own = file + ": ";
    if (lines.empty()) return own + std::string(otherwise);
    // perror's form is "FILE: reason": name the file once.
    std::string_view first = lines.front();
    if (first.starts_with(own)) first.remove_prefix(own.size());
    return own + std::string(first);
}

// libdvbv5's own keys are named with blanks in its table ("VIDEO PID"); files spell them with
// underscores.
bool SameKey(std::string_view key, const char* name) {
    if (!name || key.size() != std::strlen(name)) return false;
    for (size_t i = 0; i < key.size(); ++i) {
        const char want = name[i] == ' ' ? '_' : name[i];
        if (key[i] != want) return false;
    }
    return true;
}

bool HexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What libdvbv5's reader does with a "KEY = VALUE" line, to the byte, so that the guard below sees
// what it will see: a line is C text (up to a zero byte, without its '\n'); blanks lead it; a line
// that then starts with '#', '\a' or nothing is skipped, one that starts with '[' opens a
// section. The key is what lies between the '=' signs that may open the line and the next one,
// its last character dropped and the blanks before that; the value is the rest of the line after
// that '=', without the blanks that lead it. Keys are matched without regard to case.
struct LibraryLine {
    std::string_view key;
    std::string_view value;
};
std::optional<LibraryLine> LibraryKeyValue(std::string_view line) {
    constexpr std::string_view BLANKS = " \t";
    line = line.substr(0, line.find('\0'));
    line.remove_prefix(std::min(line.find_first_not_of(BLANKS), line.size()));
    if (line.empty() || line.front() == '#' || line.front() == '\a' || line.front() == '[') {
        return std::nullopt;
    }
    line.remove_prefix(std::min(line.find_first_not_of('='), line.size()));
    const size_t equals = line.find('=');
    if (line.empty() || equals == std::string_view::npos) return std::nullopt;  // no value
    std::string_view key = line.substr(0, equals);
    key.remove_suffix(1);
    while (!key.empty() && BLANKS.find(key.back()) != std::string_view::npos) key.remove_suffix(1);
    std::string_view value = line.substr(equals + 1);
    value.remove_prefix(std::min(value.find_first_not_of(BLANKS), value.size()));
    return LibraryLine{key, value};
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether libdvbv5 reads the value of `key` by name (MODULATION: QPSK, QAM/16, ...), and so
// refuses a value it has no name for. Numbers, lists and text it takes as they come.
bool ValueIsNamed(std::string_view key) {
    for (size_t command = 0; command < std::size(dvb_v5_name); ++command) {
        if (dvb_v5_name[command] && SameIgnoringCase(key, dvb_v5_name[command])) {
            const char* const* names = dvb_attr_names(static_cast<int>(command));
            return names && *names;
        }
    }
    // Two of its own keys: the satellite polarisation, and the country as two letters.
    return SameIgnoringCase(key, "POLARIZATION") || SameIgnoringCase(key, "COUNTRY");
}

// libdvbv5 refuses a value it has no name for ("MODULATION = QAM/65") with a message that it
// sprintf()s into a buffer of 80 bytes on its stack: a value long enough overruns it (a fortified
// build stops the process, any other has its stack overwritten). No name of any key comes near
// that length, so such a value is refused here, in libdvbv5's own words, before libdvbv5 reads the
// file. Returns "" when no value is too long.
std::string OverlongNamedValue(const std::filesystem::path& path) {
    constexpr size_t LIBRARY_MESSAGE_BYTES = 80;  // "value %s is invalid for %s" and its zero
    constexpr size_t MESSAGE_TEXT = std::string_view("value  is invalid for ").size() + 1;
    constexpr size_t SHOWN = 40;  // of a value too long for a message
    std::ifstream in(path, std::ios::binary);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::optional<LibraryLine> setting = LibraryKeyValue(line);
        if (!setting ||
            setting->key.size() + setting->value.size() + MESSAGE_TEXT <= LIBRARY_MESSAGE_BYTES ||
            !ValueIsNamed(setting->key)) {
            continue;
        }
        const std::string_view value = setting->value;
        const std::string shown = value.size() > SHOWN
                                      ? std::string(value.substr(0, SHOWN)) + "..."
                                      : std::string(value);
        return path.string() + ":" + std::to_string(number) + ": value " + shown +
               " is invalid for " + std::string(setting->key);
    }
    return {};
}

}  // namespace

DvbFileRead ReadDvbFile(const std::filesystem::path& path) {
    DvbFileRead read;
    const std::string file = path.string();
    if (std::string reason = UnreadableFileReason(path); !reason.empty()) {
        read.error = file + ": " + reason;
        return read;
    }
    if (std::string overlong = OverlongNamedValue(path); !overlong.empty()) {
        read.error = std::move(overlong);
        return read;
    }
    std::string messages;
    {
        LibraryMessages capture;
        read.file.reset(dvb_read_file_format(file.c_str(), SYS_UNDEFINED, FILE_DVBV5));
        messages = capture.Text();
    }
    if (!read.file) {
        read.error = LibraryError(file, messages, "libdvbv5 could not read it");
        return read;
    }
    for (std::string_view line : MessageLines(messages)) read.messages.emplace_back(line);
    return read;
}

std::string WriteDvbFile(const std::filesystem::path& path, dvb_file& file) {
    const std::string name = path.string();
    const FileWrite plan = PlanFileWrite(path);
    if (!plan.error.empty()) return name + ": " + plan.error;
    if (!plan.replace) {
        LibraryMessages capture;
        if (dvb_write_file_format(name.c_str(), &file, SYS_UNDEFINED, FILE_DVBV5) == 0) return {};
        return LibraryError(name, capture.Text(), "libdvbv5 could not write it");
    }
    std::string temporary;
    const int descriptor = CreateTemporaryBeside(plan, &temporary);
    if (descriptor < 0) return name + ": " + std::strerror(errno);
    close(descriptor);

    int status = -1;
    std::string messages;
    {
        LibraryMessages capture;
        status = dvb_write_file_format(temporary.c_str(), &file, SYS_UNDEFINED, FILE_DVBV5);
        messages = capture.Text();
    }
    std::string error;
    if (status != 0) {
        error = LibraryError(name, messages, "libdvbv5 could not write it");
    } else if (std::rename(temporary.c_str(), plan.target.c_str()) != 0) {
        error = name + ": " + std::strerror(errno);
    } else {
        return {};
    }
    std::remove(temporary.c_str());
    return error;
}

const DvbSetting* DvbSection::Find(std::string_view key) const {
    for (auto it = settings.rbegin(); it != settings.rend(); ++it) {
        if (it->key == key) return &*it;
    }
    return nullptr;
}

std::vector<DvbSection> ReadSections(const std::filesystem::path& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    if (!in || in.bad()) {
        *error = path.string() + ": could not be read again";
        return {};
    }
    std::vector<DvbSection> sections;
    std::string_view rest = text;
    int number = 0;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        // libdvbv5 takes a line as C text: what follows a zero byte is not there for it.
        const std::string_view whole = rest.substr(0, end);
        const std::string_view line = Trim(whole.substr(0, whole.find('\0')));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        ++number;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            DvbSection& section = sections.emplace_back();
            std::string_view name = line.substr(1);
            name.remove_prefix(std::min(name.find_first_not_of(']'), name.size()));
            section.name = Trim(name.substr(0, name.find(']')));
            section.line = number;
            continue;
        }
        // libdvbv5 refuses a key outside a section, so there is always one here.
        if (sections.empty()) continue;
        // libdvbv5's key ends at the first blank: "KEY=VALUE" is one (unknown) key to it.
        const size_t blank = line.find_first_of(" \t");
        const std::string_view rest = blank == std::string_view::npos ? "" : Trim(line.substr(blank));
        DvbSetting& setting = sections.back().settings.emplace_back();
        setting.key = line.substr(0, blank);
        if (rest.starts_with('=')) setting.value = Trim(rest.substr(1));
        setting.line = number;
    }
    return sections;
}

bool KnownKey(std::string_view key) {
    for (const char* name : dvb_v5_name) {
        if (SameKey(key, name)) return true;
    }
    for (const char* name : dvb_user_name) {
        if (SameKey(key, name)) return true;
    }
    // An elementary stream of another type: PID_ and the stream type in hex.
    return key.size() == 6 && key.starts_with("PID_") && HexDigit(key[4]) && HexDigit(key[5]);
}

std::optional<uint32_t> EntryProperty(dvb_entry* entry, uint32_t command) {
    uint32_t value = 0;
    if (dvb_retrieve_entry_prop(entry, command, &value) != 0) return std::nullopt;
    return value;
}

}  // namespace formats
