// libdvbpsi gathers the sections and checks their CRC; the descriptors we need are read here from
// their bytes, every length checked against what is there, since a stream on the air may carry
// anything.
#include "host/psi.h"

// libdvbpsi's headers take the C integer types as given.
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/nit.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/sdt.h>

#include <bitstream/dvb/si/nit.h>
#include <bitstream/dvb/si/sdt.h>
#include <bitstream/mpeg/psi/pat.h>
#include <bitstream/mpeg/psi/pmt.h>
#include <bitstream/mpeg/psi/psi.h>
#include <bitstream/mpeg/ts.h>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "host/dvb_text.h"

namespace vesk::host {

namespace {

constexpr size_t TS_PACKET_SIZE = 188;
constexpr uint8_t TS_SYNC_BYTE = 0x47;

constexpr uint8_t TABLE_NIT_ACTUAL = 0x40;
constexpr uint8_t TABLE_SDT_ACTUAL = 0x42;

constexpr uint8_t DESCRIPTOR_CA = 0x09;
constexpr uint8_t DESCRIPTOR_NETWORK_NAME = 0x40;
constexpr uint8_t DESCRIPTOR_SERVICE = 0x48;
constexpr uint8_t DESCRIPTOR_TERRESTRIAL_DELIVERY = 0x5A;
constexpr uint8_t DESCRIPTOR_AC3 = 0x6A;
constexpr uint8_t DESCRIPTOR_ENHANCED_AC3 = 0x7A;
constexpr uint8_t DESCRIPTOR_DTS = 0x7B;
constexpr uint8_t DESCRIPTOR_AAC = 0x7C;

constexpr uint8_t STREAM_TYPE_PRIVATE_PES = 0x06;  // what it carries, its descriptors say

// MPEG-1 and -2 video, MPEG-4 part 2, H.264, HEVC.
constexpr uint8_t VIDEO_STREAM_TYPES[] = {0x01, 0x02, 0x10, 0x1B, 0x24};
// MPEG-1 and -2 audio, AAC in ADTS and in LATM, AC-3 and E-AC-3 as registered outside DVB.
constexpr uint8_t AUDIO_STREAM_TYPES[] = {0x03, 0x04, 0x0F, 0x11, 0x81, 0x87};
// What makes a private PES stream audio in DVB.
constexpr uint8_t AUDIO_DESCRIPTORS[] = {DESCRIPTOR_AC3, DESCRIPTOR_ENHANCED_AC3, DESCRIPTOR_DTS,
                                         DESCRIPTOR_AAC};

template <size_t N>
bool Listed(const uint8_t (&values)[N], uint8_t value) {
    return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

bool HasDescriptor(const dvbpsi_descriptor_t* first, uint8_t tag) {
    for (const dvbpsi_descriptor_t* d = first; d; d = d->p_next) {
        if (d->i_tag == tag) return true;
    }
    return false;
}

bool HasAudioDescriptor(const dvbpsi_descriptor_t* first) {
    for (const dvbpsi_descriptor_t* d = first; d; d = d->p_next) {
        if (Listed(AUDIO_DESCRIPTORS, d->i_tag)) return true;
    }
    return false;
}

// A descriptor's payload as libdvbpsi holds it.
std::span<const uint8_t> Payload(const dvbpsi_descriptor_t* d) {
    if (!d->p_data) return {};
    return {d->p_data, d->i_length};
}

// The service descriptor: type, then provider and name, each after its length byte.
struct ServiceDescriptor {
    uint8_t type = 0;
    std::string provider;
    std::string name;
};

std::optional<ServiceDescriptor> ReadServiceDescriptor(std::span<const uint8_t> data) {
    if (data.size() < 2) return std::nullopt;
    ServiceDescriptor service;
    service.type = data[0];
    const size_t provider_length = data[1];
    if (2 + provider_length + 1 > data.size()) return std::nullopt;
    service.provider = DvbTextToUtf8(data.subspan(2, provider_length));
    const size_t name_at = 2 + provider_length + 1;
    const size_t name_length = data[name_at - 1];
    if (name_at + name_length > data.size()) return std::nullopt;
    service.name = DvbTextToUtf8(data.subspan(name_at, name_length));
    return service;
}

// The terrestrial delivery system descriptor: the centre frequency in 10 Hz units, then bit
// fields of bandwidth, constellation, hierarchy, code rates, guard interval and mode.
std::optional<Tuning> ReadTerrestrialDelivery(std::span<const uint8_t> data) {
    constexpr size_t LENGTH = 11;
    if (data.size() < LENGTH) return std::nullopt;
    constexpr std::array<uint32_t, 8> BANDWIDTHS_HZ = {8'000'000, 7'000'000, 6'000'000,
                                                       5'000'000, 0, 0, 0, 0};
    constexpr std::array<fe_modulation_t, 4> CONSTELLATIONS = {QPSK, QAM_16, QAM_64, QAM_AUTO};
    constexpr std::array<fe_hierarchy_t, 4> HIERARCHIES = {HIERARCHY_NONE, HIERARCHY_1,
                                                           HIERARCHY_2, HIERARCHY_4};
    constexpr std::array<fe_code_rate_t, 8> CODE_RATES = {FEC_1_2,  FEC_2_3,  FEC_3_4,  FEC_5_6,
                                                          FEC_7_8,  FEC_AUTO, FEC_AUTO, FEC_AUTO};
    constexpr std::array<fe_guard_interval_t, 4> GUARDS = {
        GUARD_INTERVAL_1_32, GUARD_INTERVAL_1_16, GUARD_INTERVAL_1_8, GUARD_INTERVAL_1_4};
    constexpr std::array<fe_transmit_mode_t, 4> MODES = {
        TRANSMISSION_MODE_2K, TRANSMISSION_MODE_8K, TRANSMISSION_MODE_4K, TRANSMISSION_MODE_AUTO};

    const uint64_t units = uint64_t{data[0]} << 24 | uint64_t{data[1]} << 16 |
                           uint64_t{data[2]} << 8 | data[3];
    Tuning tuning;
    tuning.system = SYS_DVBT;
    tuning.frequency_hz = units * 10 > UINT32_MAX ? 0 : static_cast<uint32_t>(units * 10);
    tuning.bandwidth_hz = BANDWIDTHS_HZ[data[4] >> 5];
    tuning.modulation = CONSTELLATIONS[data[5] >> 6];
    // The top bit of the hierarchy field tells the interleaver (native or in-depth), not alpha.
    tuning.hierarchy = HIERARCHIES[(data[5] >> 3) & 0x03];
    tuning.code_rate_hp = CODE_RATES[data[5] & 0x07];
    // Without hierarchy there is no low-priority stream; the field means nothing then.
    tuning.code_rate_lp =
        tuning.hierarchy == HIERARCHY_NONE ? FEC_NONE : CODE_RATES[data[6] >> 5];
    tuning.guard_interval = GUARDS[(data[6] >> 3) & 0x03];
    tuning.transmission_mode = MODES[(data[6] >> 1) & 0x03];
    tuning.inversion = INVERSION_AUTO;
    return tuning;
}

dvbpsi_t* NewHandle() { return dvbpsi_new(nullptr, DVBPSI_MSG_NONE); }

}  // namespace

// What stands between the air and libdvbpsi. libdvbpsi trusts the lengths inside a section whose
// CRC is right (a PMT's ES info length, a descriptor's length) and reads past the section when they
// lie. So the sections of each PID are gathered here first (libbitstream), checked whole against
// their table's layout, and only a sound section goes on, in packets of its own.
class SectionGate {
  public:
    SectionGate() { psi_assemble_init(&buffer_, &used_); }
    ~SectionGate() { psi_assemble_reset(&buffer_, &used_); }
    SectionGate(const SectionGate&) = delete;
    SectionGate& operator=(const SectionGate&) = delete;

    // Calls `pass` with each packet of every sound section that `packet` completes.
    template <typename Pass>
    void Push(uint8_t* packet, Pass&& pass) {
        if (!ts_has_payload(packet)) return;
        const uint8_t cc = ts_get_cc(packet);
        if (last_cc_ >= 0 && ts_check_duplicate(cc, static_cast<uint8_t>(last_cc_))) return;
        if (last_cc_ >= 0 && ts_check_discontinuity(cc, static_cast<uint8_t>(last_cc_)))
            psi_assemble_reset(&buffer_, &used_);
        last_cc_ = cc;
        const uint8_t* end = packet + TS_SIZE;
        uint8_t* payload = ts_payload(packet);
        if (payload >= end) return;
        // Without a unit start the whole payload continues a section. With one, the pointer field
        // says how much of it still belongs to the section begun before; new sections follow.
        const uint8_t* rest = payload;
        const uint8_t* next = end;
        if (ts_get_unitstart(packet)) {
            rest = payload + 1;
            next = payload + 1 + *payload < end ? payload + 1 + *payload : end;
            if (next == end) psi_assemble_reset(&buffer_, &used_);  // a pointer past the packet
        }
        if (!psi_assemble_empty(&buffer_, &used_)) Gather(rest, next, pass);
        else if (!ts_get_unitstart(packet)) return;  // the middle of a section never begun
        if (ts_get_unitstart(packet)) Gather(next, end, pass);
    }

  private:
    template <typename Pass>
    void Gather(const uint8_t* from, const uint8_t* to, Pass&& pass) {
        while (from < to) {
            const uint8_t* at = from;
            uint8_t length = static_cast<uint8_t>(to - from);
            uint8_t* section = psi_assemble_payload(&buffer_, &used_, &at, &length);
            from = to - length;
            if (section) {
                if (Sound(section)) Forward(section, pass);
                free(section);
            } else if (psi_assemble_empty(&buffer_, &used_)) {
                return;  // stuffing, or a section too long to be one
            }
        }
    }

    static bool Sound(uint8_t* section) {
        if (!psi_validate(section) || !psi_get_syntax(section) || !psi_check_crc(section))
            return false;
        switch (psi_get_tableid(section)) {
            case PAT_TABLE_ID:
                return pat_validate(section);
            case PMT_TABLE_ID:
                return pmt_validate(section);
            case NIT_TABLE_ID_ACTUAL:
            case NIT_TABLE_ID_OTHER:
                return nit_validate(section);
            case SDT_TABLE_ID_ACTUAL:
            case SDT_TABLE_ID_OTHER:
                return sdt_validate(section);
            default:
                return false;  // nothing else is read
        }
    }

    // The section alone in fresh packets: the first with a unit start and a pointer field of 0,
    // the last stuffed.
    template <typename Pass>
    void Forward(const uint8_t* section, Pass&& pass) {
        const size_t size = psi_get_length(section) + PSI_HEADER_SIZE;
        size_t done = 0;
        bool first = true;
        while (done < size) {
            std::array<uint8_t, TS_SIZE> out;
            out.fill(0xFF);
            ts_init(out.data());
            ts_set_pid(out.data(), pid_);
            ts_set_payload(out.data());
            ts_set_cc(out.data(), out_cc_);
            out_cc_ = (out_cc_ + 1) & 0x0F;
            uint8_t* payload = ts_payload(out.data());
            if (first) {
                ts_set_unitstart(out.data());
                *payload++ = 0;
                first = false;
            }
            const size_t take = std::min<size_t>(size - done, out.data() + TS_SIZE - payload);
            std::copy_n(section + done, take, payload);
            done += take;
            pass(out.data());
        }
    }

  public:
    uint16_t pid_ = 0;

  private:
    uint8_t* buffer_ = nullptr;
    uint16_t used_ = 0;
    int last_cc_ = -1;
    uint8_t out_cc_ = 0;
};

struct PsiCollector::Decoders {
    // One PMT decoder a program: programs may share a PID, each decoder keeps to its own.
    struct PmtDecoder {
        uint16_t program = 0;
        uint16_t pid = 0;
        dvbpsi_t* handle = nullptr;
        bool ca = false;  // its PMT has a CA descriptor
    };
    // What the SDT said of a service, kept apart so that a new PAT finds it again.
    struct SdtService {
        uint16_t service_id = 0;
        std::optional<ServiceDescriptor> descriptor;
        bool free_ca = false;
    };
    struct NitStream {
        uint16_t transport_stream_id = 0;
        std::optional<Tuning> delivery;
    };

    Decoders() {
        pat = NewHandle();
        if (pat && !dvbpsi_pat_attach(pat, &Decoders::OnPat, this)) Drop(pat);
        nit = NewHandle();
        if (nit && !dvbpsi_AttachDemux(nit, &Decoders::OnSubtable, this)) Drop(nit);
        sdt = NewHandle();
        if (sdt && !dvbpsi_AttachDemux(sdt, &Decoders::OnSubtable, this)) Drop(sdt);
    }
    ~Decoders() {
        for (auto& [program, decoder] : pmts) DetachPmt(decoder);
        if (pat) {
            dvbpsi_pat_detach(pat);
            dvbpsi_delete(pat);
        }
        for (dvbpsi_t* demux : {nit, sdt}) {
            if (!demux) continue;
            dvbpsi_DetachDemux(demux);
            dvbpsi_delete(demux);
        }
    }
    Decoders(const Decoders&) = delete;
    Decoders& operator=(const Decoders&) = delete;

    static void Drop(dvbpsi_t*& handle) {
        dvbpsi_delete(handle);
        handle = nullptr;
    }
    static void DetachPmt(PmtDecoder& decoder) {
        if (!decoder.handle) return;
        dvbpsi_pmt_detach(decoder.handle);
        dvbpsi_delete(decoder.handle);
        decoder.handle = nullptr;
    }

    void Push(uint8_t* packet) {
        // A packet the demodulator marked as damaged is not read.
        if (packet[1] & 0x80) return;
        const uint16_t pid = static_cast<uint16_t>((packet[1] & 0x1F) << 8 | packet[2]);
        if (pid != kPatPid && pid != kNitPid && pid != kSdtPid && !pmt_pids.contains(pid)) return;
        SectionGate& gate = gates.try_emplace(pid).first->second;
        gate.pid_ = pid;
        gate.Push(packet, [&](uint8_t* sound) { Dispatch(pid, sound); });
    }

    void Dispatch(uint16_t pid, uint8_t* packet) {
        if (pid == kPatPid) {
            if (pat) dvbpsi_packet_push(pat, packet);
        } else if (pid == kNitPid) {
            if (nit) dvbpsi_packet_push(nit, packet);
        } else if (pid == kSdtPid) {
            if (sdt) dvbpsi_packet_push(sdt, packet);
        }
        // A PMT PID may also be one of the above: the PAT may name any PID.
        const auto [first, last] = pmt_pids.equal_range(pid);
        for (auto at = first; at != last; ++at) {
            const PmtDecoder& decoder = pmts.at(at->second);
            if (decoder.handle) dvbpsi_packet_push(decoder.handle, packet);
        }
    }

    static void OnPat(void* self, dvbpsi_pat_t* table) {
        if (table->b_current_next) static_cast<Decoders*>(self)->ReadPat(*table);
        dvbpsi_pat_delete(table);
    }
    static void OnPmt(void* self, dvbpsi_pmt_t* table) {
        if (table->b_current_next) static_cast<Decoders*>(self)->ReadPmt(*table);
        dvbpsi_pmt_delete(table);
    }
    static void OnSdt(void* self, dvbpsi_sdt_t* table) {
        if (table->b_current_next) static_cast<Decoders*>(self)->ReadSdt(*table);
        dvbpsi_sdt_delete(table);
    }
    static void OnNit(void* self, dvbpsi_nit_t* table) {
        if (table->b_current_next) static_cast<Decoders*>(self)->ReadNit(*table);
        dvbpsi_nit_delete(table);
    }
    // The demuxes on PIDs 16 and 17 meet other tables too (NIT other, SDT other, BAT): those
    // get no decoder.
    static void OnSubtable(dvbpsi_t* handle, uint8_t table_id, uint16_t extension, void* self) {
        auto* decoders = static_cast<Decoders*>(self);
        if (handle == decoders->sdt && table_id == TABLE_SDT_ACTUAL) {
            dvbpsi_sdt_attach(handle, table_id, extension, &Decoders::OnSdt, self);
        } else if (handle == decoders->nit && table_id == TABLE_NIT_ACTUAL) {
            dvbpsi_nit_attach(handle, table_id, extension, &Decoders::OnNit, self);
        }
    }

    // A new PAT (the first, or a new version): the services it lists, what is known of those that
    // stay kept, a PMT decoder for each new one and none for those that went. Programs past
    // kMaxPrograms are counted, not kept.
    void ReadPat(const dvbpsi_pat_t& table) {
        info.transport_stream_id = table.i_ts_id;
        info.pat_seen = true;
        info.programs_dropped = 0;
        std::vector<ServiceEntry> services;
        std::unordered_set<uint16_t> listed;
        for (const dvbpsi_pat_program_t* program = table.p_first_program; program;
             program = program->p_next) {
            // Program 0 names the NIT's PID.
            if (program->i_number == 0) continue;
            if (listed.count(program->i_number) != 0) continue;
            if (services.size() == kMaxPrograms) {
                ++info.programs_dropped;
                continue;
            }
            listed.insert(program->i_number);
            ServiceEntry* known = Find(program->i_number, program->i_pid);
            if (known != nullptr) {
                services.push_back(std::move(*known));
                continue;
            }
            ServiceEntry& service = services.emplace_back();
            service.service_id = program->i_number;
            service.pmt_pid = program->i_pid;
        }
        info.services = std::move(services);
        service_index.clear();
        for (size_t i = 0; i < info.services.size(); ++i)
            service_index[info.services[i].service_id] = i;

        for (auto at = pmts.begin(); at != pmts.end();) {
            if (Find(at->second.program, at->second.pid) != nullptr) {
                ++at;
                continue;
            }
            DetachPmt(at->second);
            at = pmts.erase(at);
        }
        for (const ServiceEntry& service : info.services) {
            if (pmts.count(service.service_id) != 0) continue;
            PmtDecoder decoder{service.service_id, service.pmt_pid, NewHandle(), false};
            if (!decoder.handle) continue;
            if (!dvbpsi_pmt_attach(decoder.handle, service.service_id, &Decoders::OnPmt, this)) {
                Drop(decoder.handle);
                continue;
            }
            pmts.emplace(service.service_id, decoder);
        }
        pmt_pids.clear();
        for (const auto& [program, decoder] : pmts) pmt_pids.emplace(decoder.pid, program);
        ApplySdt();
        ApplyNit();
    }

    // The service of a program as the PAT names it, while `service_index` is that of the
    // services; nullptr if the PAT names it with another PMT PID or not at all.
    ServiceEntry* Find(uint16_t service_id, uint16_t pmt_pid) {
        const auto at = service_index.find(service_id);
        if (at == service_index.end()) return nullptr;
        ServiceEntry& service = info.services[at->second];
        return service.pmt_pid == pmt_pid ? &service : nullptr;
    }

    void ReadPmt(const dvbpsi_pmt_t& table) {
        // The decoder's PID is the one the PAT gave for its program.
        const auto found = pmts.find(table.i_program_number);
        if (found == pmts.end()) return;
        PmtDecoder* decoder = &found->second;
        ServiceEntry* service = Find(decoder->program, decoder->pid);
        if (!service) return;
        service->pcr_pid = table.i_pcr_pid;
        service->video_pids.clear();
        service->audio_pids.clear();
        bool ca = HasDescriptor(table.p_first_descriptor, DESCRIPTOR_CA);
        for (const dvbpsi_pmt_es_t* es = table.p_first_es; es; es = es->p_next) {
            ca = ca || HasDescriptor(es->p_first_descriptor, DESCRIPTOR_CA);
            if (Listed(VIDEO_STREAM_TYPES, es->i_type)) {
                service->video_pids.push_back(es->i_pid);
            } else if (Listed(AUDIO_STREAM_TYPES, es->i_type) ||
                       (es->i_type == STREAM_TYPE_PRIVATE_PES &&
                        HasAudioDescriptor(es->p_first_descriptor))) {
                service->audio_pids.push_back(es->i_pid);
            }
        }
        decoder->ca = ca;
        service->pmt_seen = true;
        UpdateScrambled(*service);
    }

    void ReadSdt(const dvbpsi_sdt_t& table) {
        // The SDT actual describes the transport stream the PAT names; one of another is ignored.
        if (info.transport_stream_id && table.i_extension != *info.transport_stream_id) return;
        sdt_services.clear();
        for (const dvbpsi_sdt_service_t* s = table.p_first_service; s; s = s->p_next) {
            // A service listed twice: the first entry counts.
            auto [at, added] = sdt_services.try_emplace(s->i_service_id);
            if (!added) continue;
            SdtService& service = at->second;
            service.service_id = s->i_service_id;
            service.free_ca = s->b_free_ca;
            for (const dvbpsi_descriptor_t* d = s->p_first_descriptor; d; d = d->p_next) {
                if (d->i_tag != DESCRIPTOR_SERVICE) continue;
                service.descriptor = ReadServiceDescriptor(Payload(d));
                if (service.descriptor) break;
            }
        }
        info.original_network_id = table.i_network_id;
        info.sdt_seen = true;
        ApplySdt();
    }

    void ApplySdt() {
        for (ServiceEntry& service : info.services) {
            const auto at = sdt_services.find(service.service_id);
            if (at == sdt_services.end()) continue;
            const SdtService& found = at->second;
            if (found.descriptor) {
                service.name = found.descriptor->name;
                service.provider = found.descriptor->provider;
                service.service_type = found.descriptor->type;
            }
            service.sdt_seen = true;
            UpdateScrambled(service);
        }
    }

    void ReadNit(const dvbpsi_nit_t& table) {
        info.network_id = table.i_network_id;
        info.network_name.clear();
        for (const dvbpsi_descriptor_t* d = table.p_first_descriptor; d; d = d->p_next) {
            if (d->i_tag == DESCRIPTOR_NETWORK_NAME) {
                info.network_name = DvbTextToUtf8(Payload(d));
                break;
            }
        }
        nit_streams.clear();
        for (const dvbpsi_nit_ts_t* ts = table.p_first_ts; ts; ts = ts->p_next) {
            NitStream& stream = nit_streams.emplace_back();
            stream.transport_stream_id = ts->i_ts_id;
            for (const dvbpsi_descriptor_t* d = ts->p_first_descriptor; d; d = d->p_next) {
                if (d->i_tag != DESCRIPTOR_TERRESTRIAL_DELIVERY) continue;
                stream.delivery = ReadTerrestrialDelivery(Payload(d));
                if (stream.delivery) break;
            }
        }
        info.nit_seen = true;
        ApplyNit();
    }

    void ApplyNit() {
        info.delivery.reset();
        if (!info.transport_stream_id) return;
        for (const NitStream& stream : nit_streams) {
            if (stream.transport_stream_id == *info.transport_stream_id && stream.delivery) {
                info.delivery = stream.delivery;
                return;
            }
        }
    }

    // Scrambled if either table says so: the SDT's free_CA_mode or a CA descriptor in the PMT.
    void UpdateScrambled(ServiceEntry& service) const {
        const auto pmt = pmts.find(service.service_id);
        const bool pmt_ca = pmt != pmts.end() && pmt->second.ca;
        const auto sdt_entry = sdt_services.find(service.service_id);
        const bool free_ca = sdt_entry != sdt_services.end() && sdt_entry->second.free_ca;
        service.scrambled = pmt_ca || free_ca;
    }

    MultiplexInfo info;
    dvbpsi_t* pat = nullptr;
    dvbpsi_t* nit = nullptr;  // a demux: NIT actual and other share the PID
    dvbpsi_t* sdt = nullptr;  // a demux: SDT actual and other, and the BAT, share the PID
    std::map<uint16_t, PmtDecoder> pmts;              // by program
    std::unordered_multimap<uint16_t, uint16_t> pmt_pids;  // PMT PID -> program, of `pmts`
    std::unordered_map<uint16_t, SectionGate> gates;       // by PID
    std::unordered_map<uint16_t, size_t> service_index;  // service id -> index in info.services
    std::unordered_map<uint16_t, SdtService> sdt_services;
    std::vector<NitStream> nit_streams;
    // A packet cut by the end of a Feed, completed by the next.
    std::array<uint8_t, TS_PACKET_SIZE> partial{};
    size_t partial_size = 0;
};

PsiCollector::PsiCollector() : decoders_(std::make_unique<Decoders>()) {}

PsiCollector::~PsiCollector() = default;

void PsiCollector::Feed(std::span<const uint8_t> bytes) {
    Decoders& d = *decoders_;
    while (!bytes.empty()) {
        if (d.partial_size == 0) {
            // Out of sync: on to the next sync byte.
            const auto sync = std::find(bytes.begin(), bytes.end(), TS_SYNC_BYTE);
            bytes = bytes.subspan(static_cast<size_t>(sync - bytes.begin()));
            if (bytes.empty()) return;
            if (bytes.size() >= TS_PACKET_SIZE) {
                std::array<uint8_t, TS_PACKET_SIZE> packet;
                std::copy_n(bytes.begin(), TS_PACKET_SIZE, packet.begin());
                d.Push(packet.data());
                bytes = bytes.subspan(TS_PACKET_SIZE);
                continue;
            }
        }
        const size_t take = std::min(bytes.size(), TS_PACKET_SIZE - d.partial_size);
        std::copy_n(bytes.begin(), take, d.partial.begin() + static_cast<ptrdiff_t>(d.partial_size));
        d.partial_size += take;
        bytes = bytes.subspan(take);
        if (d.partial_size == TS_PACKET_SIZE) {
            d.partial_size = 0;
            d.Push(d.partial.data());
        }
    }
}

std::vector<uint16_t> PsiCollector::WantedPids() const {
    std::vector<uint16_t> pids = {kPatPid, kNitPid, kSdtPid};
    for (const ServiceEntry& service : decoders_->info.services) pids.push_back(service.pmt_pid);
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

std::vector<uint16_t> NextPmtBatch(const MultiplexInfo& info, const std::vector<uint16_t>& tried,
                                   size_t room) {
    std::vector<uint16_t> pids;
    for (const ServiceEntry& service : info.services) {
        const uint16_t pid = service.pmt_pid;
        if (service.pmt_seen || pid == kPatPid || pid == kNitPid || pid == kSdtPid) continue;
        if (!std::binary_search(tried.begin(), tried.end(), pid)) pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    if (pids.size() > room) pids.resize(room);
    return pids;
}

bool PsiCollector::Complete() const {
    const MultiplexInfo& info = decoders_->info;
    return info.pat_seen && info.sdt_seen && info.nit_seen &&
           std::all_of(info.services.begin(), info.services.end(),
                       [](const ServiceEntry& service) { return service.pmt_seen; });
}

const MultiplexInfo& PsiCollector::Info() const { return decoders_->info; }

}  // namespace vesk::host
