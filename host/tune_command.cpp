// `vesk tune` and `vesk status`: the tuner node's frequency and bandwidth, set the way a network
// provider sets them, and what the signal statistics, the demodulator node and the private "last
// channel" say afterwards.
#include <cstdio>

#include "host/commands.h"
#include "host/info.h"
#include "host/tuner_private.h"
#include "platform/clock/clock.h"

namespace vesk::host {

namespace {

// The nodes of the receiver's filter, as its topology lists them.
constexpr ULONG kTunerNode = 0;
// The demodulator properties are requested at this node, while the signal statistics, the
// frequency and the bandwidth are requested at kTunerNode.
constexpr ULONG kDemodulatorNode = 1;
// `status --watch`: one reading per virtual second.
constexpr uint64_t kReadingIntervalNs = 1'000'000'000;

// A request that failed ends the command; the first failure is the one told.
struct Requests {
    // Empty means that nothing has failed so far. Functions that take a Requests share one object
    // through a command, so testing this string once covers the requests made before the test.
    std::string error;
    // The return value tells of this one request, whereas `error` tells of the whole command. If
    // reading the frequency fails and reading the bandwidth fails after it, both calls return
    // false but `error` names the frequency alone.
    bool Check(NTSTATUS status, const std::string& what) {
        if (!NT_SUCCESS(status) && error.empty()) error = what + " failed: " + StatusName(status);
        return NT_SUCCESS(status);
    }
};

using Signal = SignalReading;

// A failed read does not stop the other three, so a Signal comes back in any case. Callers have to
// look at `requests.error` before they take the values as the receiver's answer.
Signal ReadSignalStats(const Graph& graph, platform::Machine& machine, Requests& requests) {
    Signal signal;
    // Taken before the four requests, so the time marks the start of the reading even if the
    // requests themselves use up virtual time.
    signal.time_ns = machine.GetClock().NowNs();
    // The value pointer is generic, so each field of the reading is passed to Get with its own
    // type and needs no cast.
    auto stat = [&](ULONG id, auto* value, const char* what) {
        requests.Check(graph.Get(KSPROPSETID_BdaSignalStats, id, Graph::Node(kTunerNode), value),
                       what);
    };
    stat(KSPROPERTY_BDA_SIGNAL_LOCKED, &signal.locked, "reading the lock");
    stat(KSPROPERTY_BDA_SIGNAL_STRENGTH, &signal.strength, "reading the strength");
    stat(KSPROPERTY_BDA_SIGNAL_PRESENT, &signal.present, "reading the presence");
    stat(KSPROPERTY_BDA_SIGNAL_QUALITY, &signal.quality, "reading the quality");
    return signal;
}

// A value with its meaning: the code as the receiver gave it, and the words for it.
struct Coded {
    const char* field;
    long code;
    std::string name;
};

// A code that is not in the list is still printed as its number: with the code rates of
// LastChannelFields, 3 gives "5/6" and 5 gives "code 5". An unexpected answer of the receiver thus
// stays visible instead of becoming an error.
std::string Name(long code, std::initializer_list<std::pair<long, const char*>> names) {
    for (const auto& [value, name] : names) {
        if (value == code) return name;
    }
    return "code " + std::to_string(code);
}

// The BDA enumerations of the demodulator node.
std::string BdaModulation(long code) {
    return Name(code, {{BDA_MOD_NOT_SET, "not set"},
                       {BDA_MOD_NOT_DEFINED, "not defined"},
                       {BDA_MOD_16QAM, "16-QAM"},
                       {BDA_MOD_64QAM, "64-QAM"},
                       {BDA_MOD_QPSK, "QPSK"}});
}
// Serves the inner and the outer FEC method alike, as BdaRate serves both rates; the item's field
// name tells them apart in the output.
std::string BdaFec(long code) {
    return Name(code, {{BDA_FEC_METHOD_NOT_SET, "not set"},
                       {BDA_FEC_METHOD_NOT_DEFINED, "not defined"},
                       {BDA_FEC_VITERBI, "Viterbi"},
                       {BDA_FEC_RS_204_188, "Reed-Solomon 204/188"}});
}
std::string BdaRate(long code) {
    return Name(code, {{BDA_BCC_RATE_NOT_SET, "not set"},
                       {BDA_BCC_RATE_NOT_DEFINED, "not defined"},
                       {BDA_BCC_RATE_1_2, "1/2"},
                       {BDA_BCC_RATE_2_3, "2/3"},
                       {BDA_BCC_RATE_3_4, "3/4"},
                       {BDA_BCC_RATE_3_5, "3/5"},
                       {BDA_BCC_RATE_4_5, "4/5"},
                       {BDA_BCC_RATE_5_6, "5/6"},
                       {BDA_BCC_RATE_5_11, "5/11"},
                       {BDA_BCC_RATE_7_8, "7/8"}});
}
std::string BdaGuard(long code) {
    return Name(code, {{BDA_GUARD_NOT_SET, "not set"},
                       {BDA_GUARD_NOT_DEFINED, "not defined"},
                       {BDA_GUARD_1_32, "1/32"},
                       {BDA_GUARD_1_16, "1/16"},
                       {BDA_GUARD_1_8, "1/8"},
                       {BDA_GUARD_1_4, "1/4"}});
}
std::string BdaMode(long code) {
    return Name(code, {{BDA_XMIT_MODE_NOT_SET, "not set"},
                       {BDA_XMIT_MODE_NOT_DEFINED, "not defined"},
                       {BDA_XMIT_MODE_2K, "2K"},
                       {BDA_XMIT_MODE_8K, "8K"}});
}
std::string BdaInversion(long code) {
    return Name(code, {{BDA_SPECTRAL_INVERSION_NOT_SET, "not set"},
                       {BDA_SPECTRAL_INVERSION_NOT_DEFINED, "not defined"},
                       {BDA_SPECTRAL_INVERSION_AUTOMATIC, "automatic"},
                       {BDA_SPECTRAL_INVERSION_NORMAL, "normal"},
                       {BDA_SPECTRAL_INVERSION_INVERTED, "inverted"}});
}

// The demodulator node's transmission parameters: what the graph last set, or the receiver's
// defaults; not what the receiver detected (that is the last channel).
std::vector<Coded> ReadDemodulatorNode(const Graph& graph, Requests& requests) {
    // One row ties together the name used in messages, text and JSON, the property to request and
    // the function that words its value. The names become keys of one JSON object, so they have to
    // differ from each other.
    struct Item {
        const char* field;
        ULONG id;
        std::string (*name)(long);
    };
    // The order here is the order of the requests and of the text rows. It also decides which
    // values are left when a request fails, since the reading stops there.
    static constexpr Item kItems[] = {
        {"modulation", KSPROPERTY_BDA_MODULATION_TYPE, BdaModulation},
        {"inner_fec", KSPROPERTY_BDA_INNER_FEC_TYPE, BdaFec},
        {"inner_fec_rate", KSPROPERTY_BDA_INNER_FEC_RATE, BdaRate},
        {"outer_fec", KSPROPERTY_BDA_OUTER_FEC_TYPE, BdaFec},
        {"outer_fec_rate", KSPROPERTY_BDA_OUTER_FEC_RATE, BdaRate},
        {"guard_interval", KSPROPERTY_BDA_GUARD_INTERVAL, BdaGuard},
        {"transmission_mode", KSPROPERTY_BDA_TRANSMISSION_MODE, BdaMode},
        {"spectral_inversion", KSPROPERTY_BDA_SPECTRAL_INVERSION, BdaInversion},
    };
    std::vector<Coded> values;
    for (const Item& item : kItems) {
        LONG value = 0;
        // The values read before the failure are still returned: if the guard interval fails,
        // which is the sixth item, the list holds the five before it. The caller learns of the
        // failure through `requests`, not from a short list.
        if (!requests.Check(graph.Get(KSPROPSETID_BdaDigitalDemodulator, item.id,
                                      Graph::Node(kDemodulatorNode), &value),
                            std::string("reading the demodulator node's ") + item.field))
            break;
        values.push_back({item.field, value, item.name(value)});
    }
    return values;
}

// The last channel's parameter codes are the demodulator's own, as DVB-T signals them.
std::vector<Coded> LastChannelFields(const TunerChannelSettings& channel) {
    // The codes are three bits wide but five of them have a rate here, so 5, 6 and 7 come out as
    // "code 5" and so on.
    auto rate = [](long code) {
        return Name(
            code,
            {{-1, "not detected"}, {0, "1/2"}, {1, "2/3"}, {2, "3/4"}, {3, "5/6"}, {4, "7/8"}});
    };
    // Takes care of -1 before the lookup, so the tables below list just the codes that stand for a
    // detected value.
    auto detected = [](long code, std::initializer_list<std::pair<long, const char*>> names) {
        return code == -1 ? std::string("not detected") : Name(code, names);
    };
    // The record's 16-bit fields are signed, so -1 is still -1 once widened to long, and the
    // comparisons with it hold. The priority has no table: a value other than -1 reads "asked
    // for", and its number is shown beside it. Frequency and bandwidth are plain numbers without a
    // wording, so Describe adds them itself.
    return {
        {"hp_code_rate", channel.hp_code_rate, rate(channel.hp_code_rate)},
        {"lp_code_rate", channel.lp_code_rate, rate(channel.lp_code_rate)},
        {"fft_mode", channel.fft_mode, detected(channel.fft_mode, {{0, "2K"}, {1, "8K"}})},
        {"guard", channel.guard,
         detected(channel.guard, {{0, "1/32"}, {1, "1/16"}, {2, "1/8"}, {3, "1/4"}})},
        {"register15_select", channel.register15_select,
         detected(channel.register15_select, {{0, "0x0015 = 0x0164"}, {1, "0x0015 = 0x0364"}})},
        {"constellation", channel.constellation,
         detected(channel.constellation, {{0, "QPSK"}, {1, "16-QAM"}, {2, "64-QAM"}})},
        {"hierarchical", channel.hierarchical,
         detected(channel.hierarchical, {{0, "no"}, {1, "yes"}})},
        {"priority", channel.priority, channel.priority == -1 ? "not asked for" : "asked for"},
        {"hierarchy_info", channel.hierarchy_info,
         detected(channel.hierarchy_info,
                  {{0, "none"}, {1, "alpha 1"}, {2, "alpha 2"}, {3, "alpha 4"}})},
    };
}

// Rounds to milliseconds: 1234567890 ns becomes "1.235 s".
std::string Seconds(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f s", static_cast<double>(ns) / 1e9);
    return text;
}

// The name is padded to 20 characters, so with the indent and the space between, values start
// after 23 characters and line up. An empty name gives a continuation row under the one before.
// The buffer limits a row to 255 characters, newline included.
void Row(std::string& out, const std::string& name, const std::string& value) {
    char line[256];
    std::snprintf(line, sizeof(line), "  %-20s %s\n", name.c_str(), value.c_str());
    out += line;
}

std::string SignalText(const Signal& signal) {
    return std::string(signal.locked != 0 ? "locked" : "not locked") + ", strength " +
           std::to_string(signal.strength) + ", " +
           (signal.present != 0 ? "present" : "not present") + ", quality " +
           std::to_string(signal.quality);
}

// Turns the receiver's lock and presence values into JSON booleans, nonzero being true, while
// strength and quality stay the numbers that were read.
nlohmann::json SignalJson(const Signal& signal) {
    return {{"time_s", static_cast<double>(signal.time_ns) / 1e9},
            {"locked", signal.locked != 0},
            {"strength", signal.strength},
            {"present", signal.present != 0},
            {"quality", signal.quality}};
}

// Starting from an object makes an empty list come out as {} and not as null. The JSON library
// sorts the keys by name, so the order of the list shows in the text rows only.
nlohmann::json CodedJson(const std::vector<Coded>& values) {
    nlohmann::json json = nlohmann::json::object();
    for (const Coded& value : values)
        json[value.field] = {{"code", value.code}, {"name", value.name}};
    return json;
}

// Where the tuner node stands now and what the receiver says of it: the frequency and bandwidth
// properties, the signal statistics, the demodulator node and the last channel.
void Describe(const Graph& graph, Requests& requests, Report& report, const Signal& signal) {
    // No failure ends this function before the report has its rows and keys; the requests go on
    // and the first failure waits in `requests`. Callers therefore have to check `requests.error`
    // afterwards, and a report marked as failed may still show the zeros set here.
    ULONG frequency = 0;
    ULONG bandwidth = 0;
    requests.Check(graph.Get(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_FREQUENCY,
                             Graph::Node(kTunerNode), &frequency),
                   "reading the frequency");
    requests.Check(graph.Get(KSPROPSETID_BdaFrequencyFilter, KSPROPERTY_BDA_RF_TUNER_BANDWIDTH,
                             Graph::Node(kTunerNode), &bandwidth),
                   "reading the bandwidth");
    const std::vector<Coded> demodulator = ReadDemodulatorNode(graph, requests);
    // Zeroed because GetPrivate sends the record's present content along as the request's input
    // before the answer is written into it.
    TunerChannelSettings channel{};
    // Kept apart from `requests.error`, which may already hold an earlier failure: the last
    // channel is left out only if its own request failed.
    const bool have_channel =
        requests.Check(GetPrivate(graph, KSPROPERTY_TUNERPRIVATE_LAST_CHANNEL, &channel),
                       "reading the last channel");

    std::string& out = report.text;
    Row(out, "tuner node",
        std::to_string(frequency) + " kHz, " + std::to_string(bandwidth) + " MHz");
    Row(out, "signal", SignalText(signal));
    for (size_t i = 0; i < demodulator.size(); ++i) {
        // The label stands on the first row alone, and the other parameters follow under it with
        // an empty name.
        Row(out, i == 0 ? "demodulator node" : "",
            std::string(demodulator[i].field) + " " + demodulator[i].name + " (" +
                std::to_string(demodulator[i].code) + ")");
    }
    report.json["frequency_khz"] = frequency;
    report.json["bandwidth_mhz"] = bandwidth;
    report.json["signal"] = SignalJson(signal);
    report.json["demodulator_node"] = CodedJson(demodulator);
    // Set before the early return, so the key is present in either case, and null tells a reader
    // that there is no last channel to show.
    report.json["last_channel"] = nullptr;
    if (!have_channel) return;
    const std::vector<Coded> fields = LastChannelFields(channel);
    Row(out, "last channel",
        std::to_string(channel.frequency_khz) + " kHz, " + std::to_string(channel.bandwidth_mhz) +
            " MHz");
    for (const Coded& field : fields) {
        Row(out, "",
            std::string(field.field) + " " + field.name + " (" + std::to_string(field.code) + ")");
    }
    nlohmann::json last = CodedJson(fields);
    // LastChannelFields yields neither of these two names, so adding them to the same object
    // overwrites nothing.
    last["frequency_khz"] = channel.frequency_khz;
    last["bandwidth_mhz"] = channel.bandwidth_mhz;
    report.json["last_channel"] = std::move(last);
}

// Sets the tuner node as a network provider does: changes started, the region switch of the
// private set if asked for, the bandwidth, the frequency, and the changes committed.
void Tune(const Graph& graph, const TuneArguments& tune, Requests& requests) {
    // Both helpers return whether their request succeeded, and each step below returns on the
    // first failure. The commit is thus sent only after the start, the settings and the check have
    // all gone through.
    auto method = [&](ULONG id, const char* what) {
        return requests.Check(graph.Method(KSMETHODSETID_BdaChangeSync, id, KSMETHOD_TYPE_NONE, {},
                                           nullptr, 0, nullptr),
                              what);
    };
    auto tuner = [&](ULONG id, ULONG value, const char* what) {
        return requests.Check(
            graph.Set(KSPROPSETID_BdaFrequencyFilter, id, Graph::Node(kTunerNode), value), what);
    };
    if (!method(KSMETHOD_BDA_START_CHANGES, "starting the changes")) return;
    // The option has three states: absent sends nothing and leaves the driver's setting as it is,
    // false sends 0 and true sends 1. It goes out ahead of the frequency, so the switch is already
    // set when the frequency arrives.
    if (tune.region_mapping) {
        const ULONG enabled = *tune.region_mapping ? 1 : 0;
        if (!requests.Check(SetPrivate(graph, KSPROPERTY_TUNERPRIVATE_REGION_MAPPING, enabled),
                            "switching the region mapping"))
            return;
    }
    // One bandwidth request goes out per complete tune, and its place depends on the arguments.
    // For 506000 kHz with 8 MHz the order is bandwidth 8, then frequency 506000; without a
    // bandwidth it is frequency 506000, then BDA_FREQUENCY_NOT_SET as the bandwidth.
    if (tune.bandwidth_mhz &&
        !tuner(KSPROPERTY_BDA_RF_TUNER_BANDWIDTH, *tune.bandwidth_mhz, "setting the bandwidth"))
        return;
    if (!tuner(KSPROPERTY_BDA_RF_TUNER_FREQUENCY, tune.frequency_khz, "setting the frequency"))
        return;
    // Without a bandwidth of its own the request leaves it to the driver, which picks one for
    // the frequency now set.
    if (!tune.bandwidth_mhz &&
        !tuner(KSPROPERTY_BDA_RF_TUNER_BANDWIDTH, static_cast<ULONG>(BDA_FREQUENCY_NOT_SET),
               "leaving the bandwidth to the driver"))
        return;
    // A driver that refuses the new settings says so here, and the return keeps the commit from
    // being sent.
    if (!method(KSMETHOD_BDA_CHECK_CHANGES, "checking the changes")) return;
    // As the last step it has no result to act on; a failure reaches the caller through
    // `requests`.
    method(KSMETHOD_BDA_COMMIT_CHANGES, "committing the changes");
}

}  // namespace

// Returns the first failure, or an empty string. A receiver that does not lock is no failure: the
// string is empty and `*locked` is false. `*locked` is written in any case, so the caller need not
// set it first.
std::string TuneFilter(const Graph& graph, const TuneArguments& tune, bool* locked) {
    Requests requests;
    Tune(graph, tune, requests);
    ULONG lock = 0;
    // After a failed tune the lock is not asked for, and `*locked` becomes false from the zero
    // above.
    if (requests.error.empty()) {
        requests.Check(graph.Get(KSPROPSETID_BdaSignalStats, KSPROPERTY_BDA_SIGNAL_LOCKED,
                                 Graph::Node(kTunerNode), &lock),
                       "reading the lock");
    }
    *locked = lock != 0;
    return requests.error;
}

// `*reading` is overwritten even when an error is returned, so its values count only if the
// returned string is empty.
std::string ReadSignal(const Graph& graph, platform::Machine& machine, SignalReading* reading) {
    Requests requests;
    *reading = ReadSignalStats(graph, machine, requests);
    return requests.error;
}

namespace {

// Call it only with a failure in `requests`, otherwise the report is marked as failed without a
// reason. Text and JSON gathered before are kept, and the error is added to them.
void Fail(Report& report, const Requests& requests) {
    report.done = false;
    report.error = requests.error;
    report.json["error"] = requests.error;
}

}  // namespace

// `options.tune` has to be set, since it is dereferenced at once.
Report RunTune(const Graph& graph, Session& session, const Options& options) {
    Report report;
    Requests requests;
    const TuneArguments& tune = *options.tune;
    const uint64_t start_ns = session.NowNs();
    Tune(graph, tune, requests);
    // Covers the requests of Tune alone; the readings that follow do not count towards the tune
    // time.
    const uint64_t took_ns = session.NowNs() - start_ns;
    report.json["requested_khz"] = tune.frequency_khz;
    // Null says the switch was not asked for, which differs from false. Both branches are wrapped
    // as JSON because the conditional needs one common type.
    report.json["region_mapping"] =
        tune.region_mapping ? nlohmann::json(*tune.region_mapping) : nlohmann::json(nullptr);
    report.json["tune_time_s"] = static_cast<double>(took_ns) / 1e9;
    // The request and its duration are already in the JSON here, so a failed tune still reports
    // them, but nothing is read from the receiver after it.
    if (!requests.error.empty()) {
        Fail(report, requests);
        return report;
    }
    Row(report.text, "requested",
        std::to_string(tune.frequency_khz) + " kHz" +
            (tune.bandwidth_mhz ? ", " + std::to_string(*tune.bandwidth_mhz) + " MHz"
                                : std::string()) +
            (tune.region_mapping && !*tune.region_mapping ? ", region mapping off" : ""));
    Row(report.text, "tune took", Seconds(took_ns) + " (virtual time)");
    const Signal signal = ReadSignalStats(graph, session.Machine(), requests);
    Describe(graph, requests, report, signal);
    // Covers the signal reading as well as Describe, since both record into the same `requests`.
    if (!requests.error.empty()) {
        Fail(report, requests);
        return report;
    }
    // The tune did what it says when the receiver locked.
    report.done = signal.locked != 0;
    return report;
}

// Tunes only if asked to; otherwise it reports the node as it stands. Unlike RunTune, it does not
// make the result depend on the lock. `options.readings` has to be at least 1, because the last
// reading is used below.
Report RunStatus(const Graph& graph, Session& session, const Options& options) {
    Report report;
    Requests requests;
    if (options.tune) {
        Tune(graph, *options.tune, requests);
        report.json["requested_khz"] = options.tune->frequency_khz;
    }
    std::vector<Signal> readings;
    // The test of the error also covers the tune above: if that failed, no reading is taken at
    // all.
    for (uint32_t i = 0; i < options.readings && requests.error.empty(); ++i) {
        // The pause lies between readings, so three readings have two pauses and a single one has
        // none.
        if (i != 0) session.Pause(kReadingIntervalNs);
        readings.push_back(ReadSignalStats(graph, session.Machine(), requests));
    }
    if (!requests.error.empty()) {
        Fail(report, requests);
        return report;
    }
    // Describe makes its own requests now, so the newest reading is the one that fits beside them.
    Describe(graph, requests, report, readings.back());
    report.json["readings"] = nlohmann::json::array();
    for (const Signal& signal : readings) report.json["readings"].push_back(SignalJson(signal));
    // A single reading is already in the "signal" row. Several get a row each, oldest first, below
    // what Describe wrote; the stamp is 13 characters for times below 100000 s and fits the name
    // column.
    if (readings.size() > 1) {
        for (const Signal& signal : readings) {
            char time[32];
            std::snprintf(time, sizeof(time), "[%9.3f s]",
                          static_cast<double>(signal.time_ns) / 1e9);
            Row(report.text, time, SignalText(signal));
        }
    }
    // Catches what failed inside Describe. The readings stay in the report, since they were taken
    // before that.
    if (!requests.error.empty()) Fail(report, requests);
    return report;
}

}  // namespace vesk::host
