// Runs the `vesk` command line as main does, with both output streams captured.
//
// Usage:
//
//     const VeskRun run = RunCaptured({"tune", "586MHz", "--sim-warm"});
//     EXPECT_EQ(run.status, 0) << run.err;
#pragma once

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/cli.h"

namespace vesk::host {

struct VeskRun {
    int status = -1;
    std::string out;
    std::string err;
    nlohmann::json Json() const { return nlohmann::json::parse(out); }
};

inline VeskRun RunCaptured(const std::vector<std::string>& arguments) {
    char* out_buffer = nullptr;
    char* err_buffer = nullptr;
    size_t out_size = 0;
    size_t err_size = 0;
    std::FILE* out = open_memstream(&out_buffer, &out_size);
    std::FILE* err = open_memstream(&err_buffer, &err_size);
    VeskRun run;
    if (out == nullptr || err == nullptr) return run;
    run.status = RunVesk(arguments, out, err);
    std::fclose(out);
    std::fclose(err);
    run.out.assign(out_buffer, out_size);
    run.err.assign(err_buffer, err_size);
    std::free(out_buffer);
    std::free(err_buffer);
    return run;
}

}  // namespace vesk::host
