#include "host/options.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace vesk::host {

namespace {

std::optional<uint16_t> ParseHex16(std::string_view text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    uint16_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

ParseResult Refuse(std::string error) {
    return {ParseResult::Action::UsageError, std::nullopt, std::move(error)};
}

}  // namespace

std::filesystem::path DefaultRegistryPath() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
        return std::filesystem::path(state) / "vesk" / "registry.reg";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : ".") / ".local" / "state" / "vesk" /
           "registry.reg";
}

std::string UsageText() {
    return R"(usage: vesk [options] COMMAND

Plugs a receiver (the simulated one), lets the driver bring it up, and does what the command says.

Commands:
  info                  bring the receiver up and show what the driver did and found: the story
                        of the start (enumeration, program load, power-up, registry, link-speed
                        query), the link speed the bus reports, the registry region and map size,
                        the status bytes the driver read and the registry values it wrote
  help                  this text

Options every command takes:
  --json                the same facts as one JSON document on standard output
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
  --sim-sky-overlay FILE  per-multiplex level and C/N, the receiver's crystal offset and the seed
                        (docs/simulator.md, "The sky")
  -h, --help            this text
  --version             the version of vesk

Without a command, vesk prints this text on standard error and exits with status 2.
)";
}

std::string VersionText() {
    return std::string("vesk ") + VESK_VERSION;
}

ParseResult ParseOptions(const std::vector<std::string>& arguments) {
    Options options;
    options.registry = DefaultRegistryPath();
    options.receiver.warm = false;  // a receiver straight from the box: the bridge has no program
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        auto value = [&](std::string* out) -> bool {
            if (i + 1 >= arguments.size()) return false;
            *out = arguments[++i];
            return true;
        };
        std::string text;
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
            options.faults.Merge(*parsed.plan);
            // The bus holds one refusal at a time.
            const auto faults = options.faults.Faults();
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
        } else if (!argument.empty() && argument[0] == '-') {
            return Refuse("unknown option '" + argument + "' (vesk --help lists them)");
        } else if (options.command.empty()) {
            options.command = argument;
        } else {
            return Refuse("unexpected argument '" + argument + "'");
        }
    }
    if (options.command.empty()) return {};
    if (options.command != "info") {
        return Refuse("unknown command '" + options.command + "' (vesk --help lists them)");
    }
    return {ParseResult::Action::Run, std::move(options), {}};
}

}  // namespace vesk::host
