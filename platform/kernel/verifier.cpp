/*
 * Prints each reported violation to stderr and keeps it in a mutex-guarded list for later reading,
 * while a bug check prints and aborts the process.
 */
#include "platform/kernel/verifier.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void Verifier::Report(std::string what) {
    // Printing comes before the string is moved away.
    std::fprintf(stderr, "verifier: %s\n", what.c_str());
    std::lock_guard lock(mutex_);
    violations_.push_back(std::move(what));
}

std::vector<std::string> Verifier::Violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

void Verifier::Clear() {
    std::lock_guard lock(mutex_);
    violations_.clear();
}

void Verifier::BugCheck(const std::string& what) {
    std::fprintf(stderr, "bug check: %s\n", what.c_str());
    std::abort();
}

}  // namespace platform
