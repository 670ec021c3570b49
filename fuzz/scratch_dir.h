// A folder of the fuzz process's own, for the targets whose code under test reads (and writes)
// files by path: the input goes into a file there, and everything is removed when the process
// ends. Made once per process, under $TMPDIR, so that two fuzzing jobs never share one.
//
// Usage:
//
//     static vesk::fuzz::ScratchDir scratch("sky");
//     const std::filesystem::path region = scratch.Write("region", {data, size});
//     ... read `region` ...
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vesk::fuzz {

class ScratchDir {
  public:
    explicit ScratchDir(std::string_view purpose) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("vesk-fuzz-" + std::string(purpose) + "-XXXXXX"))
                .string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("vesk fuzz: mkdtemp");
            std::abort();
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }

    // Writes `bytes` as the file `name` of the folder (replacing it) and returns its path.
    std::filesystem::path Write(std::string_view name, std::string_view bytes) const {
        const std::filesystem::path file = path_ / name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "vesk fuzz: cannot write %s\n", file.c_str());
            std::abort();
        }
        return file;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace vesk::fuzz
