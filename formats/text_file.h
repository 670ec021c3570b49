// Small helpers of the readers and writers of text files (DVBv5 files, the sky's overlay).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace formats {

// `text` without the blanks (spaces, tabs, line ends) around it.
std::string_view Trim(std::string_view text);

// Why `path` cannot be read as a file ("no such file", "is a directory"), or "" if it can be tried.
std::string UnreadableFileReason(const std::filesystem::path& path);

// How a file is written whole at `path`. A regular file (or a new one) is written as a temporary
// file beside it and renamed over it, so a failure never leaves half a file; a link is followed, so
// that the file it points at is the one replaced and the link stays. Anything else that is there
// (a pipe, a device such as /dev/stdout) is written where it is: renaming would replace it.
struct FileWrite {
    std::filesystem::path target;  // what is written: `path` with its links followed
    bool replace = true;           // through a temporary file renamed over `target`
    std::optional<mode_t> mode;    // the replaced file's mode, kept; none for a new file
    std::string error;             // why it cannot be written ("is a directory"); empty if it can
};
FileWrite PlanFileWrite(const std::filesystem::path& path);

// Makes the temporary file of `plan` (plan.replace) beside its target, with the replaced file's
// mode, or for a new file the mode the umask leaves of 0666. Returns its descriptor and sets
// *temporary to its name, or returns -1 with errno set.
int CreateTemporaryBeside(const FileWrite& plan, std::string* temporary);

// Why `path` cannot be written as PlanFileWrite says it will be, tried without touching it (the
// temporary file is made and removed again), or "" if it can.
std::string UnwritableFileReason(const std::filesystem::path& path);

}  // namespace formats
