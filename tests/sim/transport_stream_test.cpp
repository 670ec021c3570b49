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

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/chips/reception.h"
#include "sim/ts/multiplex_stream.h"
#include "sim/ts/stream_digest.h"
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
    Bytes bytes;
    std::vector<size_t> packets;
    std::vector<uint64_t> ack_ns;  // the clock at each packet
};

class StreamTest : public ::testing::Test {
  protected:
    explicit StreamTest(wire::Speed speed = wire::Speed::High)
        : receiver_({.speed = speed, .front_end = {.sky = DefaultSky()}}) {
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

    // Tokens on 0x82 until `bytes` arrived, moving the clock to each NAK's ready time. Stops at
    // any other handshake, or a NAK without a time.
    Received Take(size_t bytes, Handshake* stopped = nullptr) {
        Received got;
        Bytes packet(wire::BulkPacketSize(receiver_.LinkSpeed()));
        while (got.bytes.size() < bytes) {
            const wire::InResult result = receiver_.BulkIn(0x82, packet);
            if (result.handshake == Handshake::Nak && result.ready_at_ns) {
                EXPECT_GT(*result.ready_at_ns, port_.now_ns);
                port_.now_ns = *result.ready_at_ns;
                continue;
            }
            if (result.handshake != Handshake::Ack) {
                if (stopped) *stopped = result.handshake;
                return got;
            }
            const size_t kept = std::min(result.length, packet.size());
            got.bytes.insert(got.bytes.end(), packet.begin(), packet.begin() + kept);
            got.packets.push_back(result.length);
            got.ack_ns.push_back(port_.now_ns);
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
                  (std::vector<std::pair<int, int>>{{0x02, service.video_pid},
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

    std::map<uint16_t, int> last_cc;
    std::map<uint16_t, double> last_pcr_s;
    std::map<uint16_t, uint64_t> last_pts;
    size_t continuity_errors = 0, pcr_count = 0, pts_count = 0;
    const size_t total = got.bytes.size() / TS;
    for (size_t k = 0; k < total; ++k) {
        const uint8_t* p = &got.bytes[k * TS];
        ASSERT_EQ(p[0], 0x47);
        ASSERT_EQ(p[1] & 0x80, 0);
        const uint16_t pid = PidOf(p);
        if (pid == sim::TS_NULL_PID) continue;
        const bool payload = (p[3] & 0x10) != 0;
        const int cc = p[3] & 0x0F;
        if (auto last = last_cc.find(pid); last != last_cc.end()) {
            const int expected = payload ? (last->second + 1) & 0x0F : last->second;
            if (cc != expected) ++continuity_errors;
        }
        last_cc[pid] = cc;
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
    EXPECT_EQ(continuity_errors, 0u);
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

}  // namespace
