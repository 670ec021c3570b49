/*
 * Turns the command line into checked Options, or into a help, version or usage-error result.
 * ParseOptions first walks the arguments, collecting option values into blocks created on first
 * use, and the other words into a command and its operands. It then checks which options fit the
 * command, lets TakeOperands interpret the operands, and lets ChooseService resolve a named
 * service from a channel file. That order matters, because later steps rely on blocks that earlier
 * ones create. Helpers that return a string report an error with it, and an empty string means
 * success.
 */
#include "host/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "host/psi.h"

namespace vesk::host {

namespace {

// Reads one to four bare hex digits: "1209" gives 0x1209. The limit of four digits keeps the value
// within 16 bits, and a "0x" prefix is refused because from_chars does not accept one.
std::optional<uint16_t> ParseHex16(std::string_view text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    uint16_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The parse must reach the end of the text; otherwise "12g4" would pass as 0x12.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A refusal carries no Options, so a half-parsed command cannot be run by mistake.
ParseResult Refuse(std::string error) {
    return {ParseResult::Action::UsageError, std::nullopt, std::move(error)};
}

// A number as people write one on a command line: decimal, or hexadecimal after "0x".
std::optional<uint32_t> ParseNumber(std::string_view text, uint32_t max) {
    int base = 10;
    // The prefix needs at least one character after it. A bare "0x" stays decimal and is refused,
    // since the parse stops at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    // Parsed in 64 bits, so that a value above 32 bits can be compared with `max` instead of being
    // cut down first. "0x1FFF" gives 8191.
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Refuses empty text, trailing characters, numbers too large for 64 bits and values above
    // `max`. A minus sign fails as well, as from_chars takes none for an unsigned type.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    // The unsigned char parameter is needed because std::tolower is undefined for negative values,
    // which a plain char above 0x7F can be.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The EEPROM is 32 KiB; registers, values and PIDs have the widths the hardware gives them.
constexpr uint32_t kEepromSize = 32 * 1024;
constexpr uint32_t kMaxRegister = 0xFFFF;
constexpr uint32_t kMaxPid = 0x1FFF;
// A PID map request of the PID-filter node holds at most this many PIDs (the hardware's slots).
constexpr size_t kMaxPids = 32;
// What `eeprom read ADDR` shows without a length: one line of the dump.
constexpr uint32_t kDefaultEepromLength = 16;
// `status --watch` at most this many readings, one virtual second apart.
constexpr uint32_t kMaxReadings = 3600;

// The command's operands, checked and put into `options`. Returns an error, or empty.
std::string TakeOperands(const std::vector<std::string>& operands, Options& options) {
    const std::string& command = options.command;
    // Reads one operand into *value, or returns the complete error text. It does not test the
    // index, so callers check the operand count first.
    auto number = [&](size_t index, uint32_t max, const char* what,
                      uint32_t* value) -> std::string {
        if (auto parsed = ParseNumber(operands[index], max)) {
            *value = *parsed;
            return {};
        }
        char range[64];
        // Names the range in both notations: a maximum of 8191 reads "0 to 8191 (0x1FFF)".
        std::snprintf(range, sizeof(range), "0 to %u (0x%X)", max, max);
        return command + ": " + what + " '" + operands[index] + "' is not a number from " + range +
               " (decimal, or hexadecimal after 0x)";
    };
    // Appends the operands from `first` on to options.operands, after whatever is already there.
    // An error may leave some of them appended, which does not matter because ParseOptions then
    // refuses the whole command line.
    auto numbers = [&](size_t first, uint32_t max, const char* what) -> std::string {
        for (size_t i = first; i < operands.size(); ++i) {
            uint32_t value = 0;
            if (std::string error = number(i, max, what, &value); !error.empty()) return error;
            options.operands.push_back(value);
        }
        return {};
    };
    if (command == "info" || command == "topology") {
        if (!operands.empty()) return "unexpected argument '" + operands[0] + "'";
        return {};
    }
    // These commands share one shape, at most one operand: a FREQUENCY, or the service's NAME once
    // --channels was given.
    if (command == "tune" || command == "status" || command == "record" || command == "watch") {
        if (operands.size() > 1) {
            return "unexpected argument '" + operands[1] + "'" +
                   (options.service ? " (a NAME with spaces goes in quotes)" : "");
        }
        // The name is just stored here. The frequency follows later, when ChooseService looks the
        // name up in the file.
        if (options.service) {
            if (operands.empty()) return command + ": --channels FILE needs the service's NAME";
            options.service->name = operands[0];
            return {};
        }
        if (operands.empty()) {
            if (command == "record" || command == "watch") {
                return command + " needs a FREQUENCY (e.g. 586MHz) or --channels FILE NAME";
            }
            if (command != "status") return command + " needs a FREQUENCY (e.g. 586MHz)";
            // Without a frequency, status reads the receiver as it is. A tune block can then come
            // only from --bandwidth or --region-mapping, which would have nothing to apply to.
            if (options.tune) return "status: --bandwidth and --region-mapping need a FREQUENCY";
            return {};
        }
        std::string error;
        std::optional<uint32_t> khz = ParseFrequency(operands[0], &error);
        if (!khz) return command + ": " + error;
        // --bandwidth or --region-mapping may have created the block already; creating it anew
        // would throw away their values.
        if (!options.tune) options.tune.emplace();
        options.tune->frequency_khz = *khz;
        return {};
    }
    // The commands that can tune have returned above, so a tune block at this point belongs to a
    // command that does not take one.
    if (options.tune) return "--bandwidth and --region-mapping belong to tune, status and record";
    if (command == "scan") {
        if (operands.size() > 1) return "unexpected argument '" + operands[1] + "'";
        // options.scan can be dereferenced because ParseOptions creates the block for this command
        // before it calls here.
        if (!operands.empty()) options.scan->region = operands[0];
        // Both say which frequencies to visit. With neither, both stay empty and the scan takes
        // the sky's own region.
        if (!options.scan->region.empty() && !options.scan->band.empty())
            return "scan: a REGION_FILE or --band, not both";
        return {};
    }
    // What remains is eeprom, reg and pids, whose first operand names an action; the numbers start
    // at index 1.
    if (operands.empty()) {
        return command == "pids" ? "pids needs map PID..., unmap PID... or list"
                                 : command + " needs read or write";
    }
    options.action = operands[0];
    const std::string& action = options.action;
    if (command == "eeprom") {
        if (action == "read") {
            // The counts include the action word: "read ADDR" is 2 operands, "read ADDR LEN" is 3.
            if (operands.size() < 2 || operands.size() > 3) return "usage: eeprom read ADDR [LEN]";
            uint32_t address = 0;
            uint32_t length = kDefaultEepromLength;
            if (std::string e = number(1, kEepromSize - 1, "ADDR", &address); !e.empty()) return e;
            if (operands.size() == 3) {
                if (std::string e = number(2, kEepromSize, "LEN", &length); !e.empty()) return e;
            }
            // The end may touch the EEPROM's size but not pass it: 32752 + 16 = 32768 fits, 32760
            // + 16 = 32776 does not. Both numbers were limited above, so their sum cannot wrap.
            if (length == 0 || address + length > kEepromSize) {
                return "eeprom: " + std::to_string(length) + " bytes from " +
                       std::to_string(address) + " do not fit the 32768-byte EEPROM";
            }
            options.operands = {address, length};
            return {};
        }
        if (action == "write") {
            if (operands.size() < 3) return "usage: eeprom write ADDR BYTE...";
            uint32_t address = 0;
            if (std::string e = number(1, kEepromSize - 1, "ADDR", &address); !e.empty()) return e;
            // Two of the operands are the action and the address; the rest are the bytes to write.
            if (address + (operands.size() - 2) > kEepromSize)
                return "eeprom: the bytes do not fit the 32768-byte EEPROM";
            // The address goes in first, since `numbers` appends: the result is the address
            // followed by the bytes.
            options.operands = {address};
            return numbers(2, 0xFF, "BYTE");
        }
        return "eeprom: unknown action '" + action + "' (read or write)";
    }
    if (command == "reg") {
        if (action == "read") {
            if (operands.size() != 2) return "usage: reg read REG";
            return numbers(1, kMaxRegister, "REG");
        }
        if (action == "write") {
            if (operands.size() != 3) return "usage: reg write REG VALUE";
            uint32_t reg = 0;
            uint32_t value = 0;
            if (std::string e = number(1, kMaxRegister, "REG", &reg); !e.empty()) return e;
            if (std::string e = number(2, 0xFFFF, "VALUE", &value); !e.empty()) return e;
            // Stored as register, then value; reg read leaves just the register.
            options.operands = {reg, value};
            return {};
        }
        return "reg: unknown action '" + action + "' (read or write)";
    }
    // pids
    if (action == "list") {
        if (operands.size() != 1) return "usage: pids list";
        return {};
    }
    if (action == "map" || action == "unmap") {
        if (operands.size() < 2) return "usage: pids " + action + " PID...";
        // The action word is not a PID, hence the subtraction: 33 operands are 32 PIDs and still
        // pass.
        if (operands.size() - 1 > kMaxPids)
            return "pids: at most " + std::to_string(kMaxPids) + " PIDs in one request";
        return numbers(1, kMaxPid, "PID");
    }
    return "pids: unknown action '" + action + "' (map, unmap or list)";
}

// The service `options.service` names, looked up in its channel file: its multiplex becomes the
// tune (a --bandwidth given wins), its PAT, video and audio PIDs the command's PID list. Returns
// an error, or empty.
std::string ChooseService(Options& options) {
    // Expects the service block with its file and name filled in, and a record or watch block to
    // receive the PIDs.
    ServiceChoice& choice = *options.service;
    const std::string& command = options.command;
    const ChannelsRead read = ReadChannelFile(choice.file);
    if (!read.error.empty()) return command + ": " + read.error;
    std::string error;
    // The result points into read.channels, so `read` must stay alive as long as `channel` is
    // used.
    const Channel* channel = FindChannel(read.channels, choice.name, &error, &choice.same_named);
    if (channel == nullptr) return command + ": " + choice.file.string() + ": " + error;
    // Stores the channel itself, because `read`, which holds the one found, ends with this
    // function.
    choice.channel = *channel;
    const Tuning& tuning = channel->tuning;
    const std::string service = "'" + channel->name + "'";
    if (tuning.system != SYS_DVBT) {
        return command + ": " + service + " is a " + DeliverySystemName(tuning.system) +
               " service; the receiver takes DVB-T only";
    }
    // The tune is given in whole kHz: 586166000 Hz becomes 586166, while a rest below 1 kHz would
    // be lost in the division, so it is refused.
    if (tuning.frequency_hz == 0 || tuning.frequency_hz % 1000 != 0)
        return command + ": " + service + " has no frequency of whole kHz in the file";
    // Keeps a block made by --bandwidth or --region-mapping, so their values still hold for the
    // service.
    if (!options.tune) options.tune.emplace();
    options.tune->frequency_khz = tuning.frequency_hz / 1000;
    const uint32_t bandwidth_mhz = tuning.bandwidth_hz / 1'000'000;
    // Takes the file's bandwidth only when none was given and it is exactly 6, 7 or 8 MHz: 7000000
    // gives 7, while 1712000 is not a whole number of MHz. Otherwise the field stays unset.
    if (!options.tune->bandwidth_mhz && tuning.bandwidth_hz % 1'000'000 == 0 &&
        bandwidth_mhz >= 6 && bandwidth_mhz <= 8) {
        options.tune->bandwidth_mhz = bandwidth_mhz;
    }
    // The PAT, then the service's streams. A channel file does not keep the PMT's PID (the PAT
    // says it): the service goes without its PMT.
    std::vector<uint32_t> pids = {kPatPid};
    // Video PIDs come before audio PIDs. A PID listed twice, or equal to the PAT's, is entered
    // once, so it does not use up two filter slots.
    for (const std::vector<uint16_t>* list : {&channel->video_pids, &channel->audio_pids}) {
        for (uint16_t pid : *list) {
            if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
        }
    }
    // One entry is the PAT alone, so the file named no stream to deliver.
    if (pids.size() == 1) return command + ": " + service + " has no video or audio PID in the file";
    // The PAT counts towards the limit, which leaves 31 places for the service's streams.
    if (pids.size() > kMaxPids) {
        return command + ": " + service + " has more PIDs than the hardware PID filter takes (" +
               std::to_string(kMaxPids) + ")";
    }
    // ParseOptions makes sure one of the two exists: for watch it has removed the record block by
    // now, for record it has created one.
    std::vector<uint32_t>& wanted = options.record ? options.record->pids : options.watch->pids;
    // A list that is already filled came from --pids; replacing it silently would drop what the
    // user asked for.
    if (!wanted.empty()) return command + ": --pids or --channels, not both";
    wanted = std::move(pids);
    return {};
}

// One accepted suffix with its factor. An empty name stands for a number without a unit, which is
// allowed only where the list contains it.
struct Unit {
    std::string_view name;  // lower case
    uint64_t scale;         // in the base unit
};

// A decimal number followed by one of `units` (any case): "586.166MHz", "1.5s". The value in the
// base unit, and whether the fraction came out whole in it; nothing when the text is not that.
// Nine digits after the point at the most, and at most `max_whole_digits` before it, which keeps
// the sums in 64 bits for the units given.
struct Scaled {
    // Whole base units; when `exact` is false, the part below one unit has been cut off.
    uint64_t value = 0;
    bool exact = true;
};
std::optional<Scaled> ParseWithUnit(std::string_view text, std::initializer_list<Unit> units,
                                    size_t max_whole_digits) {
    // The number runs up to the first character that is neither a digit nor a point; everything
    // after it must be the unit. "586.166MHz" splits into "586.166" and "mhz".
    size_t digits_end = 0;
    while (digits_end < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[digits_end])) || text[digits_end] == '.'))
        ++digits_end;
    const std::string unit = Lower(text.substr(digits_end));
    // Compares whole names, so "m" matches neither "ms" nor "min".
    const auto found = std::find_if(units.begin(), units.end(),
                                    [&](const Unit& candidate) { return candidate.name == unit; });
    const std::string_view number = text.substr(0, digits_end);
    const size_t point = number.find('.');
    const std::string_view whole = number.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
    // Wants digits on both sides of a point: ".5MHz", "586.MHz" and "1.2.3s" are refused, as is an
    // unknown unit.
    if (found == units.end() || whole.empty() || whole.size() > max_whole_digits ||
        fraction.size() > 9 || fraction.find('.') != std::string_view::npos ||
        (point != std::string_view::npos && fraction.empty()))
        return std::nullopt;
    // The result of from_chars needs no check, because the text is known to be digits of limited
    // length.
    uint64_t whole_value = 0;
    std::from_chars(whole.data(), whole.data() + whole.size(), whole_value);
    uint64_t fraction_value = 0;
    uint64_t fraction_scale = 1;
    // Keeps the fraction as an integer over a power of ten, so no floating-point rounding enters:
    // "166" becomes 166 over 1000.
    for (char c : fraction) {
        fraction_value = fraction_value * 10 + static_cast<uint64_t>(c - '0');
        fraction_scale *= 10;
    }
    // Multiplies before dividing to keep the digits. For 586.166MHz, 166 * 1000000 / 1000 =
    // 166000, added to 586000000 gives 586166000 Hz with no remainder, so it is exact.
    const uint64_t scaled = fraction_value * found->scale;
    return Scaled{whole_value * found->scale + scaled / fraction_scale,
                  scaled % fraction_scale == 0};
}

}  // namespace

// Returns the frequency in kHz. On failure it writes the message to `error`, which must not be
// null; on success it leaves `error` alone.
std::optional<uint32_t> ParseFrequency(std::string_view text, std::string* error) {
    // Twelve digits before the point are more than any frequency in kHz needs.
    const std::optional<Scaled> hz = ParseWithUnit(
        text, {{"", 1}, {"hz", 1}, {"khz", 1'000}, {"mhz", 1'000'000}}, 12);
    // A number without a unit is in Hz and so passes this test: "586" is read as 586 Hz and
    // refused further down as not a whole kHz.
    if (!hz) {
        *error = "'" + std::string(text) +
                 "' is not a frequency: give it with a unit, as 586MHz, 586.166MHz, 586000kHz or "
                 "586000000 (Hz)";
        return std::nullopt;
    }
    // A fraction finer than the unit can carry, or a rest below 1 kHz, is refused.
    if (!hz->exact || hz->value % 1000 != 0) {
        *error = "'" + std::string(text) + "' is not a whole number of kHz";
        return std::nullopt;
    }
    // Checked in 64 bits before the narrowing, as a large input would otherwise wrap into the
    // valid range.
    const uint64_t khz = hz->value / 1000;
    // 0 and 0xFFFFFFFF are the property's "not defined" and "not set".
    if (khz == 0 || khz >= 0xFFFFFFFF) {
        *error = "'" + std::string(text) + "' is out of range (1 kHz to 4294967294 kHz)";
        return std::nullopt;
    }
    return static_cast<uint32_t>(khz);
}

// Returns nanoseconds: "1.5s" gives 1500000000. A unit is required, since the list has no empty
// name. Zero is a valid result here; ParseOptions refuses it where it makes no sense.
std::optional<uint64_t> ParseDuration(std::string_view text) {
    // Six digits before the point keep even minutes in 64 bits of ns; finer than 1 ns is dropped.
    const std::optional<Scaled> ns = ParseWithUnit(
        text, {{"ms", 1'000'000}, {"s", 1'000'000'000}, {"min", 60'000'000'000}}, 6);
    if (!ns) return std::nullopt;
    return ns->value;
}

std::filesystem::path DefaultRegistryPath() {
    // A variable that is set but empty counts as unset; otherwise the path would become relative
    // to the current directory.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
        return std::filesystem::path(state) / "vesk" / "registry.reg";
    }
    const char* home = std::getenv("HOME");
    // Without HOME the path starts at the current directory, so there is a default in any case.
    return std::filesystem::path(home != nullptr ? home : ".") / ".local" / "state" / "vesk" /
           "registry.reg";
}

std::string UsageText() {
    // The raw string ends at the first closing parenthesis directly followed by a double quote, so
    // the text must not contain that pair. Limits and defaults are written out here, such as 32
    // PIDs and 16 bytes, and have to be changed together with the constants above.
    return R"(usage: vesk [options] COMMAND

Plugs a receiver (the simulated one), lets the driver bring it up, and does what the command says.

Commands:
  info                  bring the receiver up and show what the driver did and found: the story
                        of the start (enumeration, program load, power-up, registry, link-speed
                        query), the link speed the bus reports, the registry region and map size,
                        the status bytes the driver read and the registry values it wrote
  topology              the receiver's BDA filter as a graph enumerates it: categories, pin
                        factories, nodes with their property and method sets, connections, the
                        BDA template and the controlling pin of each node
  tune FREQUENCY        tune the tuner node (586MHz, 586.166MHz, 586000kHz or 586000000 Hz) and
                        report lock, strength, presence, quality, the demodulator node's
                        parameters, the last channel the receiver detected and the virtual time
                        the tune took; exit status 1 when the receiver did not lock
      --bandwidth MHZ   6, 7 or 8, set before the frequency (default: the driver's choice)
      --region-mapping on|off  the receiver's region rules for this run (default on)
  status [FREQUENCY]    the signal statistics of the receiver (after tuning FREQUENCY, which
                        takes --bandwidth and --region-mapping as tune does)
      --watch N         N readings, one virtual second apart
  eeprom read ADDR [LEN]  LEN bytes (default 16) of the receiver's EEPROM, as xxd shows them
  eeprom write ADDR BYTE...  write the bytes from ADDR and read them back
  reg read REG          a register of the receiver's demodulator
  reg write REG VALUE   write a demodulator register
  pids map PID... | unmap PID... | list
                        map or unmap PIDs on the filter's PID-filter node, then list them (a map
                        lives as long as the filter is open: within one run)
  record FREQUENCY -o FILE  tune as tune does, run the graph and write the transport stream the
                        output pin delivers to FILE; stops after the duration, the packets or
                        Ctrl-C, then stops the graph and closes it. A progress line on standard
                        error when it is a terminal, a summary at the end
      --pids PID,...    only these PIDs, through the receiver's hardware PID filter (at most 32)
      --duration TIME   stream time to record (10s, 1.5s, 250ms, 2min; default 10s)
      --packets N       stop after N packets instead
      --suspend-at TIME --resume-after TIME
                        put the system to sleep at that stream time, wake it after the second
                        time, and run the graph again: the story tells the power path
  record --channels FILE NAME -o FILE
                        record the service NAME of a DVBv5 channel file (as `scan -o` or a zap
                        tool writes it; the exact name, else the one that matches ignoring case):
                        its multiplex tuned, its PAT, video and audio PIDs through the hardware
                        PID filter (the file does not keep the PMT's PID: not recorded)
  watch FREQUENCY | --channels FILE NAME
                        tune (the service's multiplex, its PIDs mapped), run the graph and show
                        a status line per second of stream time: lock, strength, quality, the
                        bit rate the output pin delivers and its continuity errors; until Ctrl-C
      --duration TIME   or until this stream time
      --pids PID,...    only these PIDs (a FREQUENCY's whole multiplex otherwise)
  scan [REGION_FILE]    tune every frequency of a DVB-T region file (a path or the name of one
                        of /usr/share/dvb/dvb-t; default: the sky's own region) as a graph does,
                        one line per frequency as it goes (frequency, channel, outcome, strength,
                        quality, detected parameters, stream time); for each multiplex that locks
                        read PAT, PMT, SDT and NIT through the hardware PID filter and list its
                        services. A multiplex found twice is listed once. Ctrl-C ends the scan
                        after the current frequency and writes what it found; exit status 1 when
                        it found no multiplex or was interrupted
      --band vhf|uhf|all  a blind scan of the raster instead: VHF channels 5 to 12 (7 MHz), UHF
                        channels 21 to 69 (8 MHz), or both
      -o FILE           write the services as a DVBv5 channel file (the zap tool's format)
      --plot FILE.svg   draw the band: strength and quality per frequency, the multiplexes found
  help                  this text

Numbers (ADDR, LEN, BYTE, REG, VALUE, PID) are decimal, or hexadecimal after 0x.

Options every command takes:
  --json                the command's result as one JSON document on standard output
  --usb-capture FILE    write all USB traffic as a usbmon pcap file (tshark and Wireshark open it)
  --registry FILE       the machine's registry, in the regedit export format: loaded at start and
                        written back at exit (default: $XDG_STATE_HOME/vesk/registry.reg, or
                        ~/.local/state/vesk/registry.reg)
  --real-time           pace the machine like hardware instead of running on virtual time

Simulated receiver:
  --sim-id VVVV:PPPP    USB vendor and product id in hexadecimal (default 1209:0001)
  --sim-serial TEXT     serial number (UTF-8, sent as the UTF-16 string descriptor); "" for none
  --sim-full-speed      attach at full speed (12 Mbit/s) instead of high speed
  --sim-warm            the bridge already runs its program (no load at start)
  --sim-fault SPEC      inject a fault (repeatable); see docs/simulator.md for SPEC:
                        KIND[:ARG][@N], e.g. no-reply@3, vanish@10, config-size:600, reject-image;
                        refuse@N makes the bus fail the N-th URB at once, inside the call. At the
                        end, the story names every fault that never fired
  --sim-eeprom FILE     the receiver's 32 KiB EEPROM image: loaded at start (a missing file is an
                        erased part), written back at exit
  --sim-sky FILE        what is on the air: a DVB-T region file in the DVBv5 channel format, a
                        path or the name of one of /usr/share/dvb/dvb-t (default uk-CrystalPalace)
  --sim-sky-overlay FILE  per multiplex: level, C/N, service names, provider, tables carried or
                        not; the receiver's crystal offset and the seed (docs/simulator.md,
                        "The sky")
  -h, --help            this text
  --version             the version of vesk

Without a command, vesk prints this text on standard error and exits with status 2.
)";
}

std::string VersionText() {
    // The left side must be a std::string, as two C strings cannot be joined with +.
    return std::string("vesk ") + VESK_VERSION;
}

// Options may stand before or after the command, so an option's fit is judged once the arguments
// have been read. Problems with one argument are refused at once, those of combinations after the
// loop.
ParseResult ParseOptions(const std::vector<std::string>& arguments) {
    Options options;
    std::vector<std::string> operands;
    options.registry = DefaultRegistryPath();
    options.receiver.warm = false;  // a receiver straight from the box: the bridge has no program
    // The options of `record` gather here; the command they came with is checked at the end.
    auto record = [&]() -> RecordArguments& {
        if (!options.record) options.record.emplace();
        return *options.record;
    };
    // Creates the block on first use. For a command other than scan, its mere presence tells that
    // --band or --plot was given.
    auto scan = [&]() -> ScanArguments& {
        if (!options.scan) options.scan.emplace();
        return *options.scan;
    };
    // -o is the recording's file or the scan's channel file, as the command says.
    std::optional<std::filesystem::path> output;
    // These two remember that the option itself appeared; the checks after the loop ask for that
    // and not for the stored time.
    bool duration_given = false;
    bool resume_given = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Takes the next argument as the option's value and moves the loop past it. It does not
        // look at the text, so a value may begin with a dash. At the end of the list it returns
        // false and leaves *out unchanged.
        auto value = [&](std::string* out) -> bool {
            if (i + 1 >= arguments.size()) return false;
            *out = arguments[++i];
            return true;
        };
        std::string text;
        // Answers as soon as it is reached, also after a command, and ignores what follows; a
        // mistake in an earlier argument has been refused already.
        if (argument == "-h" || argument == "--help" || argument == "help") {
            return {ParseResult::Action::Help, std::nullopt, {}};
        } else if (argument == "--version") {
            return {ParseResult::Action::Version, std::nullopt, {}};
        } else if (argument == "--json") {
            options.json = true;
        } else if (argument == "--real-time") {
            options.real_time = true;
        } else if (argument == "--usb-capture") {
            if (!value(&text) || text.empty()) return Refuse("--usb-capture needs a file name");
            options.usb_capture = text;
        } else if (argument == "--registry") {
            if (!value(&text) || text.empty()) return Refuse("--registry needs a file name");
            options.registry = text;
        } else if (argument == "--sim-id") {
            if (!value(&text)) return Refuse("--sim-id needs VVVV:PPPP");
            // Splits at the first colon. A second one would land in the product part and be
            // refused there, as it is not a hex digit.
            size_t colon = text.find(':');
            auto vendor = colon == std::string::npos
                              ? std::nullopt
                              : ParseHex16(std::string_view(text).substr(0, colon));
            auto product = colon == std::string::npos
                               ? std::nullopt
                               : ParseHex16(std::string_view(text).substr(colon + 1));
            if (!vendor || !product) {
                return Refuse("--sim-id: '" + text +
                              "' is not VVVV:PPPP (two hexadecimal ids of up to four digits)");
            }
            options.receiver.vendor_id = *vendor;
            options.receiver.product_id = *product;
        } else if (argument == "--sim-serial") {
            // An empty text is accepted here and means no serial number. The length test below
            // counts bytes, and UTF-8 needs at least as many bytes as UTF-16 needs code units, so
            // a text that passes also fits the descriptor.
            if (!value(&text)) return Refuse("--sim-serial needs a text (\"\" for none)");
            // A string descriptor holds at most 126 UTF-16 code units.
            if (text.size() > 126) return Refuse("--sim-serial: at most 126 characters");
            options.receiver.serial = text;
        } else if (argument == "--sim-full-speed") {
            options.receiver.speed = wire::Speed::Full;
        } else if (argument == "--sim-warm") {
            options.receiver.warm = true;
        } else if (argument == "--sim-fault") {
            if (!value(&text)) return Refuse("--sim-fault needs a SPEC");
            sim::ParsedFaultPlan parsed = sim::FaultPlan::Parse(text);
            if (!parsed.plan) return Refuse("--sim-fault: " + parsed.error);
            // Adds to the faults of earlier --sim-fault options, which is what makes the option
            // repeatable.
            options.faults.Merge(*parsed.plan);
            // The bus holds one refusal at a time.
            const auto faults = options.faults.Faults();
            // Counts over the merged plan, so two refusals are caught whether or not they came in
            // the same option.
            if (std::count_if(faults.begin(), faults.end(), [](const sim::Fault& fault) {
                    return fault.kind == sim::FaultKind::Refuse;
                }) > 1) {
                return Refuse("--sim-fault: refuse may be given once");
            }
        } else if (argument == "--sim-eeprom") {
            if (!value(&text) || text.empty()) return Refuse("--sim-eeprom needs a file name");
            options.eeprom = text;
        } else if (argument == "--sim-sky") {
            if (!value(&text) || text.empty()) return Refuse("--sim-sky needs a region file");
            options.sky = text;
        } else if (argument == "--sim-sky-overlay") {
            if (!value(&text) || text.empty()) return Refuse("--sim-sky-overlay needs a file name");
            options.sky_overlay = text;
        } else if (argument == "--bandwidth") {
            if (!value(&text)) return Refuse("--bandwidth needs MHZ (6, 7 or 8)");
            // Compared as text, so spellings such as "07" or "7.0" are refused, and the single
            // character left can be turned into its number below: '8' - '0' is 8.
            if (text != "6" && text != "7" && text != "8")
                return Refuse("--bandwidth: '" + text + "' is not 6, 7 or 8 (MHz)");
            // The frequency is still missing from this block; TakeOperands fills it in, or refuses
            // the option for a command without one.
            if (!options.tune) options.tune.emplace();
            options.tune->bandwidth_mhz = static_cast<uint32_t>(text[0] - '0');
        } else if (argument == "--region-mapping") {
            if (!value(&text)) return Refuse("--region-mapping needs on or off");
            if (text != "on" && text != "off")
                return Refuse("--region-mapping: '" + text + "' is not on or off");
            if (!options.tune) options.tune.emplace();
            options.tune->region_mapping = text == "on";
        } else if (argument == "--watch") {
            if (!value(&text)) return Refuse("--watch needs N");
            auto readings = ParseNumber(text, kMaxReadings);
            // A count of zero would show nothing, and the count is meant to be decimal.
            if (!readings || *readings == 0 || text.starts_with("0x")) {
                return Refuse("--watch: '" + text + "' is not a count of readings from 1 to " +
                              std::to_string(kMaxReadings));
            }
            options.readings = *readings;
        } else if (argument == "-o" || argument == "--output") {
            if (!value(&text) || text.empty()) return Refuse(argument + " needs a file name");
            // Held back until the command is known, since the same option names a recording or a
            // channel file.
            output = text;
        } else if (argument == "--channels") {
            if (!value(&text) || text.empty()) return Refuse("--channels needs a channel file");
            // A repeated --channels starts the block afresh, so the last file counts. The
            // service's name is an operand and arrives in TakeOperands.
            options.service.emplace().file = text;
        } else if (argument == "--band") {
            if (!value(&text)) return Refuse("--band needs vhf, uhf or all");
            if (text != "vhf" && text != "uhf" && text != "all")
                return Refuse("--band: '" + text + "' is not vhf, uhf or all");
            scan().band = text;
        } else if (argument == "--plot") {
            if (!value(&text) || text.empty()) return Refuse("--plot needs a file name");
            scan().plot = text;
        } else if (argument == "--pids") {
            if (!value(&text)) return Refuse("--pids needs PID,PID,... (e.g. 0,16,17,256)");
            std::vector<uint32_t>& pids = record().pids;
            // A repeated --pids replaces the earlier list instead of adding to it.
            pids.clear();
            // Runs while start <= size, so the piece after a trailing comma is examined too:
            // "0,16," gives "0", "16" and "", and the empty piece is refused. After the last piece
            // start is size + 1, which ends the loop.
            for (size_t start = 0; start <= text.size();) {
                size_t comma = text.find(',', start);
                if (comma == std::string::npos) comma = text.size();
                const std::string pid = text.substr(start, comma - start);
                auto parsed = ParseNumber(pid, kMaxPid);
                if (!parsed) {
                    return Refuse("--pids: '" + pid + "' is not a PID from 0 to 8191 (0x1FFF)");
                }
                pids.push_back(*parsed);
                start = comma + 1;
            }
            if (pids.size() > kMaxPids)
                return Refuse("--pids: at most " + std::to_string(kMaxPids) + " PIDs");
        } else if (argument == "--duration" || argument == "--suspend-at" ||
                   argument == "--resume-after") {
            // A missing value and a malformed one take the same path; the message then quotes an
            // empty text for the missing one.
            std::optional<uint64_t> ns = value(&text) ? ParseDuration(text) : std::nullopt;
            // Zero is refused for --duration alone; sleeping at time 0 or waking after 0 is a
            // valid request.
            if (!ns || (*ns == 0 && argument == "--duration")) {
                return Refuse(argument + ": '" + text +
                              "' is not a time with a unit (10s, 1.5s, 250ms, 2min)");
            }
            if (argument == "--duration") {
                record().duration_ns = *ns;
                duration_given = true;
            } else if (argument == "--suspend-at") {
                record().suspend_at_ns = *ns;
            } else {
                record().resume_after_ns = *ns;
                resume_given = true;
            }
        } else if (argument == "--packets") {
            if (!value(&text)) return Refuse("--packets needs N");
            auto packets = ParseNumber(text, 0xFFFFFFFF);
            // Stopping after zero packets would record nothing, so the count starts at 1.
            if (!packets || *packets == 0)
                return Refuse("--packets: '" + text + "' is not a count of packets from 1");
            record().packets = *packets;
        } else if (argument.size() > 1 && argument[0] == '-' &&
                   !std::isdigit(static_cast<unsigned char>(argument[1]))) {
            // A lone "-" and a dash before a digit do not count as options. In "reg write 0 -5"
            // the "-5" becomes an operand, and TakeOperands refuses it with the range that
            // applies.
            return Refuse("unknown option '" + argument + "' (vesk --help lists them)");
        } else if (options.command.empty()) {
            // The first word that is not an option is the command; later ones become its operands
            // in the order given.
            options.command = argument;
        } else {
            operands.push_back(argument);
        }
    }
    // No command and no mistake: the result carries neither options nor a message.
    if (options.command.empty()) return {};
    // A command added here also needs its branch in TakeOperands, where whatever is not recognised
    // earlier is treated as pids.
    static constexpr std::string_view kCommands[] = {"info", "topology", "tune", "status",
                                                     "eeprom", "reg", "pids", "record",
                                                     "scan", "watch"};
    if (std::find(std::begin(kCommands), std::end(kCommands), options.command) ==
        std::end(kCommands)) {
        return Refuse("unknown command '" + options.command + "' (vesk --help lists them)");
    }
    if (options.readings != 1 && options.command != "status")
        return Refuse("--watch belongs to status");
    if (options.scan && options.command != "scan")
        return Refuse("--band and --plot belong to scan");
    // scan gets its block even without any of its options, because TakeOperands writes the region
    // into it.
    if (options.command == "scan") {
        scan();
        if (output) scan().channels = *output;
    } else if (output) {
        // For other commands -o goes into the record block, so the checks below either use it or
        // refuse it along with the recording's other options.
        record().output = *output;
    }
    // Must come before the operands are read: TakeOperands treats the operand as a NAME once a
    // service is set, and ChooseService needs a record or watch block.
    if (options.service && options.command != "record" && options.command != "watch")
        return Refuse("--channels belongs to record and watch");
    if (options.command == "watch") {
        // Of the recording's options, watch takes the PIDs and the duration.
        WatchArguments& watch = options.watch.emplace();
        // --pids and --duration were gathered in the record block; they move to the watch block
        // here. An option that watch does not take is refused first, since it would be lost with
        // the reset.
        if (options.record) {
            const RecordArguments& r = *options.record;
            if (!r.output.empty() || r.packets || r.suspend_at_ns || resume_given) {
                return Refuse("watch: -o, --packets, --suspend-at and --resume-after belong to "
                              "record");
            }
            watch.pids = r.pids;
            // Copied only when given, so that watch without --duration does not pick up the
            // recording's default time.
            if (duration_given) watch.duration_ns = r.duration_ns;
            // Without the reset, the check after TakeOperands would refuse the command, and
            // ChooseService would put its PIDs into the wrong block.
            options.record.reset();
        }
    }
    if (std::string error = TakeOperands(operands, options); !error.empty()) return Refuse(error);
    if (options.command == "record") {
        // Creates the block if no option did, so that a plain "record 586MHz" gets the message
        // about -o.
        const RecordArguments& r = record();
        if (r.output.empty()) return Refuse("record needs -o FILE");
        if (duration_given && r.packets) return Refuse("record: --duration or --packets, not both");
        // Refuses one without the other: a sleep with no wake-up time, or a wake-up with no sleep
        // before it.
        if (r.suspend_at_ns.has_value() != resume_given)
            return Refuse("record: --suspend-at and --resume-after go together");
    } else if (options.record) {
        // For watch the block is gone by now, so one that is left here came with a command that
        // takes none of these options.
        return Refuse("-o, --pids, --duration, --packets, --suspend-at and --resume-after belong "
                      "to record (--pids and --duration also to watch)");
    }
    // Last: the only check that reads a file.
    if (options.service) {
        // Runs after the record and watch checks, which leave exactly one of the two blocks in
        // place for the service's PIDs.
        if (std::string error = ChooseService(options); !error.empty()) return Refuse(error);
    }
    return {ParseResult::Action::Run, std::move(options), {}};
}

}  // namespace vesk::host
