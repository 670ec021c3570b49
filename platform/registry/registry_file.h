// The registry file: the text regedit exports and imports ("Windows Registry Editor Version
// 5.00"), read into a Registry and written from one. docs/registry-file.md describes the format.
//
// Reading accepts UTF-16LE with a byte-order mark (what regedit writes) and UTF-8 with or without
// one. A file is applied all or nothing: the first thing wrong with it is reported with its line,
// and the registry is left as it was.
//
// Usage:
//
//     if (auto error = platform::LoadRegistryFile(registry, "vesk.reg")) {
//         std::cerr << error->ToString() << "\n";    // "vesk.reg:12: dword:... needs ..."
//     }
//     platform::SaveRegistryFile(registry, "vesk.reg");   // UTF-16LE, CRLF, like regedit
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace platform {

struct RegistryFileError {
    std::string source;  // the file, or what the caller named the text
    size_t line = 0;     // 1-based; 0 when the error is about the file as a whole
    std::string message;

    std::string ToString() const;  // "source:line: message" (or "source: message")
};

// The text as edits in file order: a [key] creates the key, "name"=... sets or deletes a value,
// [-key] deletes a key with its subkeys.
std::optional<RegistryFileError> ParseRegistryText(std::span<const uint8_t> bytes,
                                                   std::string_view source,
                                                   std::vector<RegistryEdit>* edits);
// Parses and applies the text, all or nothing.
std::optional<RegistryFileError> ImportRegistryText(Registry& registry,
                                                    std::span<const uint8_t> bytes,
                                                    std::string_view source);
std::optional<RegistryFileError> LoadRegistryFile(Registry& registry,
                                                  const std::filesystem::path& path);

// The whole registry, volatile keys left out, as regedit writes it: UTF-16LE with a byte-order
// mark, CRLF line ends, one [key] section per key.
std::vector<uint8_t> ExportRegistryText(const Registry& registry);
// Writes the export through a temporary file renamed over `path`, so that a failed save leaves
// the old file whole.
std::optional<RegistryFileError> SaveRegistryFile(const Registry& registry,
                                                  const std::filesystem::path& path);

}  // namespace platform
