// The registry and device-interface calls run at PASSIVE_LEVEL only (they page and block); a call
// at a raised IRQL is reported to the machine's verifier, and the call goes on as Windows would
// until it faulted.
#pragma once

namespace platform {

void RequirePassiveLevel(const char* routine);

}  // namespace platform
