// The transport stream on the bridge's endpoint 0x82, decoded independently: the tables (with
// libdvbpsi), PCR, PTS and continuity counters, the exact rate on the virtual clock, chunking into
// USB packets, the gate (07 01, output, lock), the PID filter and the stream faults.
// libdvbpsi's headers take the C integer types as given.
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
// clang-format off
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/demux.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/dr_48.h>
#include <dvbpsi/dr_5a.h>
#include <dvbpsi/nit.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/sdt.h>
#include <dvbpsi/tot.h>
// clang-format on
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sim/chips/reception.h"
#include "sim/ts/multiplex_stream.h"
#include "sim/ts/stream_digest.h"
#include "sim/ts/stream_endpoint.h"
#include "sim/usb/receiver.h"
#include "tests/sim/wire_host.h"

namespace {

using wire::Handshake;

constexpr uint8_t DEMOD = 0x14;
constexpr uint8_t TUNER = 0xC0;
constexpr uint64_t MS = 1'000'000;
constexpr uint16_t WORDS_8[] = {0x0019, 0x5C30, 0x0054, 0x88A0, 0x01A6, 0xAB20};
constexpr uint16_t OUTPUT_CONTROL = 0x00CE;
constexpr uint16_t OUTPUT_OFF = 0x0008;
constexpr uint16_t PID_FILTER = 0x0010;
constexpr uint16_t SLOT_ENABLE = 0x2000;
constexpr size_t TS = sim::TS_PACKET_SIZE;

std::shared_ptr<const sim::Sky> DefaultSky() {
    sim::LoadedSky loaded = sim::Sky::Load(sim::Sky::DefaultRegionPath());
    EXPECT_TRUE(loaded.sky) << loaded.error;
    return std::make_shared<const sim::Sky>(std::move(*loaded.sky));
}

uint16_t PidOf(const uint8_t* packet) {
    return static_cast<uint16_t>((packet[1] & 0x1F) << 8 | packet[2]);
}

// What the host got from 0x82: the bytes, the length of each USB packet, and each transfer's end.
struct Received {
    Handshake handshake = Handshake::Ack;
    bool overrun = false;
    Bytes bytes;
    std::vector<size_t> packets;
    std::vector<uint64_t> ack_ns;  // the clock at each packet
    size_t naks = 0;               // NAKs that said when to look again
};

// Continuity errors over whole packets: a payload packet must count on from the PID's last one,
// a packet of adaptation field alone repeats it.
size_t ContinuityErrors(const Bytes& bytes) {
    std::map<uint16_t, int> last_cc;
    size_t errors = 0;
    for (size_t at = 0; at + TS <= bytes.size(); at += TS) {
        const uint8_t* p = &bytes[at];
        const uint16_t pid = PidOf(p);
        if (pid == sim::TS_NULL_PID) continue;
        const int cc = p[3] & 0x0F;
        if (auto last = last_cc.find(pid); last != last_cc.end()) {
            const int expected = (p[3] & 0x10) ? (last->second + 1) & 0x0F : last->second;
            if (cc != expected) ++errors;
        }
        last_cc[pid] = cc;
    }
    return errors;
}

class StreamTest : public ::testing::Test {
  protected:
    explicit StreamTest(wire::Speed speed = wire::Speed::High,
                        std::shared_ptr<const sim::Sky> sky = DefaultSky())
        : receiver_({.speed = speed, .front_end = {.sky = std::move(sky)}}) {
        receiver_.Connect(&port_);
        host_.Configure();
        EXPECT_EQ(host_.Send({0x07, 0x00, 0x01}), Handshake::Ack);
        Write(sim::Demodulator::POWER_ON_ADDRESS, 0x0400, 0x00A1);
    }
    ~StreamTest() override { EXPECT_TRUE(receiver_.Refusals().empty()); }

    void Write(uint8_t address, uint16_t reg, uint16_t value) {
        ASSERT_TRUE(receiver_.I2c().Write(
            address, Bytes{uint8_t(reg >> 8), uint8_t(reg), uint8_t(value >> 8), uint8_t(value)}));
    }
    // Tunes the synthesiser through the demodulator's path and waits for lock on `rf_hz`.
    void Lock(double rf_hz) {
        Write(DEMOD, 0x0301, TUNER << 7);
        const auto divider = static_cast<uint16_t>(std::lround((rf_hz + 36.125e6) / (1e6 / 6)));
        const uint8_t band = rf_hz < 230e6 ? 0x42 : rf_hz < 526e6 ? 0x84 : 0xA4;
        ASSERT_TRUE(
            receiver_.I2c().Write(TUNER, Bytes{uint8_t(divider >> 8), uint8_t(divider), 0xC2, band}));
        Write(DEMOD, 0x0301, (TUNER | 1) << 7);
        port_.now_ns += 2 * MS;
        for (int i = 0; i < 6; ++i) Write(DEMOD, static_cast<uint16_t>(0x0006 + i), WORDS_8[i]);
        const auto rate = static_cast<uint32_t>(8 * sim::NOMINAL_RATE_PER_MHZ);
        Write(DEMOD, 0x0017, static_cast<uint16_t>(rate >> 16));
        Write(DEMOD, 0x0018, static_cast<uint16_t>(rate));
        Write(DEMOD, 0x0021, 0x0008);
        Write(DEMOD, 0x0015, 0x0364);
        Write(DEMOD, 0x0005, 0x01B0);
        for (int i = 0; i < 300 && !Demod().ReceptionStatus().locked; ++i) port_.now_ns += MS;
        ASSERT_TRUE(Demod().ReceptionStatus().locked);
    }
    sim::Demodulator& Demod() { return receiver_.Front().Demod(0); }
    const sim::Transmitter& Locked() { return *Demod().ReceptionStatus().signal; }

    // One transfer of `length` bytes on 0x82 as the host controller runs it: it ends on a short
    // packet, at `length`, on an overrun or on a handshake other than ACK; a NAK that says when
    // moves the clock there, one that does not ends the transfer as well, and so does a stream
    // that stays away for a second. With `in_runs_`, the full packets that fit come in runs of
    // tokens, as the platform's host controller asks for them.
    Received Transfer(size_t length = sim::CHUNK_BYTES) {
        Received got;
        const size_t size = wire::BulkPacketSize(receiver_.LinkSpeed());
        Bytes packet(size);
        Bytes place(length);  // where a run puts its packets
        const uint64_t give_up_ns = port_.now_ns + 1000 * MS;
        while (true) {
            wire::InResult result;
            const uint8_t* data = packet.data();  // where the token's bytes are
            const size_t room = length - got.bytes.size();
            if (in_runs_ && room >= size) {
                const wire::InRun run =
                    receiver_.BulkInRun(0x82, std::span(place).first(room - room % size), size);
                got.bytes.insert(got.bytes.end(), place.begin(),
                                 place.begin() + static_cast<long>(run.packets * size));
                got.packets.insert(got.packets.end(), run.packets, size);
                got.ack_ns.insert(got.ack_ns.end(), run.packets, port_.now_ns);
                got.handshake = Handshake::Ack;
                if (!run.stop) {
                    if (got.bytes.size() == length) return got;
                    continue;
                }
                result = *run.stop;
                data = place.data() + run.packets * size;
            } else {
                result = receiver_.BulkIn(0x82, packet);
            }
            got.handshake = result.handshake;
            if (result.handshake == Handshake::Nak && result.ready_at_ns &&
                *result.ready_at_ns < give_up_ns) {
                EXPECT_GT(*result.ready_at_ns, port_.now_ns);
                port_.now_ns = *result.ready_at_ns;
                ++got.naks;
                continue;
            }
            if (result.handshake != Handshake::Ack) return got;
            const size_t remaining = length - got.bytes.size();
            const size_t kept = std::min({result.length, packet.size(), remaining});
            got.bytes.insert(got.bytes.end(), data, data + kept);
            got.packets.push_back(result.length);
            got.ack_ns.push_back(port_.now_ns);
            got.overrun = result.length > remaining;
            if (got.overrun || result.length < packet.size() || got.bytes.size() == length) {
                return got;
            }
        }
    }
    // Whole chunks until at least `bytes` arrived.
    Received Take(size_t bytes) {
        Received got;
        while (got.bytes.size() < bytes) {
            Received chunk = Transfer();
            EXPECT_EQ(chunk.handshake, Handshake::Ack);
            if (chunk.handshake != Handshake::Ack) break;
            got.bytes.insert(got.bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
            got.packets.insert(got.packets.end(), chunk.packets.begin(), chunk.packets.end());
            got.ack_ns.insert(got.ack_ns.end(), chunk.ack_ns.begin(), chunk.ack_ns.end());
        }
        return got;
    }
    // Starts the output and notes when the stream began.
    void Start() {
        ASSERT_EQ(host_.Send({0x07, 0x01}), Handshake::Ack);
        start_ns_ = port_.now_ns;
    }

    FakePort port_;
    sim::Receiver receiver_;
    WireHost host_{receiver_};
    uint64_t start_ns_ = 0;
    bool in_runs_ = false;
};

// libdvbpsi on each table PID; what it decoded.
class Tables {
  public:
    struct Service {
        std::string name, provider;
    };

    Tables() {
        pat_ = Handle();
        dvbpsi_pat_attach(pat_, &Tables::OnPat, this);
        for (uint16_t pid : {uint16_t{0x10}, uint16_t{0x11}, uint16_t{0x14}}) {
            dvbpsi_t* handle = Handle();
            dvbpsi_AttachDemux(handle, &Tables::OnSubtable, this);
            by_pid_[pid] = handle;
        }
    }
    ~Tables() {
        for (auto& [pid, handle] : by_pid_) {
            if (pid == 0x10 || pid == 0x11 || pid == 0x14) {
                dvbpsi_DetachDemux(handle);
            } else {
                dvbpsi_pmt_detach(handle);
            }
            dvbpsi_delete(handle);
        }
        dvbpsi_pat_detach(pat_);
        dvbpsi_delete(pat_);
    }

    void Push(uint8_t* packet) {
        const uint16_t pid = PidOf(packet);
        if (pid == 0) {
            dvbpsi_packet_push(pat_, packet);
        } else if (auto found = by_pid_.find(pid); found != by_pid_.end()) {
            dvbpsi_packet_push(found->second, packet);
        }
    }

    std::map<uint16_t, uint16_t> programs;                   // program number: PMT PID
    std::map<uint16_t, std::vector<std::pair<int, int>>> es;  // program: (type, PID)
    std::map<uint16_t, uint16_t> pcr_pid;
    std::map<uint16_t, Service> services;
    uint16_t tsid = 0, sdt_onid = 0;
    std::optional<dvbpsi_terr_deliv_sys_dr_t> delivery;
    std::vector<uint16_t> nit_services;
    std::string network_name;
    std::vector<uint64_t> tdt, tot;  // UTC fields as sent

  private:
    static dvbpsi_t* Handle() { return dvbpsi_new(nullptr, DVBPSI_MSG_NONE); }

    static void OnPat(void* self_pointer, dvbpsi_pat_t* pat) {
        auto* self = static_cast<Tables*>(self_pointer);
        self->tsid = pat->i_ts_id;
        for (auto* program = pat->p_first_program; program; program = program->p_next) {
            self->programs[program->i_number] = program->i_pid;
            if (program->i_number == 0 || self->by_pid_.count(program->i_pid)) continue;
            dvbpsi_t* handle = Handle();
            dvbpsi_pmt_attach(handle, program->i_number, &Tables::OnPmt, self);
            self->by_pid_[program->i_pid] = handle;
        }
        dvbpsi_pat_delete(pat);
    }
    static void OnPmt(void* self_pointer, dvbpsi_pmt_t* pmt) {
        auto* self = static_cast<Tables*>(self_pointer);
        auto& list = self->es[pmt->i_program_number];
        list.clear();
        for (auto* es = pmt->p_first_es; es; es = es->p_next) list.emplace_back(es->i_type, es->i_pid);
        self->pcr_pid[pmt->i_program_number] = pmt->i_pcr_pid;
        dvbpsi_pmt_delete(pmt);
    }
    static void OnSubtable(dvbpsi_t* handle, uint8_t table_id, uint16_t extension,
                           void* self_pointer) {
        if (table_id == 0x42) dvbpsi_sdt_attach(handle, table_id, extension, &Tables::OnSdt, self_pointer);
        if (table_id == 0x40) dvbpsi_nit_attach(handle, table_id, extension, &Tables::OnNit, self_pointer);
        if (table_id == 0x70 || table_id == 0x73) {
            dvbpsi_tot_attach(handle, table_id, extension, &Tables::OnTot, self_pointer);
        }
    }
    static void OnSdt(void* self_pointer, dvbpsi_sdt_t* sdt) {
        auto* self = static_cast<Tables*>(self_pointer);
        self->sdt_onid = sdt->i_network_id;
        for (auto* service = sdt->p_first_service; service; service = service->p_next) {
            for (auto* d = service->p_first_descriptor; d; d = d->p_next) {
                if (d->i_tag != 0x48) continue;
                const dvbpsi_service_dr_t* dr = dvbpsi_DecodeServiceDr(d);
                self->services[service->i_service_id] = {
                    std::string(reinterpret_cast<const char*>(dr->i_service_name),
                                dr->i_service_name_length),
                    std::string(reinterpret_cast<const char*>(dr->i_service_provider_name),
                                dr->i_service_provider_name_length)};
            }
        }
        dvbpsi_sdt_delete(sdt);
    }
    static void OnNit(void* self_pointer, dvbpsi_nit_t* nit) {
        auto* self = static_cast<Tables*>(self_pointer);
        for (auto* d = nit->p_first_descriptor; d; d = d->p_next) {
            if (d->i_tag == 0x40) {
                self->network_name.assign(reinterpret_cast<const char*>(d->p_data), d->i_length);
            }
        }
        for (auto* ts = nit->p_first_ts; ts; ts = ts->p_next) {
            for (auto* d = ts->p_first_descriptor; d; d = d->p_next) {
                if (d->i_tag == 0x5A) self->delivery = *dvbpsi_DecodeTerrDelivSysDr(d);
                if (d->i_tag == 0x41) {
                    self->nit_services.clear();
                    for (int i = 0; i + 2 < d->i_length; i += 3) {
                        self->nit_services.push_back(
                            static_cast<uint16_t>(d->p_data[i] << 8 | d->p_data[i + 1]));
                    }
                }
            }
        }
        dvbpsi_nit_delete(nit);
    }
    static void OnTot(void* self_pointer, dvbpsi_tot_t* tot) {
        auto* self = static_cast<Tables*>(self_pointer);
        (tot->i_table_id == 0x70 ? self->tdt : self->tot).push_back(tot->i_utc_time);
        dvbpsi_tot_delete(tot);
    }

    dvbpsi_t* pat_ = nullptr;
    std::map<uint16_t, dvbpsi_t*> by_pid_;
};

// DVB UTC (16-bit MJD, six BCD digits) as Unix seconds.
int64_t UnixSeconds(uint64_t utc) {
    const auto mjd = static_cast<int64_t>(utc >> 24);
    auto bcd = [&](int shift) {
        const auto byte = static_cast<int>(utc >> shift & 0xFF);
        return (byte >> 4) * 10 + (byte & 0x0F);
    };
    return (mjd - 40587) * 86400 + bcd(16) * 3600 + bcd(8) * 60 + bcd(0);
}

TEST_F(StreamTest, TablesDecodeToTheMultiplexItsServicesAndItsTransmissionParameters) {
    Lock(490e6);
    Start();
    const sim::Transmitter& tx = Locked();
    const std::vector<sim::ServiceInfo> expected = sim::MultiplexServices(tx, 1);
    ASSERT_GE(expected.size(), 1u);
    ASSERT_LE(expected.size(), 6u);

    // Nearly three seconds: every table several times, TDT and TOT three times each.
    const double rate = sim::PayloadBitRate(tx);
    Received got = Take(static_cast<size_t>(2.9 * rate / 8));
    Tables tables;
    for (size_t at = 0; at + TS <= got.bytes.size(); at += TS) tables.Push(&got.bytes[at]);

    EXPECT_EQ(tables.tsid, sim::TransportStreamId(tx));
    EXPECT_EQ(tables.programs.size(), expected.size() + 1);
    EXPECT_EQ(tables.programs[0], 0x10);  // the NIT
    std::vector<uint16_t> ids;
    for (const sim::ServiceInfo& service : expected) {
        SCOPED_TRACE(service.name);
        ids.push_back(service.service_id);
        EXPECT_EQ(tables.programs[service.service_id], service.pmt_pid);
        EXPECT_EQ(tables.es[service.service_id],
                  (std::vector<std::pair<int, int>>{{0x01, service.video_pid},
                                                     {0x03, service.audio_pid}}));
        EXPECT_EQ(tables.pcr_pid[service.service_id], service.video_pid);
        EXPECT_EQ(tables.services[service.service_id].name, service.name);
        EXPECT_EQ(tables.services[service.service_id].provider, service.provider);
        EXPECT_FALSE(service.name.empty());
    }
    EXPECT_EQ(tables.services.size(), expected.size());
    EXPECT_EQ(tables.sdt_onid, sim::ORIGINAL_NETWORK_ID);
    EXPECT_EQ(tables.nit_services, ids);
    EXPECT_EQ(tables.network_name, sim::NETWORK_NAME);

    // 490 MHz: 8 MHz, 64-QAM, 2/3, 8K, 1/32, no hierarchy.
    ASSERT_TRUE(tables.delivery);
    EXPECT_EQ(uint64_t{tables.delivery->i_centre_frequency} * 10, tx.frequency_hz);
    EXPECT_EQ(tables.delivery->i_bandwidth, 0);
    EXPECT_EQ(tables.delivery->i_constellation, 2);
    EXPECT_EQ(tables.delivery->i_hierarchy_information, 0);
    EXPECT_EQ(tables.delivery->i_code_rate_hp_stream, 1);
    EXPECT_EQ(tables.delivery->i_guard_interval, 0);
    EXPECT_EQ(tables.delivery->i_transmission_mode, 1);

    // Stream time: 0, 1 and 2 s after the start.
    ASSERT_EQ(tables.tdt.size(), 3u);
    ASSERT_EQ(tables.tot.size(), 3u);
    for (int64_t s = 0; s < 3; ++s) {
        EXPECT_EQ(UnixSeconds(tables.tdt[s]), sim::STREAM_START_UTC + s);
        EXPECT_EQ(UnixSeconds(tables.tot[s]), sim::STREAM_START_UTC + s);
    }
}

// Per PID: continuity, PCR against the packet's place in the stream, PTS.
TEST_F(StreamTest, PcrPtsAndContinuityHoldAndTheRateIsExactOnTheVirtualClock) {
    Lock(586e6);  // QPSK 3/4: the lowest rate of the region
    Start();
    const sim::Transmitter& tx = Locked();
    const double rate = sim::PayloadBitRate(tx);
    const double packet_s = TS * 8 / rate;
    const size_t chunks = static_cast<size_t>(2.0 / (sim::CHUNK_BYTES * 8 / rate)) + 1;
    Received got = Take(chunks * sim::CHUNK_BYTES);

    std::map<uint16_t, double> last_pcr_s;
    std::map<uint16_t, uint64_t> last_pts;
    size_t pcr_count = 0, pts_count = 0;
    const size_t total = got.bytes.size() / TS;
    for (size_t k = 0; k < total; ++k) {
        const uint8_t* p = &got.bytes[k * TS];
        ASSERT_EQ(p[0], 0x47);
        ASSERT_EQ(p[1] & 0x80, 0);
        const uint16_t pid = PidOf(p);
        if (pid == sim::TS_NULL_PID) continue;
        if ((p[3] & 0x20) && p[4] > 0 && (p[5] & 0x10)) {
            const uint64_t base = uint64_t{p[6]} << 25 | uint64_t{p[7]} << 17 | uint64_t{p[8]} << 9 |
                                  uint64_t{p[9]} << 1 | p[10] >> 7;
            const uint64_t pcr = base * 300 + ((p[10] & 1) << 8 | p[11]);
            const double pcr_s = static_cast<double>(pcr - sim::PCR_START_TICKS) / 27e6;
            EXPECT_NEAR(pcr_s, static_cast<double>(k) * packet_s, 1e-6);
            if (auto last = last_pcr_s.find(pid); last != last_pcr_s.end()) {
                EXPECT_LE(pcr_s - last->second, 0.040) << "PID " << pid;
            } else {
                EXPECT_LE(pcr_s, 0.040);
            }
            last_pcr_s[pid] = pcr_s;
            ++pcr_count;
        }
        if ((p[1] & 0x40) && pid >= 0x100 && pid < 0x1000) {
            const uint8_t* pes = p + 4 + ((p[3] & 0x20) ? p[4] + 1 : 0);
            ASSERT_EQ(pes[0] << 16 | pes[1] << 8 | pes[2], 1);
            ASSERT_EQ(pes[7] & 0x80, 0x80);
            const uint64_t pts = uint64_t{pes[9] & 0x0Eu} << 29 | uint64_t{pes[10]} << 22 |
                                 uint64_t{pes[11] & 0xFEu} << 14 | uint64_t{pes[12]} << 7 |
                                 pes[13] >> 1;
            // Presentation runs ahead of the clock, by less than a second.
            const double ahead_s =
                static_cast<double>(pts) / 90e3 -
                (sim::PCR_START_TICKS / 27e6 + static_cast<double>(k) * packet_s);
            EXPECT_GT(ahead_s, 0.0);
            EXPECT_LT(ahead_s, 1.0);
            if (auto last = last_pts.find(pid); last != last_pts.end()) {
                EXPECT_GT(pts, last->second);
            }
            last_pts[pid] = pts;
            ++pts_count;
        }
    }
    EXPECT_EQ(ContinuityErrors(got.bytes), 0u);
    EXPECT_GT(pcr_count, 0u);
    EXPECT_GT(pts_count, 0u);

    // Each USB packet went out as soon as the last transport packet it touches was there.
    size_t end = 0;
    for (size_t i = 0; i < got.packets.size(); ++i) {
        end += got.packets[i];
        const size_t last_packet = (end + TS - 1) / TS - 1;
        const double due_ns = static_cast<double>(last_packet) * packet_s * 1e9;
        ASSERT_NEAR(static_cast<double>(got.ack_ns[i] - start_ns_), due_ns, 1.0) << "packet " << i;
    }
    // Over the whole window the rate is the multiplex's payload rate.
    const double seconds = static_cast<double>(got.ack_ns.back() - start_ns_) / 1e9;
    EXPECT_NEAR(static_cast<double>(got.bytes.size() - TS) * 8 / seconds, rate, rate * 1e-6);

    // What the receiver counted is what the host got.
    sim::StreamDigest digest;
    digest.Update(got.bytes);
    const sim::StreamTally sent = receiver_.StreamSent();
    EXPECT_EQ(sent.bytes, got.bytes.size());
    EXPECT_EQ(sent.ts_packets, total);
    EXPECT_EQ(sent.digest, digest.Value());
}

// The chunk of 210 transport packets goes out as full USB packets and one short packet.
class ChunkTest : public StreamTest, public ::testing::WithParamInterface<wire::Speed> {
  protected:
    ChunkTest() : StreamTest(GetParam()) {}
};

TEST_P(ChunkTest, AChunkIsFullPacketsAndOneOf56Bytes) {
    Lock(490e6);
    Start();
    const size_t full = GetParam() == wire::Speed::High ? 77 : 616;
    std::vector<size_t> expected(full, wire::BulkPacketSize(GetParam()));
    expected.push_back(56);
    for (int chunk = 0; chunk < 2; ++chunk) {
        const Received got = Transfer();
        EXPECT_EQ(got.packets, expected);
        EXPECT_EQ(got.bytes.size(), sim::CHUNK_BYTES);
    }
}

INSTANTIATE_TEST_SUITE_P(Speeds, ChunkTest,
                         ::testing::Values(wire::Speed::High, wire::Speed::Full));

// Data flows only after 07 01, with the output enabled and lock; each start is a fresh chunk of a
// stream that begins again.
TEST_F(StreamTest, TheStreamFlowsOnlyWhileOutputOnEnabledAndLockedAndRestartsInAFreshChunk) {
    Lock(490e6);
    auto expect_nak = [&](const char* what, std::optional<uint64_t> ready_at) {
        SCOPED_TRACE(what);
        Bytes packet(512);
        const wire::InResult result = receiver_.BulkIn(0x82, packet);
        EXPECT_EQ(result.handshake, Handshake::Nak);
        EXPECT_EQ(result.ready_at_ns, ready_at);
    };
    expect_nak("before 07 01", std::nullopt);
    Demod().Poke(OUTPUT_CONTROL, OUTPUT_OFF);
    Start();
    expect_nak("output disabled", port_.now_ns + sim::STREAM_GATE_POLL_NS);
    Demod().Poke(OUTPUT_CONTROL, 0);
    start_ns_ = port_.now_ns;
    const Received first = Transfer(20 * 512);
    ASSERT_EQ(first.bytes.size(), 20u * 512);
    EXPECT_EQ(PidOf(first.bytes.data()), 0);  // the PAT leads

    ASSERT_EQ(host_.Send({0x07, 0x02}), Handshake::Ack);
    expect_nak("after 07 02", std::nullopt);
    port_.now_ns += 100 * MS;
    Start();
    const Received again = Transfer();
    EXPECT_EQ(again.packets.size(), 78u);
    EXPECT_TRUE(std::equal(first.bytes.begin(), first.bytes.end(), again.bytes.begin()));

    Write(DEMOD, 0x0403, 1);  // reception reset: lock lost
    expect_nak("lock lost", port_.now_ns + sim::STREAM_GATE_POLL_NS);
    ASSERT_EQ(host_.Send({0x07, 0x00, 0x00}), Handshake::Ack);
    expect_nak("front end powered down", std::nullopt);
}

TEST_F(StreamTest, WithTheFilterOnOnlyPidsOfLoadedSlotsPass) {
    Lock(490e6);
    const sim::ServiceInfo service = sim::MultiplexServices(Locked(), 1).front();
    Demod().Poke(OUTPUT_CONTROL, PID_FILTER);
    Demod().Poke(0x00D4, SLOT_ENABLE | 0x0000);
    Demod().Poke(0x00F3, SLOT_ENABLE | service.video_pid);
    Demod().Poke(0x00E0, service.audio_pid);  // not enabled
    Start();
    const Received filtered = Transfer();
    ASSERT_EQ(filtered.bytes.size(), sim::CHUNK_BYTES);
    std::map<uint16_t, size_t> pids;
    for (size_t at = 0; at < filtered.bytes.size(); at += TS) ++pids[PidOf(&filtered.bytes[at])];
    EXPECT_EQ(pids.size(), 2u);
    EXPECT_GT(pids[0x0000], 0u);
    EXPECT_GT(pids[service.video_pid], 0u);
    EXPECT_EQ(ContinuityErrors(filtered.bytes), 0u);

    Demod().Poke(OUTPUT_CONTROL, 0);
    const Received all = Transfer();
    std::set<uint16_t> unfiltered;
    for (size_t at = 0; at < all.bytes.size(); at += TS) unfiltered.insert(PidOf(&all.bytes[at]));
    EXPECT_TRUE(unfiltered.count(sim::TS_NULL_PID));
    EXPECT_TRUE(unfiltered.count(service.audio_pid));
}

// The packets of the stream that pass `pids`, made again, each with the time it is complete after
// the start.
struct OnTheAir {
    uint64_t ns;
    Bytes packet;
};
std::vector<OnTheAir> Passing(const sim::Transmitter& tx, const std::set<uint16_t>& pids,
                              uint64_t until_ns) {
    sim::MultiplexStream stream(tx, 1);
    std::vector<OnTheAir> air;
    while (stream.PacketNs(stream.Position()) <= until_ns) {
        const uint64_t ns = stream.PacketNs(stream.Position());
        if (pids.count(stream.NextPid()) == 0) {
            stream.Next({});
            continue;
        }
        Bytes packet(TS);
        stream.Next(packet);
        air.push_back({ns, std::move(packet)});
    }
    return air;
}

// With only the tables passing the filter a chunk would take seconds to fill; the bridge's FIFO
// sends what it holds once nothing passed for the idle time, and that short packet ends the host's
// transfer. Each table packet reaches the host the idle time after it is complete, in order, and
// the host is polled no more often than the lookahead and the packets' times ask.
TEST_F(StreamTest, TheTablesAloneArriveInShortTransfersOnceTheFifoIdles) {
    Lock(490e6);
    const std::set<uint16_t> pids = {0x0000, 0x0010, 0x0011};
    Demod().Poke(OUTPUT_CONTROL, PID_FILTER);
    uint16_t slot = 0x00D4;
    for (uint16_t pid : pids) Demod().Poke(slot++, SLOT_ENABLE | pid);
    Start();
    const uint64_t window_ns = 1200 * MS;
    const std::vector<OnTheAir> air = Passing(Locked(), pids, window_ns + 1000 * MS);

    Tables tables;
    size_t next = 0, transfers = 0;
    while (next < air.size() && air[next].ns < window_ns) {
        SCOPED_TRACE("transfer from packet " + std::to_string(next));
        const uint64_t from_ns = port_.now_ns;
        const Received got = Transfer();
        ASSERT_EQ(got.handshake, Handshake::Ack);
        ASSERT_FALSE(got.packets.empty());
        EXPECT_LT(got.packets.back(), 512u);
        ASSERT_GT(got.bytes.size(), 0u);
        ASSERT_EQ(got.bytes.size() % TS, 0u);
        const size_t count = got.bytes.size() / TS;
        ASSERT_LE(next + count, air.size() - 1);
        for (size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(std::equal(air[next + i].packet.begin(), air[next + i].packet.end(),
                                   got.bytes.begin() + static_cast<ptrdiff_t>(i * TS)))
                << "packet " << next + i;
            if (i != 0) {
                EXPECT_LE(air[next + i].ns - air[next + i - 1].ns, sim::STREAM_FLUSH_IDLE_NS);
            }
        }
        Bytes bytes = got.bytes;
        for (size_t at = 0; at < bytes.size(); at += TS) tables.Push(&bytes[at]);
        const uint64_t last_ns = air[next + count - 1].ns;
        EXPECT_GT(air[next + count].ns - last_ns, sim::STREAM_FLUSH_IDLE_NS);
        EXPECT_EQ(got.ack_ns.back() - start_ns_, last_ns + sim::STREAM_FLUSH_IDLE_NS);
        EXPECT_LE(got.naks, (port_.now_ns - from_ns) / sim::STREAM_LOOKAHEAD_NS + count + 2);
        next += count;
        ++transfers;
    }
    EXPECT_GT(transfers, 10u);  // a PAT every 100 ms
    EXPECT_EQ(tables.tsid, sim::TransportStreamId(Locked()));
    EXPECT_EQ(tables.programs.size(), sim::MultiplexServices(Locked(), 1).size() + 1);
    EXPECT_EQ(tables.services.size(), sim::MultiplexServices(Locked(), 1).size());
    EXPECT_EQ(tables.network_name, sim::NETWORK_NAME);
    EXPECT_TRUE(tables.delivery.has_value());
}

// The chunk a flush ends: the bytes taken so far, then what remains of the last transport packet
// in a short USB packet, or a zero-length packet when the bytes fill whole USB packets; it goes
// out the idle time after that transport packet. Here the filter closes to every PID once the
// host has taken `taken` bytes.
struct FlushCase {
    wire::Speed speed;
    size_t taken;
    std::vector<size_t> tail;  // the USB packets after the filter closed
};

class FlushTest : public StreamTest, public ::testing::WithParamInterface<FlushCase> {
  protected:
    FlushTest() : StreamTest(GetParam().speed) {}
};

TEST_P(FlushTest, AFlushedChunkEndsOnAShortOrZeroLengthPacketTheIdleTimeAfterItsLastPacket) {
    const FlushCase& c = GetParam();
    Lock(490e6);
    Start();
    const Received before = Transfer(c.taken);
    ASSERT_EQ(before.bytes.size(), c.taken);
    Demod().Poke(OUTPUT_CONTROL, PID_FILTER);  // no slot loaded: nothing passes
    const Received after = Transfer();
    EXPECT_EQ(after.handshake, Handshake::Ack);
    EXPECT_EQ(after.packets, c.tail);
    ASSERT_FALSE(after.ack_ns.empty());
    const size_t packets = (c.taken + TS - 1) / TS;
    EXPECT_EQ(c.taken + after.bytes.size(), packets * TS);
    sim::MultiplexStream stream(Locked(), 1);
    EXPECT_EQ(after.ack_ns.back() - start_ns_,
              stream.PacketNs(packets - 1) + sim::STREAM_FLUSH_IDLE_NS);
    // Nothing passes from then on: the endpoint waits without a short packet of nothing.
    EXPECT_EQ(Transfer().handshake, Handshake::Nak);
    EXPECT_EQ(receiver_.StreamSent().ts_packets, packets);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FlushTest,
    ::testing::Values(FlushCase{wire::Speed::High, 512, {52}},       // 3 packets, 564 bytes
                      FlushCase{wire::Speed::High, 128 * TS, {0}},   // 47 full USB packets
                      FlushCase{wire::Speed::Full, 64, {64, 60}},    // 1 packet
                      FlushCase{wire::Speed::Full, 16 * TS, {0}}));  // 47 full USB packets

// The unfiltered stream of the slowest DVB-T multiplex never idles: every chunk is whole.
TEST(StreamEndpoint, TheSlowestUnfilteredStreamNeverFlushesEarly) {
    sim::Transmitter slowest;
    slowest.frequency_hz = 177'500'000;
    slowest.bandwidth_hz = 5'000'000;
    slowest.constellation = sim::Constellation::Qpsk;
    slowest.code_rate_hp = sim::CodeRate::R1_2;
    slowest.mode = sim::TransmissionMode::K2;
    slowest.guard = sim::GuardInterval::G1_4;
    ASSERT_GT(sim::MultiplexStream(slowest, 1).BitRate(), 0.0);
    sim::StreamEndpoint endpoint(512);
    sim::FaultPlan faults;
    sim::StreamGate gate{.bridge_sending = true,
                         .output_starts = 1,
                         .demod_output = true,
                         .locked = &slowest,
                         .seed = 1};
    Bytes packet(512);
    std::vector<size_t> chunk;
    size_t chunks = 0;
    while (gate.now_ns < 2000 * MS) {
        const wire::InResult result = endpoint.In(packet, gate, faults);
        if (result.handshake == Handshake::Nak) {
            ASSERT_TRUE(result.ready_at_ns.has_value());
            ASSERT_GT(*result.ready_at_ns, gate.now_ns);
            gate.now_ns = *result.ready_at_ns;
            continue;
        }
        ASSERT_EQ(result.handshake, Handshake::Ack);
        chunk.push_back(result.length);
        if (result.length == 512) continue;
        std::vector<size_t> whole(77, 512);
        whole.push_back(56);
        ASSERT_EQ(chunk, whole) << "chunk " << chunks;
        chunk.clear();
        ++chunks;
    }
    EXPECT_GT(chunks, 10u);
}

// What the endpoint tells of when a transfer can end is when, asked token by token at every time
// its NAKs name, the last of those bytes went: for a few lengths, asked at the first NAK of a
// chunk and half-way through it, in whole and shortened chunks. Of a filtered stream it tells
// nothing.
TEST(StreamEndpoint, TheEndItTellsIsWhenTheLastOfThoseBytesGoes) {
    sim::Transmitter transmitter;
    transmitter.frequency_hz = 490'000'000;
    transmitter.bandwidth_hz = 8'000'000;
    for (const char* spec : {"", "short-chunk:10@2", "short-chunk:128@3"}) {
        SCOPED_TRACE(spec);
        sim::FaultPlan faults =
            *spec != 0 ? sim::FaultPlan::Parse(spec).plan.value() : sim::FaultPlan{};
        sim::StreamEndpoint endpoint(512);
        sim::StreamGate gate{.bridge_sending = true,
                             .output_starts = 1,
                             .demod_output = true,
                             .locked = &transmitter,
                             .seed = 1};
        Bytes packet(512);
        // Asked when `sent` bytes of the chunk had gone: the time it told, and for how many.
        struct Told {
            size_t sent, bytes;
            uint64_t at;
        };
        std::vector<Told> told;
        size_t sent = 0;
        size_t chunks = 0;
        bool asked_first = false, asked_half = false;
        while (chunks < 4) {
            const wire::InResult result = endpoint.In(packet, gate, faults);
            if (result.handshake == Handshake::Nak) {
                ASSERT_TRUE(result.ready_at_ns.has_value());
                if (!asked_first || (!asked_half && sent >= sim::CHUNK_BYTES / 2)) {
                    (asked_first ? asked_half : asked_first) = true;
                    for (size_t bytes : {size_t{512}, size_t{10'000}, sim::CHUNK_BYTES}) {
                        const std::optional<uint64_t> at = endpoint.CompleteAt(bytes, gate);
                        ASSERT_TRUE(at.has_value());
                        EXPECT_GE(*at, *result.ready_at_ns);
                        told.push_back({sent, bytes, *at});
                    }
                }
                gate.now_ns = *result.ready_at_ns;
                continue;
            }
            ASSERT_EQ(result.handshake, Handshake::Ack);
            sent += result.length;
            const bool last = result.length < 512;
            for (const Told& t : told) {
                // The bytes asked for went with this packet, or the chunk ended first.
                if (sent - result.length < t.sent + t.bytes && (sent >= t.sent + t.bytes || last)) {
                    EXPECT_EQ(t.at, gate.now_ns)
                        << "chunk " << chunks << ", " << t.bytes << " bytes asked after " << t.sent;
                }
            }
            told.erase(
                std::remove_if(told.begin(), told.end(),
                               [&](const Told& t) { return last || sent >= t.sent + t.bytes; }),
                told.end());
            if (last) {
                ++chunks;
                sent = 0;
                asked_first = asked_half = false;
            }
        }
        gate.pid_filter = true;
        gate.slots[0] = sim::PID_SLOT_ENABLE | 0x0000;
        ASSERT_EQ(endpoint.In(packet, gate, faults).handshake, Handshake::Nak);
        EXPECT_FALSE(endpoint.CompleteAt(512, gate).has_value());
    }
}

std::shared_ptr<const sim::Sky> ScanSky() {
    sim::LoadedSky loaded =
        sim::Sky::Load(sim::Sky::DefaultRegionPath(), VESK_TEST_DATA_DIR "/scan.sky-overlay");
    EXPECT_TRUE(loaded.sky) << loaded.error;
    return std::make_shared<const sim::Sky>(std::move(*loaded.sky));
}

// The sky the scan is tested in has a multiplex that locks but carries no tables: its services'
// streams and null fill come, and with the filter set for the tables nothing does.
class ScanSkyTest : public StreamTest {
  protected:
    ScanSkyTest() : StreamTest(wire::Speed::High, ScanSky()) {}
};

TEST_F(ScanSkyTest, AMultiplexWithoutTablesLocksAndItsStreamHasNoPat) {
    Lock(514e6);
    ASSERT_FALSE(Locked().tables);
    Start();
    const Received all = Take(10 * sim::CHUNK_BYTES);
    std::set<uint16_t> carried, expected = {sim::TS_NULL_PID};
    for (size_t at = 0; at < all.bytes.size(); at += TS) carried.insert(PidOf(&all.bytes[at]));
    for (const sim::ServiceInfo& service : sim::MultiplexServices(Locked(), 1)) {
        expected.insert({service.video_pid, service.audio_pid});
    }
    EXPECT_EQ(carried, expected);
    EXPECT_EQ(ContinuityErrors(all.bytes), 0u);

    ASSERT_EQ(host_.Send({0x07, 0x02}), Handshake::Ack);
    Demod().Poke(OUTPUT_CONTROL, PID_FILTER);
    uint16_t slot = 0x00D4;
    for (uint16_t pid : {0x0000, 0x0010, 0x0011}) Demod().Poke(slot++, SLOT_ENABLE | pid);
    Start();
    const uint64_t sent = receiver_.StreamSent().bytes;
    EXPECT_EQ(Transfer().handshake, Handshake::Nak);  // a second without a packet
    EXPECT_EQ(receiver_.StreamSent().bytes, sent);
}

// Without its tables a multiplex carries the same services at the same rate: only the table
// packets become null packets. It is still a function of transmitter, seed and index.
TEST(MultiplexStream, WithoutTablesOnlyTheTablePacketsAreGone) {
    const std::shared_ptr<const sim::Sky> sky = DefaultSky();
    sim::Transmitter bare = sky->Transmitters().front();
    bare.tables = false;
    sim::MultiplexStream with(sky->Transmitters().front(), 1), without(bare, 1), again(bare, 1);
    EXPECT_EQ(without.BitRate(), with.BitRate());
    EXPECT_EQ(without.PacketNs(100'000), with.PacketNs(100'000));
    std::map<uint16_t, int64_t> with_count, without_count;
    std::array<uint8_t, TS> a{}, b{};
    for (int i = 0; i < 5000; ++i) again.Next(b);
    again.Rewind();
    const auto one_second = static_cast<int>(with.BitRate() / (8 * TS));
    for (int i = 0; i < one_second; ++i) {
        with.Next(a);
        ++with_count[PidOf(a.data())];
        without.Next(a);
        again.Next(b);
        ASSERT_EQ(a, b) << "packet " << i;
        ++without_count[PidOf(a.data())];
    }
    int64_t tables = 0;
    for (const auto& [pid, count] : with_count) {
        if (pid == sim::TS_NULL_PID) continue;
        if (without_count.count(pid) == 0) {
            tables += count;
            EXPECT_TRUE(pid < 0x20 || pid >= 0x1000) << "PID " << pid;  // SI or PMT
        } else {
            EXPECT_NEAR(without_count[pid], count, 2) << "PID " << pid;
        }
    }
    EXPECT_EQ(without_count.count(0), 0u);
    EXPECT_GT(tables, 10);
    EXPECT_NEAR(without_count[sim::TS_NULL_PID] - with_count[sim::TS_NULL_PID], tables, 20);
}

// Each stream fault at the second chunk: what that transfer shows, and what the bytes of three
// chunks show afterwards.
TEST_F(StreamTest, StreamFaultsHitTheChunkTheyName) {
    struct Case {
        const char* spec;
        Handshake first;             // the second chunk's first transfer
        size_t bytes;                // the chunk's bytes, once it comes
        std::vector<size_t> tail;    // its last two USB packets
        bool overrun;
        size_t continuity_errors, error_flags, bad_syncs;
    };
    const Case cases[] = {
        {"cc-skip@2", Handshake::Ack, sim::CHUNK_BYTES, {512, 56}, false, 1, 0, 0},
        {"tei@2", Handshake::Ack, sim::CHUNK_BYTES, {512, 56}, false, 0, 1, 0},
        {"lost-sync@2", Handshake::Ack, sim::CHUNK_BYTES, {512, 56}, false, 0, 0, 1},
        {"stream-stall@2", Handshake::Stall, sim::CHUNK_BYTES, {512, 56}, false, 0, 0, 0},
        {"stream-silence@2", Handshake::Silence, sim::CHUNK_BYTES, {512, 56}, false, 0, 0, 0},
        {"short-chunk:10@2", Handshake::Ack, 10 * TS, {512, 344}, false, 0, 0, 0},
        {"short-chunk:128@2", Handshake::Ack, 128 * TS, {512, 0}, false, 0, 0, 0},
        {"overlong-chunk@2", Handshake::Ack, sim::CHUNK_BYTES, {512, 512}, true, 0, 0, 0},
    };
    // The tokens one by one, then in runs: a run ends where the token that ends it would.
    for (size_t i = 0; i < 2 * std::size(cases); ++i) {
        const Case& c = cases[i % std::size(cases)];
        in_runs_ = i >= std::size(cases);
        SCOPED_TRACE(std::string(c.spec) + (in_runs_ ? " in runs" : " token by token"));
        receiver_.SetFaults(sim::FaultPlan::Parse(c.spec).plan.value());
        Lock(490e6);
        Start();
        Bytes stream = Transfer().bytes;
        Received second = Transfer();
        EXPECT_EQ(second.handshake, c.first);
        if (c.first == Handshake::Stall) {
            EXPECT_EQ(Transfer().handshake, Handshake::Stall);  // halted until cleared
            EXPECT_EQ(host_.Out(0x02, 1, 0, 0x82).handshake, Handshake::Ack);
            receiver_.ClearRefusals();
        }
        if (c.first != Handshake::Ack) second = Transfer();
        EXPECT_EQ(second.bytes.size(), c.bytes);
        ASSERT_GE(second.packets.size(), 2u);
        EXPECT_EQ(std::vector<size_t>(second.packets.end() - 2, second.packets.end()), c.tail);
        EXPECT_EQ(second.overrun, c.overrun);
        stream.insert(stream.end(), second.bytes.begin(), second.bytes.end());
        const Received third = Transfer();
        EXPECT_EQ(third.bytes.size(), sim::CHUNK_BYTES);
        stream.insert(stream.end(), third.bytes.begin(), third.bytes.end());

        size_t error_flags = 0, bad_syncs = 0;
        for (size_t at = 0; at < stream.size(); at += TS) {
            error_flags += (stream[at + 1] & 0x80) != 0;
            bad_syncs += stream[at] != 0x47;
        }
        EXPECT_EQ(ContinuityErrors(stream), c.continuity_errors);
        EXPECT_EQ(error_flags, c.error_flags);
        EXPECT_EQ(bad_syncs, c.bad_syncs);
        EXPECT_TRUE(receiver_.Faults().NeverFired().empty());
        // Power-on counts chunks from 1 again for the next case.
        ASSERT_EQ(host_.Send({0x07, 0x02}), Handshake::Ack);
        receiver_.Connect(nullptr);
        receiver_.Connect(&port_);
        host_.Configure();
        ASSERT_EQ(host_.Send({0x07, 0x00, 0x01}), Handshake::Ack);
        Write(sim::Demodulator::POWER_ON_ADDRESS, 0x0400, 0x00A1);
    }
}

TEST(MultiplexStream, IsAFunctionOfTransmitterSeedAndIndex) {
    const std::shared_ptr<const sim::Sky> sky = DefaultSky();
    const sim::Transmitter& tx = sky->Transmitters().front();
    sim::MultiplexStream a(tx, 1), b(tx, 1);
    std::array<uint8_t, TS> pa{}, pb{};
    for (int i = 0; i < 5000; ++i) b.Next(pb);
    b.Rewind();
    for (int i = 0; i < 5000; ++i) {
        a.Next(pa);
        b.Next(pb);
        ASSERT_EQ(pa, pb) << "packet " << i;
    }
    // Names follow the seed; across the region's multiplexes service ids differ.
    std::set<uint16_t> ids;
    size_t multiplexes = 0;
    for (const sim::Transmitter& t : sky->Transmitters()) {
        ++multiplexes;
        for (const sim::ServiceInfo& s : sim::MultiplexServices(t, 1)) {
            EXPECT_TRUE(ids.insert(s.service_id).second) << s.name;
        }
    }
    EXPECT_GT(multiplexes, 1u);
    std::vector<std::string> one, seven;
    for (const auto& s : sim::MultiplexServices(tx, 1)) one.push_back(s.name);
    for (const auto& s : sim::MultiplexServices(tx, 7)) seven.push_back(s.name);
    EXPECT_NE(one, seven);
}

// The digest is the same however the stream is split across calls, and any one byte changed,
// whether inside a whole word or in the last partial one, changes it.
TEST(StreamDigest, AnySplitGivesTheSameValueAndEveryByteCounts) {
    std::vector<uint8_t> bytes(1'003);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    auto digest_of = [](std::span<const uint8_t> data, std::initializer_list<size_t> cuts) {
        sim::StreamDigest digest;
        size_t at = 0;
        for (size_t cut : cuts) {
            digest.Update(data.subspan(at, cut - at));
            at = cut;
        }
        digest.Update(data.subspan(at));
        EXPECT_EQ(digest.Bytes(), data.size());
        return digest.Value();
    };
    EXPECT_EQ(sim::StreamDigest().Value(), sim::StreamDigest::OFFSET_BASIS);
    const uint64_t whole = digest_of(bytes, {});
    EXPECT_EQ(digest_of(bytes, {1, 2, 3, 4, 5, 6, 7, 9}), whole);
    EXPECT_EQ(digest_of(bytes, {3, 3, 188, 512, 515, 1'000}), whole);
    EXPECT_EQ(digest_of(bytes, {7, 15, 1'002}), whole);
    for (size_t changed : {size_t{0}, size_t{7}, size_t{500}, size_t{1'000}, size_t{1'002}}) {
        std::vector<uint8_t> other = bytes;
        other[changed] ^= 0x01;
        EXPECT_NE(digest_of(other, {}), whole) << "byte " << changed;
    }
    // The same bytes, one fewer: a short tail is not padded into a word.
    EXPECT_NE(digest_of(std::span<const uint8_t>(bytes).first(1'002), {}), whole);
}

}  // namespace
