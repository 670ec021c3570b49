// `vesk scan`. Each frequency is tuned through the filter as a network provider tunes it; the
// signal statistics say whether there is anything; a multiplex that locks has its tables read
// from the stream while the hardware PID filter passes only what the tables need: PAT, NIT and
// SDT, then the PMTs the PAT names, in batches that fit the hardware filter beside whatever the
// graph mapped before. The PID map reaches the hardware when the pins go to RUN, so new PIDs are
// mapped with the pins stopped and the pins run again.
//
// The receiver's region rules have a scan redirect: a frequency within 500 kHz of the one it last
// locked on (but not that one) is tuned to a parking frequency instead, where nothing is on the
// air. The scan reads back what was tuned and tells such a frequency as the multiplex found
// there, rather than as no signal; a neighbour a channel away is outside the window and is tuned
// as asked. Multiplexes are told apart by what their streams say of themselves (network and
// transport stream id), so one found at two frequencies is kept once.
#include "host/scan_command.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "host/pin_stream.h"
#include "host/tuner_private.h"
#include "platform/clock/clock.h"
#include "platform/machine.h"

namespace vesk::host {

namespace {

// After the tune (which already waits for the demodulator's search), a signal that is present
// but not locked is read again this often, up to this long.
constexpr uint64_t kLockPollNs = 25'000'000;
constexpr uint64_t kLockWaitNs = 250'000'000;
// The PAT comes every 100 ms: a stream that has shown none after this long has none.
constexpr uint64_t kPatWaitNs = 300'000'000;
// SDT and NIT come every 500 ms: after this long from a run's start, the tables are what they
// are.
constexpr uint64_t kTablesWaitNs = 1'200'000'000;
// The filter's PID-filter node, and the PIDs its hardware filter holds (more are refused).
constexpr ULONG kPidFilterNode = 2;
constexpr size_t kPidTableSize = 32;
// Mapped while a multiplex is read.
constexpr std::array<uint16_t, 3> kTablePids = {kPatPid, kNitPid, kSdtPid};
// Runs of the pins for one multiplex: the first with PAT, NIT and SDT, then with the PMTs in
// batches that fit the PID filter beside them, each PMT PID in one run. A PAT that changed in
// between may name new PMTs; two runs more than a PAT of kMaxPrograms takes, no more.
constexpr size_t kMaxRuns =
    1 + (kMaxPrograms + (kPidTableSize - kTablePids.size()) - 1) /
            (kPidTableSize - kTablePids.size()) + 2;
// The receiver's scan redirect window around the frequency it last locked on.
constexpr uint32_t kRedirectWindowHz = 500'000;

// The private set's last channel as delivery parameters: the demodulator's own codes (as DVB-T's
// TPS signals them), -1 for what it did not detect.
Tuning DetectedTuning(const TunerChannelSettings& channel) {
    Tuning tuning;
    tuning.system = SYS_DVBT;
    tuning.frequency_hz = channel.frequency_khz * 1000;
    tuning.bandwidth_hz = uint32_t{channel.bandwidth_mhz} * 1'000'000;
    static constexpr fe_code_rate_t kRates[] = {FEC_1_2, FEC_2_3, FEC_3_4, FEC_5_6, FEC_7_8};
    auto rate = [](int16_t code) { return code >= 0 && code < 5 ? kRates[code] : FEC_AUTO; };
    static constexpr fe_modulation_t kConstellations[] = {QPSK, QAM_16, QAM_64};
    if (channel.constellation >= 0 && channel.constellation < 3)
        tuning.modulation = kConstellations[channel.constellation];
    tuning.code_rate_hp = rate(channel.hp_code_rate);
    if (channel.fft_mode == 0) tuning.transmission_mode = TRANSMISSION_MODE_2K;
    if (channel.fft_mode == 1) tuning.transmission_mode = TRANSMISSION_MODE_8K;
    static constexpr fe_guard_interval_t kGuards[] = {GUARD_INTERVAL_1_32, GUARD_INTERVAL_1_16,
                                                      GUARD_INTERVAL_1_8, GUARD_INTERVAL_1_4};
    if (channel.guard >= 0 && channel.guard < 4) tuning.guard_interval = kGuards[channel.guard];
    // Without hierarchy there is no low-priority stream (its code reads 0, which is also 1/2).
    if (channel.hierarchical == 0) {
        tuning.hierarchy = HIERARCHY_NONE;
        tuning.code_rate_lp = FEC_NONE;
    } else if (channel.hierarchical == 1) {
        static constexpr fe_hierarchy_t kHierarchies[] = {HIERARCHY_NONE, HIERARCHY_1, HIERARCHY_2,
                                                          HIERARCHY_4};
        if (channel.hierarchy_info >= 0 && channel.hierarchy_info < 4)
            tuning.hierarchy = kHierarchies[channel.hierarchy_info];
        tuning.code_rate_lp = rate(channel.lp_code_rate);
    }
    return tuning;
}

// What the request asked, with what the receiver detected where it detected something.
Tuning Merged(const Tuning& requested, const Tuning& detected) {
    Tuning tuning = requested;
    tuning.system = detected.system;
    tuning.frequency_hz = detected.frequency_hz;
    if (detected.bandwidth_hz != 0) tuning.bandwidth_hz = detected.bandwidth_hz;
    if (detected.modulation != QAM_AUTO) tuning.modulation = detected.modulation;
    if (detected.code_rate_hp != FEC_AUTO) tuning.code_rate_hp = detected.code_rate_hp;
    if (detected.code_rate_lp != FEC_AUTO) tuning.code_rate_lp = detected.code_rate_lp;
    if (detected.transmission_mode != TRANSMISSION_MODE_AUTO)
        tuning.transmission_mode = detected.transmission_mode;
    if (detected.guard_interval != GUARD_INTERVAL_AUTO)
        tuning.guard_interval = detected.guard_interval;
    if (detected.hierarchy != HIERARCHY_AUTO) tuning.hierarchy = detected.hierarchy;
    return tuning;
}

// The tuner node's request for a tuning: the bandwidth when it is one the node takes, else the
// driver's choice.
TuneArguments TuneRequest(const Tuning& tuning) {
    TuneArguments tune;
    tune.frequency_khz = tuning.frequency_hz / 1000;
    const uint32_t mhz = tuning.bandwidth_hz / 1'000'000;
    if (tuning.bandwidth_hz % 1'000'000 == 0 && mhz >= 6 && mhz <= 8) tune.bandwidth_mhz = mhz;
    return tune;
}

// Within the scan redirect's window of each other: the same channel, give or take an offset.
bool Near(uint32_t a_hz, uint32_t b_hz) {
    return a_hz + kRedirectWindowHz > b_hz && b_hz + kRedirectWindowHz > a_hz;
}

std::vector<uint32_t> Wide(std::span<const uint16_t> pids) { return {pids.begin(), pids.end()}; }

// The PIDs the driver's PID-filter node holds now, whoever mapped them.
NTSTATUS CountMappedPids(const Graph& graph, size_t* count) {
    std::vector<uint8_t> bytes;
    const NTSTATUS status = graph.GetSized(KSPROPSETID_BdaPIDFilter,
                                           KSPROPERTY_BDA_PIDFILTER_LIST_PIDS,
                                           Graph::Node(kPidFilterNode), {}, &bytes);
    if (!NT_SUCCESS(status)) return status;
    ULONG listed = 0;  // the answer: a count, then the PIDs
    if (bytes.size() >= sizeof(listed)) std::memcpy(&listed, bytes.data(), sizeof(listed));
    *count = listed;
    return STATUS_SUCCESS;
}

// Maps `pids`; a map the driver refuses part of is taken back whole, so that nothing of it stays
// mapped. *failure tells a refusal the scan can go on after; the return is one it cannot.
std::string MapWhole(const Graph& graph, std::span<const uint16_t> pids, std::string* failure) {
    const NTSTATUS status = MapPids(graph, Wide(pids), true);
    if (NT_SUCCESS(status)) return {};
    *failure = RequestFailure("mapping the PIDs", status);
    if (NTSTATUS unmapped = MapPids(graph, Wide(pids), false); !NT_SUCCESS(unmapped))
        return RequestFailure("unmapping the PIDs", unmapped);
    return {};
}

// The map holds the sorted `more` as well.
void AddSorted(std::vector<uint16_t>* pids, std::span<const uint16_t> more) {
    pids->insert(pids->end(), more.begin(), more.end());
    std::sort(pids->begin(), pids->end());
    pids->erase(std::unique(pids->begin(), pids->end()), pids->end());
}

class Scanner {
  public:
    Scanner(const Graph& graph, Session& session, const ScanControl& control)
        : graph_(graph), session_(session), control_(control) {}

    // The whole scan, on the scan thread. Returns the first request that failed, or empty.
    std::string Run(std::span<const Tuning> tunings);
    ScanResult& Result() { return result_; }

  private:
    std::string ScanOne(const Tuning& tuning);
    // The tables of a locked multiplex; *info is what the stream said. A PID map the driver
    // refused ends the reading there, not the scan.
    std::string ReadTables(MultiplexInfo* info);

    const Graph& graph_;
    Session& session_;
    const ScanControl& control_;
    ScanResult result_;
    uint64_t start_ns_ = 0;
    std::unique_ptr<PinStream> stream_;  // created at the first lock
    // Where the receiver last locked, and the multiplex found there (none without a PAT).
    std::optional<uint32_t> last_lock_hz_;
    std::optional<size_t> last_lock_multiplex_;
};

std::string Scanner::Run(std::span<const Tuning> tunings) {
    start_ns_ = session_.NowNs();
    std::string error;
    for (size_t i = 0; i < tunings.size() && error.empty(); ++i) {
        if (control_.stop != nullptr && control_.stop->load()) {
            result_.interrupted = true;
            break;
        }
        if (control_.starting) control_.starting(i, tunings.size(), tunings[i]);
        error = ScanOne(tunings[i]);
    }
    result_.stream_ns = session_.NowNs() - start_ns_;
    if (stream_) stream_->Close();
    return error;
}

std::string Scanner::ScanOne(const Tuning& tuning) {
    ScanPoint point;
    point.requested = tuning;
    point.channel = ChannelNumber(tuning.frequency_hz);
    auto finish = [&](std::string error) {
        point.stream_ns = session_.NowNs() - start_ns_;
        result_.points.push_back(point);
        if (control_.done) control_.done(result_.points.back(), result_);
        return error;
    };

    bool locked = false;
    if (std::string error = TuneFilter(graph_, TuneRequest(tuning), &locked); !error.empty())
        return finish(error);
    TunerChannelSettings channel{};
    if (NTSTATUS status = GetPrivate(graph_, KSPROPERTY_TUNERPRIVATE_LAST_CHANNEL, &channel);
        !NT_SUCCESS(status))
        return finish(RequestFailure("reading the last channel", status));
    point.tuned_hz = channel.frequency_khz * 1000;
    SignalReading signal;
    if (std::string error = ReadSignal(graph_, session_, &signal); !error.empty())
        return finish(error);
    const uint64_t tuned_ns = session_.NowNs();
    while (signal.present != 0 && signal.locked == 0 && session_.NowNs() - tuned_ns < kLockWaitNs) {
        session_.Pause(kLockPollNs);
        if (std::string error = ReadSignal(graph_, session_, &signal); !error.empty())
            return finish(error);
    }
    point.strength = signal.strength;
    point.quality = signal.quality;
    point.outcome = signal.locked != 0    ? ScanOutcome::Locked
                    : signal.present != 0 ? ScanOutcome::SignalNoLock
                                          : ScanOutcome::NoSignal;

    // Parked by the scan redirect: the multiplex just found is what is on this frequency.
    const bool redirected = point.tuned_hz != tuning.frequency_hz && last_lock_hz_ &&
                            Near(tuning.frequency_hz, *last_lock_hz_);
    if (redirected) {
        point.multiplex = last_lock_multiplex_;
        point.repeat = last_lock_multiplex_.has_value();
        return finish({});
    }
    if (point.outcome != ScanOutcome::Locked) return finish({});

    last_lock_hz_ = point.tuned_hz;
    last_lock_multiplex_.reset();
    point.detected = Merged(tuning, DetectedTuning(channel));
    MultiplexInfo info;
    if (std::string error = ReadTables(&info); !error.empty()) return finish(error);
    if (!info.pat_seen) {
        point.outcome = ScanOutcome::LockedNoPat;
        return finish({});
    }
    const auto found = std::find_if(
        result_.multiplexes.begin(), result_.multiplexes.end(),
        [&](const ScannedMultiplex& known) { return SameMultiplex(known, info, point.tuned_hz); });
    if (found != result_.multiplexes.end()) {
        point.repeat = true;
        point.multiplex = static_cast<size_t>(found - result_.multiplexes.begin());
    } else {
        point.services = info.services.size();
        point.multiplex = result_.multiplexes.size();
        result_.multiplexes.push_back({*point.detected, point.channel, std::move(info)});
    }
    last_lock_multiplex_ = point.multiplex;
    return finish({});
}

std::string Scanner::ReadTables(MultiplexInfo* info) {
    if (!stream_) {
        stream_ = std::make_unique<PinStream>(session_.Machine());
        if (std::string error = stream_->Create(graph_); !error.empty()) return error;
    }
    // What the graph mapped before stays; the scan has the rest of the table.
    size_t held = 0;
    if (NTSTATUS status = CountMappedPids(graph_, &held); !NT_SUCCESS(status))
        return RequestFailure("listing the PIDs", status);
    const size_t room = held < kPidTableSize ? kPidTableSize - held : 0;
    const size_t pmt_room = room > kTablePids.size() ? room - kTablePids.size() : 0;

    PsiCollector psi;
    const PinFrameSink feed = [&](const PinFrame& frame) {
        psi.Feed(frame.data);
        return true;
    };
    // Exactly what this multiplex has mapped in the driver: PAT, NIT and SDT throughout, and the
    // PMT PIDs of the run.
    std::vector<uint16_t> mapped;
    std::vector<uint16_t> tried;  // PMT PIDs that have had their run
    std::vector<uint16_t> batch;
    std::string error;
    std::string refused;
    for (size_t run = 0; run < kMaxRuns && error.empty() && refused.empty(); ++run) {
        if (run == 0) {
            batch.assign(kTablePids.begin(), kTablePids.end());
        } else {
            // The PMTs of the last run are read, or did not come in a whole run: their room is
            // the next batch's.
            std::vector<uint16_t> done;
            std::set_difference(mapped.begin(), mapped.end(), kTablePids.begin(),
                                kTablePids.end(), std::back_inserter(done));
            if (NTSTATUS status = done.empty() ? STATUS_SUCCESS : MapPids(graph_, Wide(done), false);
                !NT_SUCCESS(status)) {
                error = RequestFailure("unmapping the PIDs", status);
                break;
            }
            mapped.assign(kTablePids.begin(), kTablePids.end());
            batch = NextPmtBatch(psi.Info(), tried, pmt_room);
            if (batch.empty()) break;
        }
        if (error = MapWhole(graph_, batch, &refused); !error.empty() || !refused.empty()) break;
        AddSorted(&mapped, batch);
        AddSorted(&tried, batch);
        // The run ends early once its PMTs are read and another batch is waiting: after the PAT
        // in the first run.
        auto batch_done = [&] {
            const MultiplexInfo& now = psi.Info();
            const bool waiting = std::any_of(now.services.begin(), now.services.end(), [&](auto& s) {
                return !s.pmt_seen && std::binary_search(batch.begin(), batch.end(), s.pmt_pid);
            });
            return !waiting && !NextPmtBatch(now, tried, pmt_room).empty();
        };
        error = stream_->Start();
        const uint64_t run_ns = session_.NowNs();
        while (error.empty() && !psi.Complete() && !batch_done()) {
            const uint64_t until =
                run_ns + (psi.Info().pat_seen || run != 0 ? kTablesWaitNs : kPatWaitNs);
            if (session_.NowNs() >= until) break;
            stream_->Wait(until, feed);
            error = stream_->Error();
        }
        const std::string stopped = stream_->Stop();
        stream_->Drain(feed);
        if (error.empty()) error = stopped;
        if (!psi.Info().pat_seen || psi.Complete()) break;
    }
    // The map is the graph's until the next multiplex: released whatever happened. (A request
    // has room for one PID at least: an empty one is not made.)
    if (NTSTATUS status = mapped.empty() ? STATUS_SUCCESS : MapPids(graph_, Wide(mapped), false);
        !NT_SUCCESS(status) && error.empty())
        error = RequestFailure("unmapping the PIDs", status);
    *info = psi.Info();
    return error;
}

std::string Megahertz(uint32_t hz) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f MHz", static_cast<double>(hz) / 1e6);
    return text;
}

// "8 MHz QAM/64 2/3 8K 1/32": the parameters a person compares with the region file's.
std::string ParametersText(const Tuning& tuning) {
    std::string text = std::to_string(tuning.bandwidth_hz / 1'000'000) + " MHz " +
                       ModulationName(tuning.modulation) + " " + CodeRateName(tuning.code_rate_hp) +
                       " " + TransmissionModeName(tuning.transmission_mode) + " " +
                       GuardIntervalName(tuning.guard_interval);
    if (tuning.hierarchy != HIERARCHY_NONE) {
        text += " hierarchy " + HierarchyName(tuning.hierarchy) + " LP " +
                CodeRateName(tuning.code_rate_lp);
    }
    return text;
}

nlohmann::json TuningJson(const Tuning& tuning) {
    return {{"delivery_system", DeliverySystemName(tuning.system)},
            {"frequency_hz", tuning.frequency_hz},
            {"bandwidth_hz", tuning.bandwidth_hz},
            {"modulation", ModulationName(tuning.modulation)},
            {"code_rate_hp", CodeRateName(tuning.code_rate_hp)},
            {"code_rate_lp", CodeRateName(tuning.code_rate_lp)},
            {"transmission_mode", TransmissionModeName(tuning.transmission_mode)},
            {"guard_interval", GuardIntervalName(tuning.guard_interval)},
            {"hierarchy", HierarchyName(tuning.hierarchy)},
            {"inversion", InversionName(tuning.inversion)}};
}

// The outcome as the line tells it: with the services, or what the frequency repeats; and where
// the receiver tuned another frequency, which.
std::string OutcomeText(const ScanPoint& point, const ScanResult& result) {
    auto multiplex_of = [&] {
        return "the multiplex of " +
               Megahertz(result.multiplexes[*point.multiplex].tuning.frequency_hz);
    };
    std::string text;
    if (point.outcome != ScanOutcome::Locked) {
        text = ScanOutcomeName(point.outcome);
    } else if (point.repeat && point.multiplex) {
        text = "locked, again " + multiplex_of();
    } else {
        text = "locked, " + std::to_string(point.services) +
               (point.services == 1 ? " service" : " services");
    }
    if (point.tuned_hz == 0 || point.tuned_hz == point.requested.frequency_hz) return text;
    const std::string elsewhere = "tuned " + Megahertz(point.tuned_hz) + " instead";
    // Parked by the scan redirect: what is here is the multiplex found just before.
    if (point.repeat && !point.detected) return elsewhere + ": " + multiplex_of();
    return elsewhere + ", " + text;
}

std::string ServiceTypeName(uint8_t type) {
    switch (type) {
        case 0x01:
            return "TV";
        case 0x02:
            return "radio";
        case 0x0C:
            return "data";
        case 0x11:
            return "HD TV";
        case 0x16:
            return "AVC SD TV";
        case 0x19:
            return "AVC HD TV";
        case 0x1F:
            return "HEVC TV";
        default:
            break;
    }
    char text[16];
    std::snprintf(text, sizeof(text), "type 0x%02X", type);
    return text;
}

std::string PidsText(const std::vector<uint16_t>& pids) {
    if (pids.empty()) return "-";
    std::string text;
    for (uint16_t pid : pids) text += (text.empty() ? "" : ",") + std::to_string(pid);
    return text;
}

std::string Hex16(std::optional<uint16_t> value) {
    if (!value) return "?";
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04X", *value);
    return text;
}

nlohmann::json OptionalJson(const auto& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json PointJson(const ScanPoint& point) {
    return {{"frequency_hz", point.requested.frequency_hz},
            {"requested", TuningJson(point.requested)},
            {"channel", OptionalJson(point.channel)},
            {"tuned_hz", point.tuned_hz},
            {"outcome", ScanOutcomeName(point.outcome)},
            {"strength", point.strength},
            {"quality", point.quality},
            {"detected", point.detected ? TuningJson(*point.detected) : nlohmann::json(nullptr)},
            {"services", point.services},
            {"multiplex", OptionalJson(point.multiplex)},
            {"repeat", point.repeat},
            {"stream_time_s", static_cast<double>(point.stream_ns) / 1e9}};
}

nlohmann::json MultiplexJson(const ScannedMultiplex& multiplex) {
    const MultiplexInfo& info = multiplex.info;
    nlohmann::json services = nlohmann::json::array();
    for (const ServiceEntry& service : info.services) {
        services.push_back({{"service_id", service.service_id},
                            {"name", service.name},
                            {"provider", service.provider},
                            {"type", service.service_type},
                            {"type_name", ServiceTypeName(service.service_type)},
                            {"pmt_pid", service.pmt_pid},
                            {"pcr_pid", service.pcr_pid},
                            {"video_pids", service.video_pids},
                            {"audio_pids", service.audio_pids},
                            {"scrambled", service.scrambled}});
    }
    return {{"tuning", TuningJson(multiplex.tuning)},
            {"channel", OptionalJson(multiplex.channel)},
            {"transport_stream_id", OptionalJson(info.transport_stream_id)},
            {"original_network_id", OptionalJson(info.original_network_id)},
            {"network_id", OptionalJson(info.network_id)},
            {"network_name", info.network_name},
            {"tables", {{"pat", info.pat_seen}, {"sdt", info.sdt_seen}, {"nit", info.nit_seen}}},
            {"services", std::move(services)}};
}

// The multiplex's line, then its services as a table: a row each, the columns as wide as the
// widest entry.
std::string MultiplexText(const ScannedMultiplex& multiplex) {
    const MultiplexInfo& info = multiplex.info;
    std::string text = Megahertz(multiplex.tuning.frequency_hz);
    if (multiplex.channel) text += " (C" + std::to_string(*multiplex.channel) + ")";
    text +=
        "  TSID " + Hex16(info.transport_stream_id) + "  ONID " + Hex16(info.original_network_id);
    if (!info.network_name.empty()) text += "  network \"" + info.network_name + "\"";
    text += "  " + ParametersText(multiplex.tuning) + "\n";

    std::vector<std::vector<std::string>> rows = {
        {"SID", "name", "provider", "type", "video", "audio", ""}};
    for (const ServiceEntry& service : info.services) {
        rows.push_back({std::to_string(service.service_id),
                        service.name.empty() ? "(no name)" : service.name, service.provider,
                        ServiceTypeName(service.service_type), PidsText(service.video_pids),
                        PidsText(service.audio_pids), service.scrambled ? "scrambled" : ""});
    }
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const std::vector<std::string>& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const std::vector<std::string>& row : rows) {
        std::string line = "  ";
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text;
}

}  // namespace

bool SameMultiplex(const ScannedMultiplex& known, const MultiplexInfo& info, uint32_t tuned_hz) {
    const MultiplexInfo& a = known.info;
    if (!a.transport_stream_id || a.transport_stream_id != info.transport_stream_id) return false;
    if (a.original_network_id && info.original_network_id)
        return a.original_network_id == info.original_network_id;
    const uint32_t known_hz = known.tuning.frequency_hz;
    return Near(known_hz, tuned_hz) ||
           (a.delivery && Near(a.delivery->frequency_hz, tuned_hz)) ||
           (info.delivery && Near(info.delivery->frequency_hz, known_hz));
}

ScanResult Scan(const Graph& graph, Session& session, std::span<const Tuning> tunings,
                const ScanControl& control, std::string* error) {
    Scanner scanner(graph, session, control);
    platform::MachineThread thread(session.Machine().GetClock(),
                                   [&] { *error = scanner.Run(tunings); });
    thread.Join();
    return std::move(scanner.Result());
}

ScanPlan PlanScan(const ScanArguments& arguments, const std::filesystem::path& sky) {
    ScanPlan plan;
    if (!arguments.band.empty()) {
        const Band band = arguments.band == "vhf"   ? Band::Vhf
                          : arguments.band == "uhf" ? Band::Uhf
                                                    : Band::All;
        plan.tunings = BandFrequencies(band);
        plan.source = band == Band::Vhf   ? "the VHF raster"
                      : band == Band::Uhf ? "the UHF raster"
                                          : "the VHF and UHF rasters";
        return plan;
    }
    const std::filesystem::path path =
        RegionPath(arguments.region.empty() ? sky : arguments.region);
    RegionRead region = ReadRegionFile(path);
    plan.source = path.string();
    if (!region.error.empty()) {
        plan.error = region.error;
        return plan;
    }
    for (const RegionEntry& entry : region.entries) plan.tunings.push_back(entry.tuning);
    return plan;
}

std::string ScanLine(const ScanPoint& point, const ScanResult& result) {
    const std::string channel = point.channel ? "C" + std::to_string(*point.channel) : "-";
    char line[512];
    std::snprintf(line, sizeof(line), "%11s  %-4s %-28s strength %3ld  quality %4ld  %-26s %8.3f s",
                  Megahertz(point.requested.frequency_hz).c_str(), channel.c_str(),
                  OutcomeText(point, result).c_str(), point.strength, point.quality,
                  point.detected ? ParametersText(*point.detected).c_str() : "-",
                  static_cast<double>(point.stream_ns) / 1e9);
    return line;
}

Report RunScan(const Graph& graph, Session& session, const Options& options, const ScanPlan& plan,
               const ScanControl& control) {
    const auto wall_start = std::chrono::steady_clock::now();
    std::string error;
    const ScanResult result = Scan(graph, session, plan.tunings, control, &error);
    const double wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const ScanArguments& arguments = *options.scan;

    Report report;
    std::vector<std::string> failures;
    if (!error.empty()) failures.push_back(error);
    // What was found is written also when the scan ended early.
    if (!arguments.channels.empty()) {
        if (std::string failed = WriteChannelFile(arguments.channels, ChannelsOf(result));
            !failed.empty())
            failures.push_back("writing the channel file: " + failed);
    }
    if (!arguments.plot.empty()) {
        if (std::FILE* svg = std::fopen(arguments.plot.c_str(), "wb")) {
            const std::string picture = BandPlotSvg(result);
            const bool written =
                std::fwrite(picture.data(), 1, picture.size(), svg) == picture.size();
            if (std::fclose(svg) != 0 || !written)
                failures.push_back("writing the plot " + arguments.plot.string() + " failed");
        } else {
            failures.push_back("cannot write the plot " + arguments.plot.string());
        }
    }

    size_t services = 0;
    std::string& text = report.text;
    text += "\n";
    for (const ScannedMultiplex& multiplex : result.multiplexes) {
        services += multiplex.info.services.size();
        text += MultiplexText(multiplex);
    }
    char summary[512];
    std::snprintf(summary, sizeof(summary),
                  "%sscanned %zu of %zu frequencies from %s: %zu multiplexes, %zu services; "
                  "%.3f s of stream time on the air, %.3f s of wall time\n",
                  result.multiplexes.empty() ? "" : "\n", result.points.size(), plan.tunings.size(),
                  plan.source.c_str(), result.multiplexes.size(), services,
                  static_cast<double>(result.stream_ns) / 1e9, wall_s);
    text += summary;
    if (result.interrupted)
        text += "interrupted: the results above are those of the frequencies scanned\n";
    if (!arguments.channels.empty() && failures.empty())
        text += "channel file written: " + arguments.channels.string() + "\n";

    nlohmann::json& json = report.json;
    json["source"] = plan.source;
    json["frequencies"] = nlohmann::json::array();
    for (const ScanPoint& point : result.points) json["frequencies"].push_back(PointJson(point));
    json["multiplexes"] = nlohmann::json::array();
    for (const ScannedMultiplex& multiplex : result.multiplexes)
        json["multiplexes"].push_back(MultiplexJson(multiplex));
    json["planned"] = plan.tunings.size();
    json["services"] = services;
    json["stream_time_s"] = static_cast<double>(result.stream_ns) / 1e9;
    json["wall_time_s"] = wall_s;
    json["interrupted"] = result.interrupted;
    json["channel_file"] = arguments.channels.empty() ? nlohmann::json(nullptr)
                                                      : nlohmann::json(arguments.channels.string());
    json["plot"] =
        arguments.plot.empty() ? nlohmann::json(nullptr) : nlohmann::json(arguments.plot.string());

    if (result.interrupted)
        failures.push_back("interrupted; the partial results are written");
    else if (result.multiplexes.empty() && error.empty())
        failures.push_back("no multiplex found");
    if (!failures.empty()) {
        report.done = false;
        for (const std::string& failure : failures)
            report.error += (report.error.empty() ? "" : "; ") + failure;
        json["error"] = report.error;
    }
    return report;
}

}  // namespace vesk::host
