// Service information from the stream: the simulator's multiplexes read through the PID filter a
// scan sets, every field against what the simulator put in; tables built by hand for what the
// simulator does not send (stream types, scrambling, a new PAT version, other character tables);
// hostile streams that must neither crash nor leak.
#include "host/psi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/dvb_text.h"
#include "sim/sky/sky.h"
#include "sim/ts/multiplex_stream.h"

namespace {

using vesk::host::kMaxPrograms;
using vesk::host::MultiplexInfo;
using vesk::host::NextPmtBatch;
using vesk::host::PsiCollector;
using vesk::host::ServiceEntry;
using vesk::host::Tuning;
using Bytes = std::vector<uint8_t>;

// ---- The simulator's multiplexes -------------------------------------------------------------

Tuning Expected(const sim::Transmitter& tx) {
    // Each table below is indexed by the numeric value of a simulator enum, so its entries must
    // stand in that enum's order. A value inserted in the enum without a matching entry here
    // shifts what the test expects.
    Tuning tuning;
    tuning.system = SYS_DVBT;
    tuning.frequency_hz = static_cast<uint32_t>(tx.frequency_hz);
    tuning.bandwidth_hz = tx.bandwidth_hz;
    constexpr fe_modulation_t CONSTELLATIONS[] = {QPSK, QAM_16, QAM_64, QAM_AUTO, QAM_AUTO};
    tuning.modulation = CONSTELLATIONS[static_cast<int>(tx.constellation)];
    constexpr fe_code_rate_t RATES[] = {FEC_NONE, FEC_1_2, FEC_2_3, FEC_3_4,
                                        FEC_5_6,  FEC_7_8, FEC_AUTO};
    tuning.code_rate_hp = RATES[static_cast<int>(tx.code_rate_hp)];
    tuning.code_rate_lp = RATES[static_cast<int>(tx.code_rate_lp)];
    constexpr fe_transmit_mode_t MODES[] = {TRANSMISSION_MODE_2K, TRANSMISSION_MODE_8K,
                                            TRANSMISSION_MODE_AUTO};
    tuning.transmission_mode = MODES[static_cast<int>(tx.mode)];
    constexpr fe_guard_interval_t GUARDS[] = {GUARD_INTERVAL_1_32, GUARD_INTERVAL_1_16,
                                              GUARD_INTERVAL_1_8, GUARD_INTERVAL_1_4,
                                              GUARD_INTERVAL_AUTO};
    tuning.guard_interval = GUARDS[static_cast<int>(tx.guard)];
    constexpr fe_hierarchy_t HIERARCHIES[] = {HIERARCHY_NONE, HIERARCHY_1, HIERARCHY_2,
                                              HIERARCHY_4};
    tuning.hierarchy = HIERARCHIES[static_cast<int>(tx.hierarchy)];
    tuning.inversion = INVERSION_AUTO;  // the descriptor does not say
    return tuning;
}

// Feeds the multiplex as a scan does: only the PIDs the collector wants pass the PID filter, and
// the frames cut the stream at odd places. Returns the packets it took to complete (0: never).
size_t FeedUntilComplete(PsiCollector& psi, sim::MultiplexStream& stream, size_t max_packets) {
    // One round adds up to 2331 bytes, which is 12 packets and 75 bytes, so every round starts at
    // a different offset inside a packet than the one before. The first two cuts make one packet
    // exactly, 189 ends a byte into the next one, and 376 spans two packets' worth.
    constexpr size_t CUTS[] = {1, 187, 189, 7, 1000, 188 * 3 + 5, 376, 2};
    Bytes passed;
    size_t cut = 0;
    for (size_t n = 1; n <= max_packets; ++n) {
        std::array<uint8_t, sim::TS_PACKET_SIZE> packet;
        stream.Next(packet);
        const uint16_t pid = static_cast<uint16_t>((packet[1] & 0x1F) << 8 | packet[2]);
        // Asked again for every packet because the answer grows: PMT PIDs are in it only once the
        // PAT has been read. A PMT that passes before that is dropped, and the loop has to wait
        // for its repetition.
        const std::vector<uint16_t> wanted = psi.WantedPids();
        // The binary search relies on WantedPids() being in ascending order.
        if (!std::binary_search(wanted.begin(), wanted.end(), pid)) continue;
        passed.insert(passed.end(), packet.begin(), packet.end());
        // One packet can release several cuts or none. The first 188 bytes go out as 1 and 187;
        // the second packet waits, as 188 is less than 189; the third makes 376, which goes out as
        // 189 and 7 and leaves 180.
        while (passed.size() >= CUTS[cut % std::size(CUTS)]) {
            const size_t size = CUTS[cut++ % std::size(CUTS)];
            psi.Feed(std::span(passed).first(size));
            // The erase moves the bytes that the span pointed at, so what Feed() was given is
            // valid only during the call.
            passed.erase(passed.begin(), passed.begin() + static_cast<ptrdiff_t>(size));
        }
        // Bytes still waiting for their cut have not reached the collector, so the count can run a
        // little past the packet that ended the last table. With 180 bytes held and a cut of 1000,
        // five more wanted packets are needed.
        if (psi.Complete()) return n;
    }
    // Counting starts at 1, so 0 cannot be mistaken for a real result, and the callers assert that
    // it is not 0.
    return 0;
}

// The parameter is the seed. It goes both to the stream and to MultiplexServices(), and the two
// must get the same one for the expected services to be those on the air.
class PsiSimulated : public ::testing::TestWithParam<uint64_t> {};

TEST_P(PsiSimulated, FindsEveryServiceAndTheDeliveryParametersTheSimulatorSent) {
    const uint64_t seed = GetParam();
    const sim::LoadedSky loaded = sim::Sky::Load(sim::Sky::DefaultRegionPath());
    ASSERT_TRUE(loaded.sky);
    size_t multiplexes = 0;
    for (const sim::Transmitter& tx : loaded.sky->Transmitters()) {
        if (tx.system != sim::DeliverySystem::DvbT) continue;
        ++multiplexes;
        SCOPED_TRACE(tx.frequency_hz);
        sim::MultiplexStream stream(tx, seed);
        PsiCollector psi;
        // Before a PAT has been read only the fixed PIDs are wanted: PAT, NIT and SDT in that
        // order.
        EXPECT_EQ(psi.WantedPids(), (std::vector<uint16_t>{0x0000, 0x0010, 0x0011}));
        // A stream picked up in the middle, out of sync.
        const uint8_t noise[] = {0x12, 0x47, 0x00, 0x99, 0x47};
        // Both 0x47 bytes are false sync. A packet assumed to start at index 1 would put the next
        // at 189, but the real ones start at 5 and 193, so the collector has to find its alignment
        // again.
        psi.Feed(noise);
        // Next() with an empty span moves the stream on without handing out a packet, so feeding
        // starts at an arbitrary point of the tables' repetition.
        for (int i = 0; i < 4321; ++i) stream.Next({});
        // SDT and NIT come every half second: a second of stream is enough.
        const size_t second = static_cast<size_t>(stream.BitRate() / (8 * 188));
        ASSERT_NE(FeedUntilComplete(psi, stream, second), 0u);

        const std::vector<sim::ServiceInfo> want = sim::MultiplexServices(tx, seed);
        const MultiplexInfo& info = psi.Info();
        EXPECT_TRUE(info.pat_seen && info.sdt_seen && info.nit_seen);
        EXPECT_EQ(info.transport_stream_id, sim::TransportStreamId(tx));
        EXPECT_EQ(info.original_network_id, sim::ORIGINAL_NETWORK_ID);
        EXPECT_EQ(info.network_id, sim::NETWORK_ID);
        EXPECT_EQ(info.network_name, sim::NETWORK_NAME);
        // Asserted rather than expected, because the next line dereferences the optional.
        ASSERT_TRUE(info.delivery);
        EXPECT_EQ(*info.delivery, Expected(tx));
        // The loop below indexes both lists with the same i, so the sizes must agree before it
        // starts. It also holds the services to the simulator's order.
        ASSERT_EQ(info.services.size(), want.size());
        std::vector<uint16_t> pids = {0x0000, 0x0010, 0x0011};
        for (size_t i = 0; i < want.size(); ++i) {
            const ServiceEntry& got = info.services[i];
            SCOPED_TRACE(want[i].name);
            EXPECT_EQ(got.service_id, want[i].service_id);
            EXPECT_EQ(got.pmt_pid, want[i].pmt_pid);
            EXPECT_EQ(got.name, want[i].name);
            EXPECT_EQ(got.provider, want[i].provider);
            EXPECT_EQ(got.service_type, 0x01);
            EXPECT_FALSE(got.scrambled);
            // The simulated services carry their clock reference on the video PID, so both fields
            // are compared with the same value.
            EXPECT_EQ(got.pcr_pid, want[i].video_pid);
            EXPECT_EQ(got.video_pids, std::vector<uint16_t>{want[i].video_pid});
            EXPECT_EQ(got.audio_pids, std::vector<uint16_t>{want[i].audio_pid});
            EXPECT_TRUE(got.pmt_seen && got.sdt_seen);
            pids.push_back(want[i].pmt_pid);
        }
        // The PMT PIDs were added in service order, while WantedPids() answers by rising PID.
        std::sort(pids.begin(), pids.end());
        EXPECT_EQ(psi.WantedPids(), pids);
    }
    // Without this the test would pass on a sky with no DVB-T transmitter, as the loop would skip
    // everything and check nothing.
    EXPECT_GE(multiplexes, 3u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PsiSimulated, ::testing::Values(1, 77));

// Names the overlay gives in UTF-8 go on the air with their character table and come back whole.
TEST(PsiSimulatedNames, NonAsciiNamesComeBackAsTheyWereGiven) {
    const sim::LoadedSky loaded = sim::Sky::Load(sim::Sky::DefaultRegionPath());
    ASSERT_TRUE(loaded.sky);
    // A copy, so the names can be replaced without touching the loaded sky. The frequency and
    // modulation stay those of a real entry.
    sim::Transmitter tx = loaded.sky->Transmitters().front();
    tx.service_names = {"K\xC3\xB6ln Eins", "Plain"};
    // The literal is split before "diffusion" because a hex escape takes in every hex digit that
    // follows, and the d would become part of \xA9. In "K\xC3\xB6ln" the l is no hex digit, so no
    // split is needed.
    tx.provider = "T\xC3\xA9l\xC3\xA9" "diffusion";
    sim::MultiplexStream stream(tx, 1);
    PsiCollector psi;
    ASSERT_NE(FeedUntilComplete(psi, stream, static_cast<size_t>(stream.BitRate() / (8 * 188))), 0u);
    // Two names were given, so two services must come back, whatever number the transmitter had
    // before.
    ASSERT_EQ(psi.Info().services.size(), 2u);
    EXPECT_EQ(psi.Info().services[0].name, "K\xC3\xB6ln Eins");
    EXPECT_EQ(psi.Info().services[1].name, "Plain");
    EXPECT_EQ(psi.Info().services[0].provider, "T\xC3\xA9l\xC3\xA9" "diffusion");
}

// ---- Tables built by hand --------------------------------------------------------------------

uint32_t Crc32(const uint8_t* data, size_t size) {
    // The CRC of MPEG-2 sections: it starts from all ones, takes the highest bit first and is not
    // inverted at the end. That makes it differ from the common zlib CRC-32, which cannot stand in
    // for it.
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        // The top bit is tested before the shift throws it away. Shifts bind tighter than ^, so
        // the polynomial is applied to the shifted value.
        for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000 ? crc << 1 ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

// Big-endian, as section fields are. The casts drop whatever lies above 16 bits, so a 32-bit value
// has to be written as two calls, upper half first.
void Put16(Bytes& out, unsigned value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// A long-form section: header, `body`, CRC. PSI tables have the '0' bit, SI tables a reserved 1.
Bytes Section(uint8_t table_id, uint16_t extension, uint8_t version, const Bytes& body,
              uint8_t number = 0, uint8_t last = 0) {
    // Of the tables built here, PAT (0x00) and PMT (0x02) fall below the limit, NIT (0x40, 0x41)
    // and SDT (0x42, 0x46) above it.
    const bool si = table_id >= 0x40;
    Bytes section = {table_id};
    // The length counts what follows it: five more header bytes, the body and the four CRC bytes.
    // A PAT of two programs has a body of 8, so the length is 17 and the field 0xB011. The field
    // has 12 bits, so a body may have at most 4086 bytes before it runs into the flags.
    Put16(section, (si ? 0xF000 : 0xB000) | static_cast<unsigned>(5 + body.size() + 4));
    Put16(section, extension);
    // 0xC1 sets the two reserved bits and the current/next flag, with the version between them:
    // version 0 gives 0xC1, version 1 gives 0xC3.
    section.push_back(static_cast<uint8_t>(0xC1 | (version & 0x1F) << 1));
    section.push_back(number);
    section.push_back(last);
    section.insert(section.end(), body.begin(), body.end());
    // The sum covers everything from the table id to the end of the body, so it must be taken
    // after the last of these bytes and before its own are appended.
    const uint32_t crc = Crc32(section.data(), section.size());
    Put16(section, crc >> 16);
    Put16(section, crc & 0xFFFF);
    return section;
}

// The length is a single byte, so a payload may have at most 255 bytes. It is always taken from
// the payload, which means that a test wanting a false length has to put it inside the payload.
Bytes Descriptor(uint8_t tag, const Bytes& payload) {
    Bytes out = {tag, static_cast<uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// No table selector is put in front, so the text is read in the default character table.
Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Type, then provider and name, each behind its own length byte. For type 1, "X" and "Five" the
// payload is 1 + 1 + 1 + 1 + 4 = 8 bytes and the whole descriptor 10.
Bytes ServiceDescriptor(uint8_t type, const Bytes& provider, const Bytes& name) {
    Bytes payload = {type, static_cast<uint8_t>(provider.size())};
    payload.insert(payload.end(), provider.begin(), provider.end());
    payload.push_back(static_cast<uint8_t>(name.size()));
    payload.insert(payload.end(), name.begin(), name.end());
    return Descriptor(0x48, payload);
}

// Number 0 names the network PID and not a service, so a PAT that lists it yields one service
// fewer than it has entries.
struct Program {
    uint16_t number;
    uint16_t pid;
};
Bytes Pat(uint16_t tsid, uint8_t version, const std::vector<Program>& programs,
          uint8_t number = 0, uint8_t last = 0) {
    Bytes body;
    for (const Program& program : programs) {
        Put16(body, program.number);
        // A PID has 13 bits; the three above it are reserved and set to 1. PID 0x0100 is written
        // as E1 00.
        Put16(body, 0xE000 | program.pid);
    }
    return Section(0x00, tsid, version, body, number, last);
}

// The descriptors are bytes already encoded by Descriptor(); several are simply joined one after
// another.
struct Stream {
    uint8_t type;
    uint16_t pid;
    Bytes descriptors;
};
Bytes Pmt(uint16_t program, uint16_t pcr, const Bytes& descriptors,
          const std::vector<Stream>& streams) {
    Bytes body;
    // A PCR PID of 0x1FFF says that the program has no clock reference.
    Put16(body, 0xE000 | pcr);
    // Counts only the program's own descriptors. Each stream below has a length of its own, and
    // that boundary decides whether a CA descriptor belongs to the program or to one stream.
    Put16(body, 0xF000 | static_cast<unsigned>(descriptors.size()));
    body.insert(body.end(), descriptors.begin(), descriptors.end());
    for (const Stream& stream : streams) {
        body.push_back(stream.type);
        Put16(body, 0xE000 | stream.pid);
        Put16(body, 0xF000 | static_cast<unsigned>(stream.descriptors.size()));
        body.insert(body.end(), stream.descriptors.begin(), stream.descriptors.end());
    }
    return Section(0x02, program, 0, body);
}

struct SdtService {
    uint16_t id;
    bool free_ca;
    Bytes descriptors;
};
// Table id 0x42 describes the transport stream it is sent on, 0x46 another one. Both travel on PID
// 0x0011, so the id is what tells them apart.
Bytes Sdt(uint16_t tsid, uint16_t onid, const std::vector<SdtService>& services,
          uint8_t table_id = 0x42) {
    Bytes body;
    Put16(body, onid);
    body.push_back(0xFF);
    for (const SdtService& service : services) {
        Put16(body, service.id);
        // Six reserved bits set and both event information flags clear.
        body.push_back(0xFC);
        // Three fields share these 16 bits: running status 4 (running), free_CA_mode in bit 12 and
        // the descriptor length in the low 12. A free service with 10 descriptor bytes gives
        // 0x800A, a scrambled one 0x900A.
        Put16(body, 4u << 13 | (service.free_ca ? 1u << 12 : 0u) |
                        static_cast<unsigned>(service.descriptors.size()));
        body.insert(body.end(), service.descriptors.begin(), service.descriptors.end());
    }
    return Section(table_id, tsid, 0, body);
}

struct NitStream {
    uint16_t tsid;
    uint16_t onid;
    Bytes descriptors;
};
Bytes Nit(uint16_t network_id, const Bytes& descriptors, const std::vector<NitStream>& streams,
          uint8_t table_id = 0x40) {
    Bytes body;
    Put16(body, 0xF000 | static_cast<unsigned>(descriptors.size()));
    body.insert(body.end(), descriptors.begin(), descriptors.end());
    // Built apart because its total length has to be written in front of it. One stream with the
    // 13 bytes of Delivery() makes 6 + 13 = 19, written as 0xF013.
    Bytes loop;
    for (const NitStream& stream : streams) {
        Put16(loop, stream.tsid);
        Put16(loop, stream.onid);
        Put16(loop, 0xF000 | static_cast<unsigned>(stream.descriptors.size()));
        loop.insert(loop.end(), stream.descriptors.begin(), stream.descriptors.end());
    }
    Put16(body, 0xF000 | static_cast<unsigned>(loop.size()));
    body.insert(body.end(), loop.begin(), loop.end());
    return Section(table_id, network_id, 0, body);
}

// Transport packets of a section on `pid`: a pointer field in the first, 0xFF stuffing in the
// last; continuity counters run per PID.
class Packetizer {
  public:
    Bytes Packets(uint16_t pid, const Bytes& section) {
        Bytes out;
        size_t at = 0;
        bool first = true;
        // The test on first gives even an empty section one packet. After that the loop runs until
        // every byte is placed.
        while (first || at < section.size()) {
            std::array<uint8_t, 188> packet;
            // Filling the packet beforehand leaves 0xFF wherever the section does not reach, so
            // the last packet needs no stuffing step.
            packet.fill(0xFF);
            packet[0] = 0x47;
            packet[1] = static_cast<uint8_t>((first ? 0x40 : 0x00) | pid >> 8);
            packet[2] = static_cast<uint8_t>(pid);
            // 0x10 marks a packet with payload and no adaptation field. The counter byte wraps at
            // 256, a multiple of 16, so its low four bits run on without a jump.
            packet[3] = static_cast<uint8_t>(0x10 | (cc_[pid]++ & 0x0F));
            size_t fill = 4;
            if (first) packet[fill++] = 0;  // pointer field
            // The first packet has room for 183 bytes, the later ones for 184. A section of 1012
            // bytes therefore takes six packets: 183, four times 184, and 93.
            const size_t take = std::min(section.size() - at, packet.size() - fill);
            std::copy_n(section.begin() + static_cast<ptrdiff_t>(at), take, packet.begin() + fill);
            at += take;
            first = false;
            out.insert(out.end(), packet.begin(), packet.end());
        }
        return out;
    }

  private:
    // One counter for each of the 8192 possible PIDs, kept between calls so that successive
    // sections on a PID look like one unbroken stream. Use one Packetizer for the whole life of a
    // collector.
    std::array<uint8_t, 0x2000> cc_{};
};

// A terrestrial delivery descriptor: 474 MHz, 7 MHz, 16-QAM, in-depth interleaver alpha 2, HP 3/4,
// LP 1/2, guard 1/8, 2K.
Bytes Delivery(uint32_t frequency_10hz) {
    // The frequency is in units of 10 Hz, so 47,400,000 stands for 474 MHz.
    Bytes payload;
    Put16(payload, frequency_10hz >> 16);
    Put16(payload, frequency_10hz & 0xFFFF);
    payload.push_back(1 << 5 | 0x1F);               // bandwidth 7 MHz, reserved bits
    // The hierarchy field is three bits: 4 flags the in-depth interleaver and 2 is alpha 2. The
    // flag has no place in fe_hierarchy_t, so the reader must strip it to arrive at HIERARCHY_2.
    // The byte is 0x72.
    payload.push_back(1 << 6 | (4 | 2) << 3 | 2);   // 16-QAM, in-depth alpha 2, HP 3/4
    payload.push_back(0 << 5 | 2 << 3 | 0 << 1);    // LP 1/2, 1/8, 2K, no other frequency
    for (int i = 0; i < 4; ++i) payload.push_back(0xFF);
    return Descriptor(0x5A, payload);
}

class PsiTables : public ::testing::Test {
  protected:
    // Feeds the section whole, so its effect can be checked as soon as the call returns.
    void Send(uint16_t pid, const Bytes& section) {
        const Bytes packets = packetizer_.Packets(pid, section);
        psi_.Feed(packets);
    }

    Packetizer packetizer_;
    PsiCollector psi_;
};

TEST_F(PsiTables, StreamTypesMakeVideoAndAudioAndCaOrFreeCaModeMakeScrambled) {
    // Four entries but three services: number 0 points at the NIT.
    Send(0x0000, Pat(0x1234, 0, {{0, 0x0010}, {1, 0x0100}, {2, 0x0200}, {3, 0x0300}}));
    // Every video and audio type, and private data that is audio only with its descriptor.
    Send(0x0100, Pmt(1, 0x0101, {},
                     {{0x01, 0x0111, {}},
                      {0x02, 0x0112, {}},
                      {0x1B, 0x0113, {}},
                      {0x24, 0x0114, {}},
                      {0x10, 0x0115, {}},
                      {0x03, 0x0121, {}},
                      {0x04, 0x0122, {}},
                      {0x0F, 0x0123, {}},
                      {0x11, 0x0124, {}},
                      {0x81, 0x0125, {}},
                      {0x06, 0x0126, Descriptor(0x6A, {0x00})},
                      {0x06, 0x0127, Descriptor(0x7A, {0x00})},
                      {0x06, 0x0128, Descriptor(0x7C, {0x00, 0x00})},
                      {0x06, 0x0131, Descriptor(0x56, {'e', 'n', 'g', 0x09, 0x01, 0x00})},
                      {0x06, 0x0132, Descriptor(0x59, {'e', 'n', 'g', 0x10, 0x00, 0x01, 0x00, 0x01})},
                      {0x05, 0x0133, {}},
                      {0x0B, 0x0134, {}}}));
    // A CA descriptor for one stream only, and one for the whole program.
    const Bytes ca = Descriptor(0x09, {0x0B, 0x00, 0xE5, 0x00});
    // Neither this program nor the next sets free_CA_mode in the SDT below, so their CA
    // descriptors alone can mark them scrambled.
    Send(0x0200, Pmt(2, 0x0201, {}, {{0x1B, 0x0201, {}}, {0x0F, 0x0202, ca}}));
    Send(0x0300, Pmt(3, 0x1FFF, ca, {{0x04, 0x0301, {}}}));
    // The PAT and all three PMTs have been read, but completeness also needs the SDT and the NIT.
    EXPECT_FALSE(psi_.Complete());
    Send(0x0011, Sdt(0x1234, 0x2000,
                     {{1, true, ServiceDescriptor(0x19, Text("Pay"), Text("HD One"))},
                      {2, false, ServiceDescriptor(0x01, Text("Pay"), Text("Two"))},
                      {3, false, ServiceDescriptor(0x02, Text("Free"), Text("Radio"))}}));
    // A NIT without any transport stream still counts as seen, so a missing delivery descriptor
    // does not hold up completion.
    Send(0x0010, Nit(0x3001, Descriptor(0x40, Text("Net")), {}));
    ASSERT_TRUE(psi_.Complete());

    const MultiplexInfo& info = psi_.Info();
    ASSERT_EQ(info.services.size(), 3u);
    const ServiceEntry& one = info.services[0];
    // The PIDs keep the order of the PMT, not that of the stream types: type 0x10 was sent last
    // and stays last.
    EXPECT_EQ(one.video_pids, (std::vector<uint16_t>{0x0111, 0x0112, 0x0113, 0x0114, 0x0115}));
    // Left out of both lists are teletext (0x0131), subtitles (0x0132) and the two data types
    // (0x0133, 0x0134).
    EXPECT_EQ(one.audio_pids,
              (std::vector<uint16_t>{0x0121, 0x0122, 0x0123, 0x0124, 0x0125, 0x0126, 0x0127,
                                     0x0128}));
    EXPECT_EQ(one.pcr_pid, 0x0101);
    EXPECT_EQ(one.service_type, 0x19);
    EXPECT_TRUE(one.scrambled);  // free_CA_mode
    EXPECT_TRUE(info.services[1].scrambled);  // CA descriptor on a stream
    EXPECT_TRUE(info.services[2].scrambled);  // CA descriptor on the program
    EXPECT_EQ(info.services[2].name, "Radio");
    EXPECT_EQ(info.services[2].service_type, 0x02);
    EXPECT_EQ(info.services[2].pcr_pid, 0x1FFF);
    EXPECT_EQ(info.network_id, 0x3001);
    // Taken from the SDT, since the NIT here has no entry that could supply it.
    EXPECT_EQ(info.original_network_id, 0x2000);
    EXPECT_FALSE(info.delivery);  // the NIT lists no transport stream
}

TEST_F(PsiTables, NewPatVersionAttachesNewPmtsAndKeepsWhatIsKnownOfTheRest) {
    // Sent before any PAT, and naming service 30, which the first PAT does not list. The collector
    // has to keep these entries until a PAT asks for them.
    Send(0x0011, Sdt(0x0042, 0x2000,
                     {{10, false, ServiceDescriptor(0x01, Text("P"), Text("Ten"))},
                      {20, false, ServiceDescriptor(0x01, Text("P"), Text("Twenty"))},
                      {30, false, ServiceDescriptor(0x02, Text("P"), Text("Thirty"))}}));
    Send(0x0010, Nit(0x3001, {}, {}));
    Send(0x0000, Pat(0x0042, 0, {{10, 0x0100}, {20, 0x0200}}));
    EXPECT_EQ(psi_.WantedPids(), (std::vector<uint16_t>{0x0000, 0x0010, 0x0011, 0x0100, 0x0200}));
    Send(0x0100, Pmt(10, 0x0101, {}, {{0x02, 0x0101, {}}}));
    Send(0x0200, Pmt(20, 0x0201, {}, {{0x02, 0x0201, {}}}));
    ASSERT_TRUE(psi_.Complete());

    // Service 20 goes, 30 comes, 10 stays; the same version again changes nothing.
    Send(0x0000, Pat(0x0042, 1, {{30, 0x0300}, {10, 0x0100}}));
    Send(0x0000, Pat(0x0042, 1, {{30, 0x0300}, {10, 0x0100}}));
    EXPECT_EQ(psi_.WantedPids(), (std::vector<uint16_t>{0x0000, 0x0010, 0x0011, 0x0100, 0x0300}));
    // SDT and NIT are still known, but service 30 has brought a PMT that has not been read.
    EXPECT_FALSE(psi_.Complete());
    // This reference is used again after later sections, so Info() has to refer to the collector's
    // live state.
    const MultiplexInfo& info = psi_.Info();
    ASSERT_EQ(info.services.size(), 2u);
    // The order is that of the new PAT. The name comes from the one SDT at the start, which is not
    // sent again.
    EXPECT_EQ(info.services[0].name, "Thirty");
    EXPECT_FALSE(info.services[0].pmt_seen);
    EXPECT_EQ(info.services[1].name, "Ten");
    // Service 10 kept its number and its PMT PID, so the PMT read under the old version still
    // holds.
    EXPECT_TRUE(info.services[1].pmt_seen);
    EXPECT_EQ(info.services[1].video_pids, std::vector<uint16_t>{0x0101});

    // The old PMT PID's decoder is gone: its PMT reaches nobody.
    Send(0x0200, Pmt(20, 0x0201, {}, {{0x02, 0x0202, {}}}));
    EXPECT_FALSE(psi_.Complete());
    Send(0x0300, Pmt(30, 0x1FFF, {}, {{0x03, 0x0301, {}}}));
    ASSERT_TRUE(psi_.Complete());
    EXPECT_EQ(info.services[0].audio_pids, std::vector<uint16_t>{0x0301});
}

TEST_F(PsiTables, DeliveryIsTheNitEntryOfThePatsTransportStream) {
    const Bytes other = Delivery(50'600'000);
    // The "NIT other" below carries this same descriptor, so reading it by mistake would also
    // bring in the network name "Wrong".
    const Bytes ours = Delivery(47'400'000);
    // The NIT first: the PAT that names the transport stream comes later. NIT other and SDT
    // other on the same PIDs are not read.
    Send(0x0010, Nit(0x3001, Descriptor(0x40, Text("Wrong")), {{0x0042, 1, ours}}, 0x41));
    Send(0x0011, Sdt(0x0043, 0x2001, {{5, false, ServiceDescriptor(1, Text("X"), Text("Other"))}},
                     0x46));
    // Two entries name transport stream 0x0042, and the first holds only a service list. The
    // search must go on past it to the one with the delivery descriptor, and must not take 506 MHz
    // from 0x0041.
    Send(0x0010, Nit(0x3001, Descriptor(0x40, Text("Net")),
                     {{0x0041, 1, other}, {0x0042, 1, Descriptor(0x41, {0, 5, 1})},
                      {0x0042, 1, ours}}));
    // The NIT has been read, but without a PAT nothing says which of its entries is this
    // multiplex.
    EXPECT_FALSE(psi_.Info().delivery);
    Send(0x0000, Pat(0x0042, 0, {{5, 0x0100}}));
    const MultiplexInfo& info = psi_.Info();
    ASSERT_TRUE(info.delivery);
    // The system field is not named, so it takes the default of Tuning.
    EXPECT_EQ(*info.delivery, (Tuning{.frequency_hz = 474'000'000,
                                      .bandwidth_hz = 7'000'000,
                                      .modulation = QAM_16,
                                      .code_rate_hp = FEC_3_4,
                                      .code_rate_lp = FEC_1_2,
                                      .transmission_mode = TRANSMISSION_MODE_2K,
                                      .guard_interval = GUARD_INTERVAL_1_8,
                                      .hierarchy = HIERARCHY_2,
                                      .inversion = INVERSION_AUTO}));
    EXPECT_EQ(info.network_name, "Net");
    // The only SDT so far was table 0x46. It lists the same service id 5, so reading it would have
    // named the service "Other".
    EXPECT_FALSE(info.sdt_seen);
    Send(0x0011, Sdt(0x0042, 0x2001, {{5, false, ServiceDescriptor(1, Text("X"), Text("Five"))}}));
    EXPECT_EQ(info.services[0].name, "Five");
}

// ---- Text -------------------------------------------------------------------------------------

struct TextCase {
    const char* what;
    Bytes bytes;
    const char* utf8;
};

// A first byte below 0x20 selects the table. 0x01 to 0x0B mean ISO 8859 with the number plus 4, so
// 0x05 is 8859-9; 0x10 is followed by the 8859 number in two bytes; 0x11 is UCS-2 and 0x15 UTF-8.
// Anything from 0x20 up is already text in the default table.
TEST(DvbText, CharacterTablesBecomeUtf8) {
    // EF BF BD is U+FFFD, the replacement character. A table that is not handled gives one for the
    // whole text; broken UTF-8 gives one for each broken piece, so E2 82 at the end counts once.
    // An accent in the default table precedes its letter, while Unicode wants it after: C2 'e'
    // becomes 'e' and U+0301.
    const TextCase cases[] = {
        {"default table", Text("BBC ONE"), "BBC ONE"},
        {"empty", {}, ""},
        {"6937 accent before its letter", {'C', 'a', 'f', 0xC2, 'e'}, "Cafe\xCC\x81"},
        {"6937 pound sign", {0xA3, '5'}, "\xC2\xA3" "5"},
        {"6937 accent at the end", {'A', 0xC8}, "A\xEF\xBF\xBD"},
        {"emphasis and line break dropped", {0x86, 'N', 'e', 'w', 's', 0x87, 0x8A, '!'}, "News!"},
        {"8859-5 by its one byte", {0x01, 0xB0, 0xB1}, "\xD0\x90\xD0\x91"},
        {"8859-9", {0x05, 0xDD}, "\xC4\xB0"},
        {"8859-15 euro", {0x0B, 0xA4}, "\xE2\x82\xAC"},
        {"8859-1 by three bytes", {0x10, 0x00, 0x01, 'S', 0xE9, 'r', 'i', 'e'}, "S\xC3\xA9rie"},
        {"8859-2 by three bytes", {0x10, 0x00, 0x02, 0xB9}, "\xC5\xA1"},
        {"8859-12 does not exist", {0x10, 0x00, 0x0C, 'A'}, "\xEF\xBF\xBD"},
        {"three-byte prefix cut short", {0x10, 0x00}, ""},
        {"UTF-8", {0x15, 'K', 0xC3, 0xB6, 'l', 'n'}, "K\xC3\xB6ln"},
        {"UTF-8 broken", {0x15, 'a', 0xC3, 'b', 0xFF, 0xE2, 0x82}, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"UTF-8 overlong", {0x15, 0xC0, 0xAF}, "\xEF\xBF\xBD"},
        {"UTF-8 line break dropped", {0x15, 'a', '\n', 'b'}, "ab"},
        {"UCS-2", {0x11, 0x00, 'A', 0x04, 0x10, 0x00}, "A\xD0\x90\xEF\xBF\xBD"},
        {"UCS-2 surrogate", {0x11, 0xD8, 0x00}, "\xEF\xBF\xBD"},
        {"Big5 not handled", {0x14, 0xA4, 0x40}, "\xEF\xBF\xBD"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(vesk::host::DvbTextToUtf8(c.bytes), c.utf8) << c.what;
    }
}

// ---- Hostile streams ----------------------------------------------------------------------------

bool ValidUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        // The lead byte tells the length. A stray continuation byte (0x80 to 0xBF) or 0xF8 and
        // above gives 0, which the next line refuses.
        const size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                              : (lead & 0xF8) == 0xF0 ? 4 : 0;
        // Must come before the loop below, which reads up to text[i + length - 1].
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        // Control characters are refused as well: text conversion drops line breaks, so none may
        // reach a name.
        if (lead < 0x20) return false;
        i += length;
    }
    return true;
}

void ExpectSane(const MultiplexInfo& info) {
    EXPECT_TRUE(ValidUtf8(info.network_name));
    for (const ServiceEntry& service : info.services) {
        EXPECT_TRUE(ValidUtf8(service.name));
        EXPECT_TRUE(ValidUtf8(service.provider));
        // Program number 0 is the network PID, so it must not turn up as a service even when
        // damage has changed the numbers.
        EXPECT_NE(service.service_id, 0);
    }
}

// A multiplex's tables, well formed: what the hostile cases below start from.
std::vector<std::pair<uint16_t, Bytes>> GoodTables() {
    // The PAT comes first so that the PMT PIDs are known when the PMTs arrive. Programs 7 and 8
    // share PID 0x0100, and the PMT of 9 travels on the SDT's PID, so a reader must go by table id
    // and program number and not by PID alone.
    return {
        {0x0000, Pat(0x0042, 0, {{0, 0x0010}, {7, 0x0100}, {8, 0x0100}, {9, 0x0011}})},
        {0x0100, Pmt(7, 0x0101, Descriptor(0x09, {0, 1, 0xE0, 2}),
                     {{0x1B, 0x0101, Descriptor(0x52, {1})}, {0x06, 0x0102, Descriptor(0x6A, {0})}})},
        {0x0100, Pmt(8, 0x0201, {}, {{0x02, 0x0201, {}}})},
        {0x0011, Pmt(9, 0x0301, {}, {{0x02, 0x0301, {}}})},
        {0x0011, Sdt(0x0042, 0x2000,
                     {{7, false, ServiceDescriptor(1, {0x15, 'P', 0xC3, 0xA9}, Text("Seven"))},
                      {8, true, ServiceDescriptor(1, Text("P"), {0x10, 0x00, 0x09, 0xDD})}})},
        {0x0010, Nit(0x3001, Descriptor(0x40, Text("Net")),
                     {{0x0042, 0x2000, Delivery(47'400'000)}})},
    };
}

TEST(PsiHostile, TablesOfOneMultiplexSharingPidsAreAllRead) {
    Packetizer packetizer;
    PsiCollector psi;
    for (const auto& [pid, section] : GoodTables()) psi.Feed(packetizer.Packets(pid, section));
    ASSERT_TRUE(psi.Complete());
    const MultiplexInfo& info = psi.Info();
    ASSERT_EQ(info.services.size(), 3u);
    EXPECT_EQ(info.services[0].provider, "P\xC3\xA9");
    EXPECT_EQ(info.services[1].name, "\xC4\xB0");
    // Program 8's PMT is the second on its PID, so reading must not stop at the first one found
    // there.
    EXPECT_EQ(info.services[1].video_pids, std::vector<uint16_t>{0x0201});
    EXPECT_EQ(info.services[2].pmt_pid, 0x0011);
    // A PID that serves several tables is listed once.
    EXPECT_EQ(psi.WantedPids(), (std::vector<uint16_t>{0x0000, 0x0010, 0x0011, 0x0100}));
}

// Lengths inside sections with a good CRC that point past their end, or leave a descriptor cut.
TEST(PsiHostile, DescriptorsWithLengthsBeyondTheirEndAreSkipped) {
    Packetizer packetizer;
    PsiCollector psi;
    // The section lengths, outer descriptor lengths and CRCs are right, so the tables get as far
    // as the descriptor readers. Only the counts inside are false: service 1 claims a provider of
    // 255 bytes with one left, service 2 a name of 9 with one left.
    const std::vector<std::pair<uint16_t, Bytes>> tables = {
        {0x0000, Pat(0x0042, 0, {{1, 0x0100}, {2, 0x0200}, {3, 0x0300}})},
        // Provider length past the descriptor; name length past it; a descriptor of one byte.
        {0x0011, Sdt(0x0042, 0x2000,
                     {{1, false, Descriptor(0x48, {0x01, 0xFF, 'a'})},
                      {2, false, Descriptor(0x48, {0x01, 0x01, 'a', 0x09, 'b'})},
                      {3, false, Descriptor(0x48, {0x01})}})},
        // A delivery descriptor too short; a network name of nothing.
        {0x0010, Nit(0x3001, Descriptor(0x40, {}), {{0x0042, 1, Descriptor(0x5A, {1, 2, 3})}})},
        {0x0100, Pmt(1, 0x0101, {}, {})},
        {0x0200, Pmt(2, 0x0201, Descriptor(0x09, {}), {{0x06, 0x0201, Descriptor(0x6A, {})}})},
        {0x0300, Pmt(3, 0x0301, {}, {{0x1B, 0x0301, {}}})},
    };
    for (const auto& [pid, section] : tables) psi.Feed(packetizer.Packets(pid, section));
    // A descriptor that is skipped does not discard its table, so all of them still count as read.
    ASSERT_TRUE(psi.Complete());
    const MultiplexInfo& info = psi.Info();
    EXPECT_FALSE(info.delivery);
    EXPECT_EQ(info.network_name, "");
    for (const ServiceEntry& service : info.services) {
        EXPECT_EQ(service.name, "");
        EXPECT_TRUE(service.sdt_seen);
    }
    // The mere presence of a CA descriptor marks the program scrambled; its payload is empty here.
    // The audio tag on the next line works the same way.
    EXPECT_TRUE(info.services[1].scrambled);
    EXPECT_EQ(info.services[1].audio_pids, std::vector<uint16_t>{0x0201});
}

// Random damage: bytes, packets cut short, sections with a good CRC over random contents, and
// sections cut anywhere. Nothing may crash or leak (the sanitizer builds run this), and whatever
// is read is sane.
TEST(PsiHostile, RandomBytesAndDamagedSectionsNeitherCrashNorLeak) {
    // A fixed seed makes every run draw the same numbers. The rounds share one generator, so a
    // failing round can only be repeated by running those before it too.
    std::mt19937 random(20261217);
    const auto byte = [&] { return static_cast<uint8_t>(random()); };
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        Packetizer packetizer;
        PsiCollector psi;
        // Noise with sync bytes, in packets on the table PIDs.
        Bytes noise(188 * 8);
        for (uint8_t& b : noise) b = byte();
        for (size_t at = 0; at < noise.size(); at += 188) {
            noise[at] = 0x47;
            noise[at + 1] &= 0x40;  // PID 0..255 on the first byte, sometimes a unit start
            // PID 0 stands twice in the list, so about half of the noise packets land on the PAT's
            // PID.
            noise[at + 2] = static_cast<uint8_t>(std::array{0x00, 0x10, 0x11, 0x00}[byte() % 4]);
        }
        psi.Feed(noise);
        // Copies, not references, because each section is cut and altered in place.
        for (auto [pid, section] : GoodTables()) {
            // Damage a few bytes past the header, then make the CRC right again.
            section.resize(section.size() - 4);
            // Between 0 and 5 changes, so some sections go in whole and there are real services
            // for the damaged ones to act on.
            const int flips = static_cast<int>(byte() % 6);
            for (int i = 0; i < flips && section.size() > 8; ++i) {
                // Starting at index 3 spares the table id and the length, so the section is still
                // cut out of the stream at its proper end. Everything after can change, including
                // version and section numbers.
                section[3 + byte() % (section.size() - 3)] = byte();
            }
            // With the old CRC the section would be thrown away at the check, and the damage would
            // not reach the table readers.
            const uint32_t crc = Crc32(section.data(), section.size());
            Put16(section, crc >> 16);
            Put16(section, crc & 0xFFFF);
            Bytes packets = packetizer.Packets(pid, section);
            // Sometimes cut the packets short, sometimes feed them a byte at a time.
            if (byte() % 4 == 0) packets.resize(byte() % packets.size());
            // Packets cut short leave the stream out of step, so what comes next, for the
            // following section too, starts in the middle of a packet.
            if (byte() % 3 == 0) {
                for (uint8_t b : packets) psi.Feed(std::span(&b, 1));
            } else {
                psi.Feed(packets);
            }
        }
        // Damaged tables may yield any number of services, so only rules that hold for every input
        // are checked.
        ExpectSane(psi.Info());
        (void)psi.WantedPids();
        (void)psi.Complete();
    }
}

// A PAT that names more programs than any multiplex carries, over as many sections as it takes:
// the first kMaxPrograms are kept, the rest counted, and the services are read as usual.
TEST(PsiHostile, ProgramsPastTheLimitAreCountedNotKept) {
    constexpr size_t PROGRAMS = kMaxPrograms + 76;
    constexpr size_t PER_SECTION = 250;  // 1000 bytes of a section's 1012
    // Division rounded up, so a last, partly filled section is counted.
    constexpr size_t SECTIONS = (PROGRAMS + PER_SECTION - 1) / PER_SECTION;
    Packetizer packetizer;
    PsiCollector psi;
    for (size_t section = 0; section < SECTIONS; ++section) {
        // Program i + 1 gets PID 0x0100 + i. Numbers start at 1 because 0 would name the network
        // PID.
        std::vector<Program> programs;
        for (size_t i = section * PER_SECTION; i < std::min(PROGRAMS, (section + 1) * PER_SECTION);
             ++i)
            programs.push_back({static_cast<uint16_t>(i + 1), static_cast<uint16_t>(0x0100 + i)});
        // The sections share one version and differ in their number. The PAT is whole only when
        // all up to the last number have arrived.
        psi.Feed(packetizer.Packets(0x0000, Pat(0x0042, 0, programs, static_cast<uint8_t>(section),
                                                static_cast<uint8_t>(SECTIONS - 1))));
    }
    const MultiplexInfo& info = psi.Info();
    ASSERT_TRUE(info.pat_seen);
    ASSERT_EQ(info.services.size(), kMaxPrograms);
    EXPECT_EQ(info.programs_dropped, 76u);
    EXPECT_EQ(info.services.back().service_id, kMaxPrograms);
    // The PMT PIDs are all different and start above the three fixed ones, so none of them
    // coincide.
    EXPECT_EQ(psi.WantedPids().size(), 3 + kMaxPrograms);
    // The PMT of a kept program is read; one of a dropped program is not.
    psi.Feed(packetizer.Packets(0x0100 + 9, Pmt(10, 0x0801, {}, {{0x02, 0x0801, {}}})));
    // Program 1030 lies past the limit. Its PID is not wanted, so the count below must stay at
    // one.
    psi.Feed(packetizer.Packets(0x0100 + 1029, Pmt(1030, 0x0802, {}, {{0x02, 0x0802, {}}})));
    EXPECT_TRUE(info.services[9].pmt_seen);
    EXPECT_EQ(info.services[9].video_pids, std::vector<uint16_t>{0x0801});
    EXPECT_EQ(std::count_if(info.services.begin(), info.services.end(),
                            [](const ServiceEntry& s) { return s.pmt_seen; }),
              1);

    // A new version within the limit drops nothing.
    psi.Feed(packetizer.Packets(0x0000, Pat(0x0042, 1, {{10, 0x0109}, {11, 0x010A}})));
    // Program 10 keeps PID 0x0109, which is 0x0100 + 9, so its PMT from the first version is
    // carried over. The dropped count belongs to the current PAT and returns to 0.
    ASSERT_EQ(info.services.size(), 2u);
    EXPECT_EQ(info.programs_dropped, 0u);
    EXPECT_TRUE(info.services[0].pmt_seen);
}

// The PMT PIDs of a scan's next run: unread PMTs only, each PID once, by rising PID, none already
// tried and none of PAT, NIT and SDT (mapped throughout), as many as there is room for.
TEST(PsiPmtBatch, TakesTheUnreadUntriedPmtPidsThatFit) {
    // Filled by hand, as NextPmtBatch() needs just the service list and no collector.
    MultiplexInfo info;
    // Service 5 shares PID 0x0300 with service 1; service 6's PMT is on the SDT's PID.
    const std::pair<uint16_t, bool> services[] = {{0x0300, false}, {0x0100, false}, {0x0500, true},
                                                  {0x0200, false}, {0x0300, false}, {0x0011, false},
                                                  {0x0400, false}};
    uint16_t id = 1;
    for (const auto& [pid, seen] : services) {
        // The reference is used up before the next emplace_back(), which may move the entries.
        ServiceEntry& service = info.services.emplace_back();
        service.service_id = id++;
        service.pmt_pid = pid;
        service.pmt_seen = seen;
    }
    struct Case {
        std::vector<uint16_t> tried;
        size_t room;
        std::vector<uint16_t> batch;
    };
    // Of the seven services, 0x0500 is read, 0x0011 is the SDT's PID and 0x0300 stands twice,
    // which leaves four PIDs. Rows two to four play out a scan with room for two: the first pair,
    // the second pair, then nothing. Tried PIDs are not offered again even though their PMTs are
    // still unread, so such a scan comes to an end.
    const Case cases[] = {
        {{}, 29, {0x0100, 0x0200, 0x0300, 0x0400}},
        {{}, 2, {0x0100, 0x0200}},
        {{0x0100, 0x0200}, 2, {0x0300, 0x0400}},
        {{0x0100, 0x0200, 0x0300, 0x0400}, 2, {}},
        {{0x0200}, 29, {0x0100, 0x0300, 0x0400}},
        {{}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.tried) + " room " + std::to_string(c.room));
        EXPECT_EQ(NextPmtBatch(info, c.tried, c.room), c.batch);
    }
}

}  // namespace
