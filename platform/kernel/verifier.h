// The driver verifier: rule breaks the platform notices (a wait at the wrong IRQL, a pool block
// freed with the wrong tag, an unbalanced lock) are kept here; a test fails on any of them.
#pragma once

#include <mutex>

#include "platform/kernel/platform_mutex.h"
#include <string>
#include <vector>

namespace platform {

class Verifier {
  public:
    // Records a violation; the caller goes on as the real system would (or stops the machine for
    // a fatal one: see BugCheck).
    void Report(std::string what);
    std::vector<std::string> Violations() const;
    void Clear();

    // A fatal fault: prints and ends the process, as a bug check stops a real machine.
    [[noreturn]] static void BugCheck(const std::string& what);

  private:
    mutable PlatformMutex mutex_{"verifier"};
    std::vector<std::string> violations_;
};

}  // namespace platform
