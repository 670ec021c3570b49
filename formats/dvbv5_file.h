// DVBv5 files (region files of the dtv-scan-tables kind, channel files of the DVBv5 zap tool) as
// libdvbv5 reads and writes them, with what libdvbv5 would print on stderr turned into errors of
// the form "FILE:LINE: what" or "FILE: what". Also the file's own text in sections, for what
// libdvbv5 does not check (it takes a number it cannot read as 0 and skips keys it does not know)
// and does not say (the line an entry starts on).
//
// Usage:
//
//     formats::DvbFileRead read = formats::ReadDvbFile(path);
//     if (!read.file) return read.error;
//     for (dvb_entry* entry = read.file->first_entry; entry; entry = entry->next) ...
//     std::vector<formats::DvbSection> sections = formats::ReadSections(path, &error);
//     std::string error = formats::WriteDvbFile(path, *file);   // whole, or not at all
#pragma once

#include <libdvbv5/dvb-file.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/text_file.h"

namespace formats {

struct DvbFileDeleter {
    void operator()(dvb_file* file) const { dvb_file_free(file); }
};
using DvbFilePtr = std::unique_ptr<dvb_file, DvbFileDeleter>;

struct DvbFileRead {
    DvbFilePtr file;                    // null on failure
    std::vector<std::string> messages;  // what libdvbv5 said of a file it read, line by line
    std::string error;                  // "FILE:LINE: what" or "FILE: what", empty on success
};

// Reads `path` in the DVBv5 format with libdvbv5. Writes nothing to stderr. Safe to call from
// several threads (reads are serialised: libdvbv5's reader is not reentrant).
DvbFileRead ReadDvbFile(const std::filesystem::path& path);

// Writes `file` to `path` in the DVBv5 format as PlanFileWrite says: a regular file (the one a
// link points at) through a temporary file beside it renamed over it, so that a failure leaves the
// old file (or none) and never half a file, with the old file's mode; a pipe or a device in place.
// UnwritableFileReason(path) tells beforehand whether it can be. Returns "FILE: what" on failure,
// "" on success. Writes nothing to stderr.
std::string WriteDvbFile(const std::filesystem::path& path, dvb_file& file);

// One "KEY = VALUE" line of a section.
struct DvbSetting {
    std::string key;    // up to the first blank, as libdvbv5 reads it (so "KEY=1" is a key)
    std::string value;  // as written, without the blanks around it
    int line = 0;
};

// One "[name]" section as the file's text has it; libdvbv5 makes one entry of each, in order.
struct DvbSection {
    // Between the brackets as libdvbv5 cuts it (from after any ']' that opens it up to the next
    // ']', or the end of the line), without the blanks around it. Unlike libdvbv5, which takes
    // "[CHANNEL]" (in any case) for an entry without a name, this is the text as written.
    std::string name;
    int line = 0;
    std::vector<DvbSetting> settings;

    // The setting of `key`, the last one if the section repeats it (libdvbv5 keeps the last).
    const DvbSetting* Find(std::string_view key) const;
};

// The sections of a file that ReadDvbFile has accepted: comment and blank lines skipped, each
// line read as libdvbv5 reads it (up to a zero byte). On failure (the file changed meanwhile)
// returns nothing and sets *error to "FILE: what".
std::vector<DvbSection> ReadSections(const std::filesystem::path& path, std::string* error);

// Whether libdvbv5 knows `key` (a property, one of its own keys such as VIDEO_PID, or PID_xx);
// a key it does not know it drops without a word.
bool KnownKey(std::string_view key);

// The entry's value of a property (DTV_FREQUENCY, ...), nothing if the entry has none.
std::optional<uint32_t> EntryProperty(dvb_entry* entry, uint32_t command);

}  // namespace formats
