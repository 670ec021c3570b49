// The `vesk` command line: the input is the arguments, apart at zero bytes, as the shell hands
// them to the process. The first argument also goes to ParseFrequency and ParseDuration, which
// the commands' operands and options reach through.
//
// Oracles: a refused command line always says why, except the one without a command, whose
// answer is the usage text: that one, given a command after it, takes it as its command. An
// accepted frequency reads back the same from its own kHz.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/options.h"

namespace {

using vesk::host::ParseResult;

[[noreturn]] void Finding(const std::string& what) {
    std::fprintf(stderr, "vesk_args: %s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> arguments;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start <= input.size();) {
        size_t zero = input.find('\0', start);
        if (zero == std::string_view::npos) zero = input.size();
        arguments.emplace_back(input.substr(start, zero - start));
        start = zero + 1;
    }

    const ParseResult parsed = vesk::host::ParseOptions(arguments);
    if (parsed.action == ParseResult::Action::Run && !parsed.options) Finding("Run without options");
    if (parsed.action == ParseResult::Action::UsageError && parsed.error.empty()) {
        std::vector<std::string> with_command = arguments;
        with_command.emplace_back("info");
        const ParseResult again = vesk::host::ParseOptions(with_command);
        const bool took_it = again.action == ParseResult::Action::Run
                                 ? again.options->command == "info"
                                 : !again.error.empty();
        if (!took_it) Finding("refused without a word, but not for want of a command");
    }

    std::string error;
    if (const std::optional<uint32_t> khz = vesk::host::ParseFrequency(arguments[0], &error)) {
        std::string again_error;
        if (vesk::host::ParseFrequency(std::to_string(*khz) + "kHz", &again_error) != khz) {
            Finding("frequency " + arguments[0] + " is " + std::to_string(*khz) +
                    " kHz, which does not read back");
        }
    } else if (error.empty()) {
        Finding("frequency refused without a word");
    }
    (void)vesk::host::ParseDuration(arguments[0]);
    return 0;
}
