// The `vesk` command line as a whole: parse, run the command, print, and say how it went.
//
// Usage (main does exactly this):
//
//     return vesk::host::RunVesk({argv + 1, argv + argc}, stdout, stderr);
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vesk::host {

// Returns the exit status: 0 done, 1 the receiver did not start, a command did not do what it says
// (a request failed, a tune did not lock) or the machine found a fault at shutdown, 2 a usage
// error (a bad command line, fault spec or file).
int RunVesk(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err);

}  // namespace vesk::host
