// Small helpers of the readers of text files (DVBv5 files, the sky's overlay).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace formats {

// `text` without the blanks (spaces, tabs, line ends) around it.
std::string_view Trim(std::string_view text);

// Why `path` cannot be read as a file ("no such file", "is a directory"), or "" if it can be tried.
std::string UnreadableFileReason(const std::filesystem::path& path);

}  // namespace formats
