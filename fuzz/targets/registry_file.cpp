// The registry file as a user hands it in (vesk --registry FILE): parsed, imported into a fresh
// registry, and what was imported exported and imported again.
//
// Oracles: the importer never refuses what its parser accepted (the parser checks all the
// registry checks); a failed parse leaves no edits and says what is wrong; and an export reads
// back as the same registry, since vesk writes the file at exit and reads it at the next start.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"

namespace {

[[noreturn]] void Finding(const std::string& what) {
    std::fprintf(stderr, "registry_file: %s\n", what.c_str());
    std::abort();
}

// Every key with its values, roots included, as a comparison sees them.
bool SameTree(const std::vector<platform::KeySnapshot>& a,
              const std::vector<platform::KeySnapshot>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].path != b[i].path || a[i].values != b[i].values) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    std::vector<platform::RegistryEdit> edits;
    const auto parse_error = platform::ParseRegistryText(bytes, "input", &edits);
    if (parse_error) {
        if (parse_error->message.empty()) Finding("a refused file without a message");
        if (!edits.empty()) Finding("a refused file left edits behind");
        return 0;
    }

    platform::Registry registry;
    if (const auto error = platform::ImportRegistryText(registry, bytes, "input")) {
        Finding("parsed, but the import refused it: " + error->ToString());
    }
    const std::vector<uint8_t> exported = platform::ExportRegistryText(registry);
    platform::Registry again;
    if (const auto error = platform::ImportRegistryText(again, exported, "export")) {
        Finding("its own export does not read back: " + error->ToString());
    }
    if (!SameTree(registry.Snapshot(), again.Snapshot())) {
        Finding("its own export reads back as another registry");
    }
    return 0;
}
