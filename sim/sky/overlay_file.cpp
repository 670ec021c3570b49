// The overlay: our own small file beside a region file, with what a region file cannot say.
//
//     # comment (also after a value)
//     crystal-offset-ppm = 12.5     receiver keys, before the first section
//     seed = 7
//     [490000000]                   a multiplex of the region file, by its frequency in Hz
//     level-dbm = -82
//     cn-db = 14
//     provider = Harbour Media      what the multiplex carries (sim/ts/multiplex_stream.h)
//     service = Harbour One         one line per service, in order
//     service = Harbour News
//     tables = none                 no PAT, PMT, SDT, NIT, TDT or TOT: services nobody announces
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <string_view>

#include "sim/sky/sky_files.h"

namespace sim {

namespace {

enum class Scope : uint8_t { Receiver, Multiplex };

struct KeyEntry {
    std::string_view name;
    Scope scope;
    double min;  // the range a value must lie in; seed: any whole number that 64 bits hold
    double max;
};

// One row per key: the parser and its checks read this table.
constexpr std::array<KeyEntry, 7> KEYS = {{
    {"crystal-offset-ppm", Scope::Receiver, -1000.0, 1000.0},  // far beyond any real crystal
    {"seed", Scope::Receiver, 0.0, 0.0},
    {"level-dbm", Scope::Multiplex, -120.0, 0.0},  // below the noise floor .. a strong signal
    {"cn-db", Scope::Multiplex, -10.0, 60.0},      // buried in noise .. a laboratory signal
    {"service", Scope::Multiplex, 0.0, 0.0},       // text; one line per service
    {"provider", Scope::Multiplex, 0.0, 0.0},      // text
    {"tables", Scope::Multiplex, 0.0, 0.0},        // all or none
}};
constexpr size_t CRYSTAL_OFFSET = 0;  // rows of KEYS
constexpr size_t SEED = 1;
constexpr size_t LEVEL = 2;
constexpr size_t SERVICE = 4;
constexpr size_t PROVIDER = 5;
constexpr size_t TABLES = 6;
// Names go into the SDT, whose descriptors hold 255 bytes; a multiplex carries a few services.
constexpr size_t NAME_MAX = 64;
constexpr size_t SERVICES_MAX = 8;

std::string KnownKeys() {
    std::string known;
    for (const KeyEntry& key : KEYS) known += (known.empty() ? "" : ", ") + std::string(key.name);
    return known;
}

template <typename T>
bool ParseWhole(std::string_view text, T& value) {
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc{} && stop == end;
}

bool ParseNumber(std::string_view text, double& value) {
    // from_chars takes no '+', which people write on offsets.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc{} && stop == end && std::isfinite(value);
}

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// The overlay being read: where each key and section was given, for the duplicate checks.
class Reader {
  public:
    Reader(std::string file, std::span<Transmitter> transmitters)
        : file_(std::move(file)), transmitters_(transmitters) {}

    // One line; false with `error` set when it is wrong.
    bool Line(size_t number, std::string_view text) {
        line_ = number;
        text = Trim(text.substr(0, text.find('#')));
        if (text.empty()) return true;
        if (text.front() == '[') return Section(text);
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            return Fail("expected KEY = VALUE or [FREQUENCY], got " + Quoted(text));
        }
        return Setting(Trim(text.substr(0, equals)), Trim(text.substr(equals + 1)));
    }

    const std::string& Error() const { return error_; }
    const OverlayFile& Result() const { return result_; }

  private:
    bool Fail(const std::string& what) {
        error_ = file_ + ":" + std::to_string(line_) + ": " + what;
        return false;
    }

    bool Section(std::string_view text) {
        if (text.back() != ']') return Fail("section " + Quoted(text) + " lacks its ']'");
        const std::string_view inside = Trim(text.substr(1, text.size() - 2));
        uint64_t frequency = 0;
        if (!ParseWhole(inside, frequency)) {
            return Fail("section " + Quoted(text) + " must be a frequency in Hz");
        }
        for (const auto& [earlier, line] : sections_) {
            if (earlier == frequency) {
                return Fail("section [" + std::to_string(frequency) +
                            "] is already given at line " + std::to_string(line));
            }
        }
        auto found = std::lower_bound(
            transmitters_.begin(), transmitters_.end(), frequency,
            [](const Transmitter& tx, uint64_t hz) { return tx.frequency_hz < hz; });
        if (found == transmitters_.end() || found->frequency_hz != frequency) {
            return Fail("no multiplex at " + std::to_string(frequency) + " Hz in the region file");
        }
        sections_.emplace_back(frequency, line_);
        multiplex_ = &*found;
        multiplex_keys_ = {};
        return true;
    }

    bool Setting(std::string_view name, std::string_view value) {
        if (name.empty()) return Fail("a value without a key");
        auto key = std::find_if(KEYS.begin(), KEYS.end(),
                                [&](const KeyEntry& entry) { return entry.name == name; });
        if (key == KEYS.end()) {
            return Fail("unknown key " + Quoted(name) + " (known: " + KnownKeys() + ")");
        }
        const size_t index = static_cast<size_t>(key - KEYS.begin());
        if (key->scope == Scope::Receiver && multiplex_) {
            return Fail(Quoted(name) + " belongs before the first section");
        }
        if (key->scope == Scope::Multiplex && !multiplex_) {
            return Fail(Quoted(name) + " belongs in a [FREQUENCY] section");
        }
        size_t& given_at = (multiplex_ ? multiplex_keys_ : receiver_keys_)[index];
        if (given_at != 0 && index != SERVICE) {
            return Fail(Quoted(name) + " is already set at line " + std::to_string(given_at));
        }
        given_at = line_;

        if (index == SERVICE || index == PROVIDER) {
            if (value.empty() || value.size() > NAME_MAX) {
                return Fail(std::string(name) + " must be a name of 1 to " +
                            std::to_string(NAME_MAX) + " bytes");
            }
            if (index == PROVIDER) {
                multiplex_->provider = std::string(value);
                return true;
            }
            if (multiplex_->service_names.size() == SERVICES_MAX) {
                return Fail("a multiplex carries at most " + std::to_string(SERVICES_MAX) +
                            " services");
            }
            multiplex_->service_names.emplace_back(value);
            return true;
        }
        if (index == TABLES) {
            if (value != "all" && value != "none") {
                return Fail("tables " + Quoted(value) + " must be all or none");
            }
            multiplex_->tables = value == "all";
            return true;
        }
        if (index == SEED) {
            uint64_t seed = 0;
            if (!ParseWhole(value, seed)) {
                return Fail("seed " + Quoted(value) + " must be a whole number from 0 to " +
                            std::to_string(UINT64_MAX));
            }
            result_.seed = seed;
            return true;
        }
        double number = 0;
        if (!ParseNumber(value, number))
            return Fail(std::string(name) + " " + Quoted(value) + " is not a number");
        if (number < key->min || number > key->max) {
            return Fail(std::string(name) + " " + std::string(value) + " is outside " +
                        std::to_string(static_cast<int>(key->min)) + ".." +
                        std::to_string(static_cast<int>(key->max)));
        }
        if (index == CRYSTAL_OFFSET) {
            result_.crystal_offset_ppm = number;
        } else if (index == LEVEL) {
            multiplex_->level_dbm = number;
        } else {
            multiplex_->cn_db = number;
        }
        return true;
    }

    const std::string file_;
    const std::span<Transmitter> transmitters_;
    size_t line_ = 0;
    std::string error_;
    OverlayFile result_;
    Transmitter* multiplex_ = nullptr;  // the current section's, none before the first
    std::vector<std::pair<uint64_t, size_t>> sections_;   // frequency, line
    std::array<size_t, KEYS.size()> receiver_keys_ = {};  // line each key was set at, 0: not set
    std::array<size_t, KEYS.size()> multiplex_keys_ = {};
};

}  // namespace

OverlayFile ApplyOverlayFile(const std::filesystem::path& path,
                             std::span<Transmitter> transmitters) {
    OverlayFile failed;
    const std::string file = path.string();
    if (std::string reason = UnreadableFileReason(path); !reason.empty()) {
        failed.error = file + ": " + reason;
        return failed;
    }
    std::ifstream in(path);
    if (!in) {
        failed.error = file + ": cannot be opened";
        return failed;
    }
    Reader reader(file, transmitters);
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (!reader.Line(number, line)) {
            failed.error = reader.Error();
            return failed;
        }
    }
    if (in.bad()) {
        failed.error = file + ": read error";
        return failed;
    }
    return reader.Result();
}

}  // namespace sim
