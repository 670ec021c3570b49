#include "formats/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace formats {

std::string_view Trim(std::string_view text) {
    constexpr std::string_view BLANKS = " \t\r\n";
    const size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

std::string UnreadableFileReason(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return "no such file";
    if (error) return error.message();
    if (status.type() == std::filesystem::file_type::directory) return "is a directory";
    // A pipe or a device could block the reader for ever.
    if (status.type() != std::filesystem::file_type::regular) return "is not a regular file";
    if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    return {};
}

FileWrite PlanFileWrite(const std::filesystem::path& path) {
    constexpr int MAX_LINKS = 40;  // as many as the kernel follows in one path
    FileWrite plan;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            plan.error = std::strerror(EISDIR);
        } else if (!S_ISREG(status.st_mode)) {
            // Opened by its own name: /dev/stdout's link leads to no name of a file.
            plan.target = path;
            plan.replace = false;
        } else {
            std::error_code error;
            plan.target = std::filesystem::canonical(path, error);
            if (error) plan.error = error.message();
            plan.mode = status.st_mode & 07777;
        }
        return plan;
    }
    if (errno != ENOENT) {
        plan.error = std::strerror(errno);
        return plan;
    }
    // A new file, or one a link points at that is not there yet: made where the links lead.
    plan.target = path;
    for (int links = 0;; ++links) {
        std::error_code error;
        if (!std::filesystem::is_symlink(plan.target, error)) break;
        if (links == MAX_LINKS) {
            plan.error = std::strerror(ELOOP);
            break;
        }
        const std::filesystem::path next = std::filesystem::read_symlink(plan.target, error);
        if (error) {
            plan.error = error.message();
            break;
        }
        plan.target = next.is_absolute() ? next : plan.target.parent_path() / next;
    }
    return plan;
}

int CreateTemporaryBeside(const FileWrite& plan, std::string* temporary) {
    const std::filesystem::path folder =
        plan.target.has_parent_path() ? plan.target.parent_path() : std::filesystem::path(".");
    const std::string prefix = (folder / ("." + plan.target.filename().string() + ".")).string();
    constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::minstd_rand random(seed());
    std::uniform_int_distribution<size_t> letter(0, sizeof(LETTERS) - 2);
    // mkstemp would make the file for its owner alone; made with 0666 it gets what the umask
    // leaves, as any new file of the user's does.
    for (int attempt = 0; attempt < 100; ++attempt) {
        *temporary = prefix;
        for (int i = 0; i < 6; ++i) *temporary += LETTERS[letter(random)];
        const int descriptor =
            ::open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        if (plan.mode && ::fchmod(descriptor, *plan.mode) != 0) {
            const int reason = errno;
            ::close(descriptor);
            ::unlink(temporary->c_str());
            errno = reason;
            return -1;
        }
        return descriptor;
    }
    errno = EEXIST;
    return -1;
}

std::string UnwritableFileReason(const std::filesystem::path& path) {
    const FileWrite plan = PlanFileWrite(path);
    if (!plan.error.empty()) return plan.error;
    if (!plan.replace) {
        // Opening a pipe to try it would wait for its reader.
        return ::access(plan.target.c_str(), W_OK) == 0 ? "" : std::strerror(errno);
    }
    std::string temporary;
    const int descriptor = CreateTemporaryBeside(plan, &temporary);
    if (descriptor < 0) return std::strerror(errno);
    ::close(descriptor);
    ::unlink(temporary.c_str());
    return {};
}

}  // namespace formats
