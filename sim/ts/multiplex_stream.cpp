/*
 * Generates the transport stream a multiplex would carry, packet by packet, from the transmitter's
 * parameters and a seed. The constructor works out the packet rate and the services, then prepares
 * lanes: each is a list of ready-made packets for one PID with a period between them. For every
 * packet slot Choose() picks the lane that has been due longest, or none, which gives a null
 * packet; Next() copies the lane's template, and Patch() fills in what changes with time, such as
 * counters, PTS, PCR and clock. All timing derives from the packet index, so Rewind() followed by
 * the same calls gives the same stream. The order in which lanes are added matters, because it
 * settles ties and links each PCR lane to its video lane.
 */
#include "sim/ts/multiplex_stream.h"

#include <bitstream/dvb/si.h>
#include <bitstream/mpeg/pes.h>
#include <bitstream/mpeg/psi.h>
#include <bitstream/mpeg/ts.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sim/chips/reception.h"

namespace sim {

namespace {

// 184 bytes: a packet less its four header bytes.
constexpr size_t TS_PAYLOAD = TS_PACKET_SIZE - 4;
constexpr size_t SECTION_MAX = 1024;
// Lane times have 32 fractional bits, so a period such as 5.48 packets keeps its fraction and the
// average rate stays right.
constexpr uint64_t FIXED_ONE = uint64_t{1} << 32;  // one packet in a lane's fixed point
constexpr uint64_t PTS_WRAP = uint64_t{1} << 33;
// The PCR is a 33-bit count at 90 kHz, extended by a factor of 300 to 27 MHz; PTS and PCR thus
// wrap after the same time, about 26.5 hours.
constexpr uint64_t PCR_WRAP = PTS_WRAP * 300;

// Repetition of what the stream carries, in seconds.
constexpr double PAT_PMT_INTERVAL_S = 0.100;
constexpr double SDT_NIT_INTERVAL_S = 0.500;
constexpr double TIME_INTERVAL_S = 1.0;  // TDT, then TOT half a second later
constexpr double PCR_INTERVAL_S = 0.020;
constexpr double VIDEO_FRAME_S = 0.040;  // 25 frames a second
// Must agree with AUDIO_HEADER: 576 bytes every 24 ms is 192 kbit/s.
constexpr double AUDIO_FRAME_S = 0.024;  // 1152 samples at 48 kHz

// What the services' video gets: the payload rate's share left after tables, audio and PCR.
constexpr double CONTENT_SHARE = 0.8;
constexpr double MIN_VIDEO_PACKETS_PER_FRAME = 4;
constexpr size_t MIN_SERVICES = 3;
constexpr size_t MAX_SERVICES = 6;
// Comes to 20 packets a second: 10 for the PAT, 8 for SDT and NIT at two packets each, 2 for TDT
// and TOT. The per-service figure below is about 226.7: 10 for the PMT, 166.7 for audio (14 + 576
// = 590 bytes need four packets) and 50 for the PCR. These are budget estimates; the lanes take
// their periods from the real packet counts.
constexpr double TABLE_PACKETS_PER_S = 1 / PAT_PMT_INTERVAL_S + 2 * 2 / SDT_NIT_INTERVAL_S +
                                       2 / TIME_INTERVAL_S;  // PAT, SDT, NIT, TDT, TOT
// Per service: one PMT packet, four audio packets a frame, the PCR.
constexpr double SERVICE_PACKETS_PER_S =
    1 / PAT_PMT_INTERVAL_S + 4 / AUDIO_FRAME_S + 1 / PCR_INTERVAL_S;

constexpr uint8_t STREAM_TYPE_MPEG1_VIDEO = 0x01;
constexpr uint8_t STREAM_TYPE_MPEG1_AUDIO = 0x03;
constexpr uint8_t SERVICE_TYPE_TV = 0x01;
constexpr uint8_t RUNNING = 4;
constexpr size_t PES_HEADER = 14;  // start code, id, length, flags, header length, PTS

// A picture a reader can decode: an MPEG-1 sequence header (176 x 144, square pixels, 25 Hz,
// variable rate), a closed GOP, an I picture header; then VideoSlices() gives every macroblock the
// mid-grey DC alone.
constexpr uint8_t VIDEO_HEADERS[] = {
    0x00, 0x00, 0x01, 0xB3, 0x0B, 0x00, 0x90, 0x13, 0xFF, 0xFF, 0xE3, 0x80,  // sequence
    0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x40,                          // GOP, closed
    0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8,                          // picture, I
};
// 176 / 16 and 144 / 16 macroblocks; both must follow the picture size in the sequence header
// above.
constexpr int VIDEO_MB_COLUMNS = 11;
constexpr int VIDEO_MB_ROWS = 9;

// One slice a macroblock row: quantiser 8; each macroblock intra, its four luminance and two
// chrominance blocks a DC difference of size 0 and the end of block.
std::vector<uint8_t> VideoSlices() {
    // Bits are collected here from the highest down and carried over from one put() to the next,
    // since the codes do not end on byte boundaries.
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;
    int count = 0;
    auto put = [&](uint32_t value, int length) {
        for (int i = length - 1; i >= 0; --i) {
            bits = bits << 1 | (value >> i & 1);
            if (++count == 8) {
                bytes.push_back(static_cast<uint8_t>(bits));
                bits = 0;
                count = 0;
            }
        }
    };
    for (int row = 0; row < VIDEO_MB_ROWS; ++row) {
        // Slice start codes count rows from 1; a last byte of 0 would be a picture start code
        // instead.
        const uint8_t start[] = {0x00, 0x00, 0x01, static_cast<uint8_t>(row + 1)};
        bytes.insert(bytes.end(), std::begin(start), std::end(start));
        put(8, 5);  // quantiser_scale
        put(0, 1);  // no extra information
        for (int column = 0; column < VIDEO_MB_COLUMNS; ++column) {
            put(1, 1);  // address increment 1
            put(1, 1);  // intra
            for (int block = 0; block < 4; ++block) put(0b10010, 5);  // luminance DC 0, EOB
            for (int block = 0; block < 2; ++block) put(0b0010, 4);   // chrominance DC 0, EOB
        }
        // The next start code must begin on a byte boundary. With the present sizes a row is 6 +
        // 11 * 30 = 336 bits, exactly 42 bytes, so nothing is added; other column counts may need
        // the padding.
        if (count != 0) put(0, 8 - count);
    }
    return bytes;
}

// MPEG-1 layer II, 192 kbit/s, 48 kHz, stereo, no CRC: 576-byte frames; zero allocation is silence.
constexpr uint8_t AUDIO_HEADER[] = {0xFF, 0xFD, 0xA4, 0x04};
constexpr size_t AUDIO_FRAME_BYTES = 576;

// Names are picked by index modulo the table size, so adding, removing or reordering words here or
// in the two tables below changes the names that existing seeds produce.
constexpr const char* SERVICE_WORDS[] = {"Harbour", "Lantern", "Northgate", "Meridian",
                                         "Copper",  "Willow",  "Granite",   "Saffron",
                                         "Beacon",  "Orchard", "Falcon",    "Cobalt"};
constexpr const char* GENRE_WORDS[] = {"News",  "Sport",    "Kids",   "Movies", "Music",
                                       "Drama", "Classics", "Comedy", "Science", "Travel"};
constexpr const char* PROVIDERS[] = {"Vesk Broadcasting", "Northmast Media", "Bluewave Networks",
                                     "Tallpine Television"};

// SplitMix64: a multiplex's choices follow from the seed and its frequency alone.
uint64_t Mix(uint64_t x) {
    // The arithmetic relies on unsigned 64-bit wraparound. Every step can be undone, so two
    // different inputs never give the same output.
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

double StreamRate(const Transmitter& transmitter) {
    const double rate = PayloadBitRate(transmitter);
    // A multiplex the demodulator cannot decode has no stream; give it a small one all the same.
    return rate > 0 && std::isfinite(rate) ? rate : 1e6;
}

double PacketsPerS(double rate) {
    return rate / (TS_PACKET_SIZE * 8);
}

double VideoPacketsPerS(double packets_per_s, size_t services) {
    const double n = static_cast<double>(services);
    // Tables are shared by the multiplex, while audio, PMT and PCR are paid for by each service.
    // At 20 Mbit/s, or 13,298 packets a second, four services get (10,638 - 20) / 4 - 226.7, about
    // 2,428 video packets a second each. At low rates the result can be negative, which the
    // callers allow for.
    return (CONTENT_SHARE * packets_per_s - TABLE_PACKETS_PER_S) / n - SERVICE_PACKETS_PER_S;
}

size_t ServiceCount(const Transmitter& transmitter, uint64_t seed, double packets_per_s) {
    // Named services are all kept, even when the rate leaves little for their video; the
    // constructor then raises the video rate to its minimum.
    if (!transmitter.service_names.empty()) return transmitter.service_names.size();
    // Draws 3 to 6. The frequency is mixed before it meets the seed, so that seed and frequency
    // pairs with the same XOR do not all draw the same number.
    size_t count = MIN_SERVICES + Mix(seed ^ Mix(transmitter.frequency_hz)) %
                                      (MAX_SERVICES - MIN_SERVICES + 1);
    // Services are dropped until each has at least 4 / 0.04 = 100 video packets a second, but one
    // is always left. On the 1 Mbit/s fallback two services would get about 29 each and one gets
    // about 285, so the count falls to 1.
    while (count > 1 && VideoPacketsPerS(packets_per_s, count) <
                            MIN_VIDEO_PACKETS_PER_FRAME / VIDEO_FRAME_S) {
        --count;
    }
    return count;
}

uint8_t Byte(uint64_t value) {
    return static_cast<uint8_t>(value);
}

// The terrestrial delivery system descriptor's codes (EN 300 468 tables).
uint8_t BandwidthCode(uint32_t bandwidth_hz) {
    switch (bandwidth_hz) {
        case 8'000'000: return 0;
        case 7'000'000: return 1;
        case 6'000'000: return 2;
        case 5'000'000: return 3;
        // 1.712 and 10 MHz have no code of their own in this descriptor and get a reserved one.
        default: return 7;
    }
}
uint8_t ConstellationCode(Constellation constellation) {
    switch (constellation) {
        case Constellation::Qpsk: return 0;
        case Constellation::Qam16: return 1;
        case Constellation::Qam64: return 2;
        // 256-QAM, which this descriptor cannot express, ends up here together with Other.
        default: return 3;
    }
}
uint8_t HierarchyCode(Hierarchy hierarchy) {
    switch (hierarchy) {
        case Hierarchy::None: return 0;
        case Hierarchy::Alpha1: return 1;
        case Hierarchy::Alpha2: return 2;
        case Hierarchy::Alpha4: return 3;
    }
    return 0;
}
uint8_t CodeRateCode(CodeRate rate) {
    switch (rate) {
        case CodeRate::R1_2: return 0;
        case CodeRate::R2_3: return 1;
        case CodeRate::R3_4: return 2;
        case CodeRate::R5_6: return 3;
        case CodeRate::R7_8: return 4;
        default: return 0;  // none: no low-priority stream
    }
}
uint8_t GuardCode(GuardInterval guard) {
    switch (guard) {
        case GuardInterval::G1_32: return 0;
        case GuardInterval::G1_16: return 1;
        case GuardInterval::G1_8: return 2;
        // Covers 1/4 and also Other, which the descriptor reports as 1/4.
        default: return 3;
    }
}
uint8_t ModeCode(TransmissionMode mode) {
    // Everything but 2K is reported as 8K, Other included.
    return mode == TransmissionMode::K2 ? 0 : 1;
}

const uint8_t* Text(const std::string& text) {
    // Points into the string's own storage, so the string must outlive the use; the length travels
    // separately.
    return reinterpret_cast<const uint8_t*>(text.data());
}
uint8_t TextLength(const std::string& text) {
    // Text lengths in descriptors are one byte. Longer text is cut at 255 bytes, and the SDT sizes
    // are computed with this same function so that they match what is copied.
    return static_cast<uint8_t>(std::min<size_t>(text.size(), 255));
}

// A section in transport packets of `pid`, the first with a pointer field, the last stuffed.
void SplitSection(uint16_t pid, std::span<const uint8_t> section,
                  std::vector<std::array<uint8_t, TS_PACKET_SIZE>>& packets) {
    // The size comes from the section's own header, not from the span, because callers pass their
    // whole 1024-byte buffer.
    const uint16_t total = static_cast<uint16_t>(psi_get_length(section.data()) + PSI_HEADER_SIZE);
    uint16_t offset = 0;
    while (offset < total) {
        std::array<uint8_t, TS_PACKET_SIZE> packet{};
        uint8_t filled = 0;
        // Moves `offset` on by what fitted: 183 bytes in the first packet, which also holds the
        // pointer field, and 184 in later ones. A 200-byte section is split into 183 and 17.
        psi_split_section(packet.data(), &filled, section.data(), &offset);
        psi_split_end(packet.data(), &filled);
        // Set after the split, because the split initialises the header of a packet that is still
        // empty.
        ts_set_pid(packet.data(), pid);
        packets.push_back(packet);
    }
}

void FinishSection(uint8_t* section) {
    psi_set_version(section, 0);
    psi_set_current(section);
    psi_set_section(section, 0);
    psi_set_lastsection(section, 0);
    // The CRC covers the fields set above and everything up to the section's length, so it comes
    // last and the content must be complete before this function is called.
    psi_set_crc(section);
}

}  // namespace

uint16_t TransportStreamId(const Transmitter& transmitter) {
    // The frequency in units of 100 kHz: 529,833,000 Hz gives 5298. Up to 1 GHz the result is at
    // most 10,000 and fits 16 bits.
    return static_cast<uint16_t>(transmitter.frequency_hz / 100'000);
}

std::vector<ServiceInfo> MultiplexServices(const Transmitter& transmitter, uint64_t seed) {
    // The extra constant makes this a separate draw from the one in ServiceCount(), so names do
    // not follow from the number of services.
    const uint64_t choice = Mix(seed ^ Mix(transmitter.frequency_hz ^ 0x5EED));
    const size_t count = ServiceCount(transmitter, seed, PacketsPerS(StreamRate(transmitter)));
    const uint16_t tsid = TransportStreamId(transmitter);
    std::vector<ServiceInfo> services(count);
    for (size_t i = 0; i < count; ++i) {
        // The reference into `services` holds because the vector has its full size from the start.
        ServiceInfo& service = services[i];
        // Service ids differ across the multiplexes of one sky (a different tsid each), never 0.
        service.service_id = static_cast<uint16_t>(tsid * 8 + i + 1);
        // Zero would mark the NIT entry in the PAT. The 16-bit sum reaches it when it wraps, for
        // example for tsid 8191 and the eighth service: 65,528 + 8.
        if (service.service_id == 0) service.service_id = static_cast<uint16_t>(i + 1);
        if (!transmitter.service_names.empty()) {
            service.name = transmitter.service_names[i];
        } else {
            // Words advance by one, so twelve services in a row get different ones; genres advance
            // by three, which has no common factor with ten, so they repeat only after ten
            // services. The genre and the provider use higher bits of the draw than the word does.
            const size_t word = (choice + i) % std::size(SERVICE_WORDS);
            const size_t genre = (choice / 16 + i * 3) % std::size(GENRE_WORDS);
            service.name = std::string(SERVICE_WORDS[word]) + " " + GENRE_WORDS[genre];
        }
        service.provider = !transmitter.provider.empty()
                               ? transmitter.provider
                               : PROVIDERS[(choice >> 32) % std::size(PROVIDERS)];
        service.pmt_pid = static_cast<uint16_t>(0x1000 + i);
        // Each service has a block of 16 PIDs: the third gets video 0x0120 and audio 0x0121, with
        // its PMT on 0x1002.
        service.video_pid = static_cast<uint16_t>(0x0100 + 0x10 * i);
        service.audio_pid = static_cast<uint16_t>(service.video_pid + 1);
    }
    return services;
}

MultiplexStream::MultiplexStream(const Transmitter& transmitter, uint64_t seed)
    : transmitter_(transmitter),
      seed_(seed),
      rate_(StreamRate(transmitter)),
      packets_per_s_(PacketsPerS(rate_)),
      ns_per_packet_(1e9 / packets_per_s_),
      ticks_per_packet_(27e6 / packets_per_s_),
      services_(MultiplexServices(transmitter, seed)) {
    // Later initialisers above read earlier members (rate_, then packets_per_s_), so the class
    // must declare them in that order. The null packet is prepared once and copied whenever no
    // lane is due.
    ts_pad(null_packet_.data());
    // Goes before the services so that table lanes, the PAT's first, win ties. Without tables,
    // PAT, PMT, SDT, NIT, TDT and TOT are all absent, while the services still send video, audio
    // and PCR.
    if (transmitter.tables) AddTables();
    // At least one video packet a frame, 25 a second, even where the budget came out negative.
    const double video = std::max(VideoPacketsPerS(packets_per_s_, services_.size()),
                                  1 / VIDEO_FRAME_S);
    for (const ServiceInfo& service : services_) AddService(service, video);
    Rewind();
}

uint64_t MultiplexStream::PacketNs(uint64_t index) const {
    // Multiplied out from the index each time instead of summed, so rounding does not build up. At
    // 20 Mbit/s a packet lasts about 75,200 ns.
    return static_cast<uint64_t>(static_cast<double>(index) * ns_per_packet_);
}

uint64_t MultiplexStream::Period(double interval_s, size_t packets) const {
    // Spreads the packets of one unit evenly over its interval instead of sending them in a burst.
    // At 13,298 packets a second, a video frame of 97 packets has 531.9 slots, so its lane is due
    // every 5.48 slots. `packets` must not be zero.
    return static_cast<uint64_t>(interval_s * packets_per_s_ / static_cast<double>(packets) *
                                 static_cast<double>(FIXED_ONE));
}

void MultiplexStream::AddTable(uint16_t pid, std::span<const uint8_t> section, double interval_s) {
    Lane lane;
    lane.kind = LaneKind::Table;
    lane.pid = pid;
    SplitSection(pid, section, lane.templates);
    lane.period = Period(interval_s, lane.templates.size());
    lanes_.push_back(std::move(lane));
}

void MultiplexStream::AddTables() {
    const uint16_t tsid = TransportStreamId(transmitter_);
    const size_t n = services_.size();
    std::array<uint8_t, SECTION_MAX> section{};

    // PAT: the NIT as program 0, then the services.
    section.fill(0);
    pat_init(section.data());
    // Counts the program loop alone. It is set before the entries are fetched, since
    // pat_get_program() checks the index against the section length; the tables below follow the
    // same order.
    pat_set_length(section.data(), static_cast<uint16_t>((n + 1) * PAT_PROGRAM_SIZE));
    pat_set_tsid(section.data(), tsid);
    uint8_t* program = pat_get_program(section.data(), 0);
    patn_init(program);
    patn_set_program(program, 0);
    patn_set_pid(program, NIT_PID);
    for (size_t i = 0; i < n; ++i) {
        program = pat_get_program(section.data(), static_cast<uint8_t>(i + 1));
        patn_init(program);
        patn_set_program(program, services_[i].service_id);
        patn_set_pid(program, services_[i].pmt_pid);
    }
    FinishSection(section.data());
    AddTable(PAT_PID, section, PAT_PMT_INTERVAL_S);

    // A PMT per service: video (the PCR's PID) and audio.
    for (const ServiceInfo& service : services_) {
        // The buffer is shared by all tables, so it is cleared before each one to leave nothing of
        // the previous section behind.
        section.fill(0);
        pmt_init(section.data());
        pmt_set_length(section.data(), 2 * PMT_ES_SIZE);
        pmt_set_program(section.data(), service.service_id);
        pmt_set_pcrpid(section.data(), service.video_pid);
        pmt_set_desclength(section.data(), 0);
        const std::pair<uint8_t, uint16_t> streams[] = {
            {STREAM_TYPE_MPEG1_VIDEO, service.video_pid},
            {STREAM_TYPE_MPEG1_AUDIO, service.audio_pid}};
        for (uint8_t i = 0; i < 2; ++i) {
            uint8_t* es = pmt_get_es(section.data(), i);
            pmtn_init(es);
            pmtn_set_streamtype(es, streams[i].first);
            pmtn_set_pid(es, streams[i].second);
            pmtn_set_desclength(es, 0);
        }
        FinishSection(section.data());
        AddTable(service.pmt_pid, section, PAT_PMT_INTERVAL_S);
    }

    // SDT actual: a service descriptor (provider, name) per service.
    section.fill(0);
    sdt_init(section.data(), true);
    size_t services_length = 0;
    for (const ServiceInfo& service : services_) {
        // The 2 stands for the length byte in front of each of the two texts. The sum must equal
        // what the loop below writes, or the CRC would land in the wrong place.
        services_length += SDT_SERVICE_SIZE + DESC48_HEADER_SIZE + 2 + TextLength(service.provider) +
                           TextLength(service.name);
    }
    sdt_set_length(section.data(), static_cast<uint16_t>(services_length));
    sdt_set_tsid(section.data(), tsid);
    sdt_set_onid(section.data(), ORIGINAL_NETWORK_ID);
    for (size_t i = 0; i < n; ++i) {
        const ServiceInfo& service = services_[i];
        // Finds entry i by stepping over the descriptor lengths of the earlier ones, so each entry
        // must be finished before the next is fetched.
        uint8_t* entry = sdt_get_service(section.data(), static_cast<uint8_t>(i));
        sdtn_init(entry);
        sdtn_set_sid(entry, service.service_id);
        sdtn_set_running(entry, RUNNING);
        sdtn_set_desclength(entry, static_cast<uint16_t>(DESC48_HEADER_SIZE + 2 +
                                                         TextLength(service.provider) +
                                                         TextLength(service.name)));
        uint8_t* descriptor = descs_get_desc(sdtn_get_descs(entry), 0);
        desc48_init(descriptor);
        desc48_set_type(descriptor, SERVICE_TYPE_TV);
        desc48_set_provider(descriptor, Text(service.provider), TextLength(service.provider));
        // The name is stored after the provider, whose length decides where it starts; the
        // provider therefore has to be written first.
        desc48_set_service(descriptor, Text(service.name), TextLength(service.name));
        desc48_set_length(descriptor);
    }
    FinishSection(section.data());
    AddTable(SDT_PID, section, SDT_NIT_INTERVAL_S);

    // NIT actual: the network's name; for this multiplex its delivery parameters and services.
    section.fill(0);
    nit_init(section.data(), true);
    const std::string network = NETWORK_NAME;
    const uint16_t network_descs = static_cast<uint16_t>(DESC_HEADER_SIZE + network.size());
    const uint16_t ts_descs =
        static_cast<uint16_t>(DESC5A_HEADER_SIZE + DESC41_HEADER_SIZE + DESC41_SERVICE_SIZE * n);
    // Counts the network descriptors, the second header and the one multiplex entry with its
    // descriptors. The network descriptor length must also be set before nit_get_header2(), which
    // skips that many bytes.
    nit_set_length(section.data(),
                   static_cast<uint16_t>(network_descs + NIT_HEADER2_SIZE + NIT_TS_SIZE + ts_descs));
    nit_set_nid(section.data(), NETWORK_ID);
    nit_set_desclength(section.data(), network_descs);
    uint8_t* name = descs_get_desc(nit_get_descs(section.data()), 0);
    desc40_init(name);
    desc40_set_networkname(name, Text(network), TextLength(network));
    uint8_t* header2 = nit_get_header2(section.data());
    nith_init(header2);
    nith_set_tslength(header2, NIT_TS_SIZE + ts_descs);
    uint8_t* ts = nit_get_ts(section.data(), 0);
    nitn_init(ts);
    nitn_set_tsid(ts, tsid);
    nitn_set_onid(ts, ORIGINAL_NETWORK_ID);
    nitn_set_desclength(ts, ts_descs);
    uint8_t* delivery = descs_get_desc(nitn_get_descs(ts), 0);
    desc5a_init(delivery);
    // The descriptor counts in units of 10 Hz: 529,833,000 Hz is stored as 52,983,300.
    desc5a_set_frequency(delivery, static_cast<uint32_t>(transmitter_.frequency_hz / 10));
    desc5a_set_bandwidth(delivery, BandwidthCode(transmitter_.bandwidth_hz));
    desc5a_set_priority(delivery, true);
    desc5a_set_timeslicing(delivery, true);  // set: not used
    desc5a_set_mpefec(delivery, true);       // set: not used
    desc5a_set_constellation(delivery, ConstellationCode(transmitter_.constellation));
    desc5a_set_hierarchy(delivery, HierarchyCode(transmitter_.hierarchy));
    desc5a_set_coderatehp(delivery, CodeRateCode(transmitter_.code_rate_hp));
    desc5a_set_coderatelp(delivery, CodeRateCode(transmitter_.code_rate_lp));
    desc5a_set_guard(delivery, GuardCode(transmitter_.guard));
    desc5a_set_transmission(delivery, ModeCode(transmitter_.mode));
    desc5a_set_otherfrequency(delivery, 0);
    // Descriptor 1 is found by skipping descriptor 0, so the delivery descriptor must already be
    // initialised with its length.
    uint8_t* list = descs_get_desc(nitn_get_descs(ts), 1);
    desc41_init(list);
    desc_set_length(list, static_cast<uint8_t>(DESC41_SERVICE_SIZE * n));
    for (size_t i = 0; i < n; ++i) {
        uint8_t* entry = desc41_get_service(list, static_cast<uint8_t>(i));
        desc41n_set_sid(entry, services_[i].service_id);
        desc41n_set_type(entry, SERVICE_TYPE_TV);
    }
    FinishSection(section.data());
    AddTable(NIT_PID, section, SDT_NIT_INTERVAL_S);

    // TDT and TOT share their PID: one lane, the time patched in as each goes out.
    section.fill(0);
    tdt_init(section.data());
    AddTable(TDT_PID, section, TIME_INTERVAL_S);
    // This reference lasts only until another lane is added, which could move the vector's
    // storage; the TOT is therefore appended to the same lane before anything else is pushed.
    Lane& time = lanes_.back();
    time.kind = LaneKind::Time;
    section.fill(0);
    tot_init(section.data());
    constexpr uint16_t LTO_LENGTH = DESC58_LTO_SIZE;
    tot_set_length(section.data(), DESC_HEADER_SIZE + LTO_LENGTH);
    tot_set_desclength(section.data(), DESC_HEADER_SIZE + LTO_LENGTH);
    uint8_t* offset = descs_get_desc(tot_get_descs(section.data()), 0);
    desc58_init(offset);
    desc_set_length(offset, LTO_LENGTH);
    uint8_t* lto = desc58_get_lto(offset, 0);
    const uint8_t country[3] = {'G', 'B', 'R'};
    desc58n_set_country_code(lto, country);
    // Offset 0 now and after the change: local time equals UTC throughout the stream.
    desc58n_set_country_region_id(lto, 0);
    desc58n_set_lto_polarity(lto, 0);
    desc58n_set_lt_offset(lto, 0);
    desc58n_set_time_of_change(lto, dvb_time_encode_UTC(STREAM_START_UTC));
    desc58n_set_next_offset(lto, 0);
    // FinishSection() does not fit here: a TOT has a CRC but no version or section number fields,
    // and a TDT has no CRC either.
    psi_set_crc(section.data());
    SplitSection(TDT_PID, section, time.templates);
    // Recomputed now that the lane holds two templates: each table still repeats every second, but
    // they take turns half a second apart.
    time.period = Period(TIME_INTERVAL_S, time.templates.size());
}

void MultiplexStream::AddPes(uint16_t pid, std::vector<uint8_t> pes, double interval_s,
                             uint64_t pts_step) {
    Lane lane;
    lane.kind = LaneKind::Pes;
    lane.pid = pid;
    lane.pts_step = pts_step;
    for (size_t at = 0; at < pes.size();) {
        Packet packet{};
        ts_init(packet.data());
        ts_set_pid(packet.data(), pid);
        ts_set_payload(packet.data());
        if (at == 0) ts_set_unitstart(packet.data());
        const size_t left = pes.size() - at;
        // A short last packet is filled up by an adaptation field, whose length byte accounts for
        // the 1. Audio has 590 bytes: three full packets, then 38 bytes behind a field of length
        // 145, and 1 + 145 + 38 = 184.
        if (left < TS_PAYLOAD) ts_set_adaptation(packet.data(), Byte(TS_PAYLOAD - 1 - left));
        const size_t take = std::min(left, TS_PAYLOAD);
        // Data sits at the end of the packet, which is right with or without an adaptation field
        // in front.
        std::memcpy(packet.data() + TS_PACKET_SIZE - take, pes.data() + at, take);
        at += take;
        lane.templates.push_back(packet);
    }
    lane.period = Period(interval_s, lane.templates.size());
    lanes_.push_back(std::move(lane));
}

void MultiplexStream::AddService(const ServiceInfo& service, double video_packets_per_s) {
    // The PCR rides on the video PID in packets of adaptation field alone.
    Lane pcr;
    pcr.kind = LaneKind::Pcr;
    pcr.pid = service.video_pid;
    pcr.templates.emplace_back();
    uint8_t* packet = pcr.templates[0].data();
    ts_init(packet);
    ts_set_pid(packet, service.video_pid);
    // A length byte and 183 bytes fill the packet, leaving no payload.
    ts_set_adaptation(packet, TS_PAYLOAD - 1);
    tsaf_set_pcr(packet, 0);
    pcr.period = Period(PCR_INTERVAL_S, 1);
    // This lane is about to take index size(), so the video lane gets the one after it. Nothing
    // may be added between this push and the AddPes() call for the video, or the PCR packets would
    // copy another PID's counter.
    pcr.cc_lane = lanes_.size() + 1;  // the video lane, next
    lanes_.push_back(std::move(pcr));

    // Video: one PES a frame that fills its packets exactly.
    const auto per_frame = static_cast<size_t>(
        std::max(1.0, std::floor(video_packets_per_s * VIDEO_FRAME_S)));
    // A whole number of payloads, so AddPes() needs no stuffing. At 2,428 video packets a second a
    // frame is floor(97.1) = 97 packets; the zeros after the picture are its padding.
    std::vector<uint8_t> video(per_frame * TS_PAYLOAD, 0);
    pes_init(video.data());
    pes_set_streamid(video.data(), PES_STREAM_ID_VIDEO_MPEG);
    pes_set_length(video.data(), 0);  // unbounded, as video in a transport stream may be
    pes_set_headerlength(video.data(), 0);
    pes_set_dataalignment(video.data());
    // Makes room for the PTS in the header; Patch() overwrites the value each time the first
    // packet goes out.
    pes_set_pts(video.data(), 0);
    std::vector<uint8_t> picture(std::begin(VIDEO_HEADERS), std::end(VIDEO_HEADERS));
    const std::vector<uint8_t> slices = VideoSlices();
    picture.insert(picture.end(), slices.begin(), slices.end());
    // A frame too small for the picture carries its headers alone.
    if (picture.size() > video.size() - PES_HEADER) picture.resize(sizeof(VIDEO_HEADERS));
    std::memcpy(video.data() + PES_HEADER, picture.data(),
                std::min(picture.size(), video.size() - PES_HEADER));
    AddPes(service.video_pid, std::move(video), VIDEO_FRAME_S,
           static_cast<uint64_t>(VIDEO_FRAME_S * 90'000));

    // Audio: one PES a frame.
    std::vector<uint8_t> audio(PES_HEADER + AUDIO_FRAME_BYTES, 0);
    pes_init(audio.data());
    pes_set_streamid(audio.data(), PES_STREAM_ID_AUDIO_MPEG);
    // The PES length field counts what follows it, so the first six bytes are left out: 590 - 6 =
    // 584.
    pes_set_length(audio.data(), static_cast<uint16_t>(audio.size() - 6));
    pes_set_headerlength(audio.data(), 0);
    pes_set_dataalignment(audio.data());
    pes_set_pts(audio.data(), 0);
    std::memcpy(audio.data() + PES_HEADER, AUDIO_HEADER, sizeof(AUDIO_HEADER));
    AddPes(service.audio_pid, std::move(audio), AUDIO_FRAME_S,
           static_cast<uint64_t>(AUDIO_FRAME_S * 90'000));
}

void MultiplexStream::Rewind() {
    index_ = 0;
    chosen_ = SIZE_MAX;
    decided_ = false;
    for (size_t i = 0; i < lanes_.size(); ++i) {
        Lane& lane = lanes_[i];
        // Every lane starts due at once, so the first packets come out in lane order. The
        // templates stay as they are, since Patch() works on copies.
        lane.due = 0;
        lane.next = 0;
        lane.units = 0;
        lane.cc = 0;
    }
}

size_t MultiplexStream::Choose() {
    // The lane due longest ago; the earlier lane on a tie (the PAT first of all).
    const uint64_t now = index_ << 32;
    size_t best = SIZE_MAX;
    for (size_t i = 0; i < lanes_.size(); ++i) {
        const uint64_t due = lanes_[i].due;
        // Lanes due in the future are passed over. The strict comparison keeps the earlier lane
        // when two are equally late. If no lane is due, SIZE_MAX tells the callers to send a null
        // packet.
        if (due <= now && (best == SIZE_MAX || due < lanes_[best].due)) best = i;
    }
    return best;
}

uint16_t MultiplexStream::NextPid() {
    // The choice is kept until Next() has used it, so asking for the PID any number of times does
    // not alter the stream, and the packet that follows has the PID announced.
    if (!decided_) {
        chosen_ = Choose();
        decided_ = true;
    }
    return chosen_ == SIZE_MAX ? TS_NULL_PID : lanes_[chosen_].pid;
}

void MultiplexStream::Patch(Lane& lane, uint8_t* packet) {
    switch (lane.kind) {
        case LaneKind::Table:
            ts_set_cc(packet, lane.cc);
            break;
        case LaneKind::Time: {
            ts_set_cc(packet, lane.cc);
            uint8_t* section = ts_section(packet);
            // Whole seconds of stream time up to this packet, independent of the machine's clock.
            const auto seconds = static_cast<int64_t>(static_cast<double>(PacketNs(index_)) / 1e9);
            // TDT and TOT hold the time in the same place, so one setter serves both. Only the TOT
            // has a CRC, which must be renewed after the change.
            tdt_set_utc(section, dvb_time_encode_UTC(static_cast<time_t>(STREAM_START_UTC + seconds)));
            if (psi_get_tableid(section) == TOT_TABLE_ID) psi_set_crc(section);
            break;
        }
        case LaneKind::Pes:
            ts_set_cc(packet, lane.cc);
            // Only the first packet of a PES holds its header. `units` counts the frames already
            // sent: after ten video frames the PTS is 36,000 ticks, or 0.4 s, past its starting
            // value. Dividing the PCR start by 300 brings it to the same 90 kHz clock.
            if (lane.next == 0) {
                const uint64_t pts =
                    (PCR_START_TICKS / 300 + PTS_DELAY_TICKS + lane.units * lane.pts_step) %
                    PTS_WRAP;
                pes_set_pts(ts_payload(packet), pts);
            }
            break;
        case LaneKind::Pcr: {
            // A packet without payload repeats the counter of the PID's last one.
            ts_set_cc(packet, static_cast<uint8_t>(lanes_[lane.cc_lane].cc - 1) & 0x0F);
            // Taken from the slot the packet really leaves in, not from when it was due, so a
            // delayed PCR packet still carries the right time.
            const uint64_t pcr =
                (PCR_START_TICKS +
                 static_cast<uint64_t>(static_cast<double>(index_) * ticks_per_packet_)) %
                PCR_WRAP;
            // Base and extension: a count of 1,000,000 is stored as 3333 and 100.
            tsaf_set_pcr(packet, pcr / 300);
            tsaf_set_pcrext(packet, static_cast<uint16_t>(pcr % 300));
            break;
        }
    }
}

// Gives the packet for the current slot and moves to the next. An empty span skips the packet but
// advances all state just the same, so what comes later is unchanged. A span that is not empty
// must hold at least TS_PACKET_SIZE bytes.
void MultiplexStream::Next(std::span<uint8_t> packet) {
    NextPid();
    if (chosen_ == SIZE_MAX) {
        if (!packet.empty()) std::memcpy(packet.data(), null_packet_.data(), TS_PACKET_SIZE);
    } else {
        Lane& lane = lanes_[chosen_];
        if (!packet.empty()) {
            std::memcpy(packet.data(), lane.templates[lane.next].data(), TS_PACKET_SIZE);
            // Must run before the counter, `next`, `units` and index_ advance below, as it reads
            // their values for this packet.
            Patch(lane, packet.data());
        }
        // The PCR packets have no payload and so must not advance a counter; they borrow the video
        // lane's.
        if (lane.kind != LaneKind::Pcr) lane.cc = static_cast<uint8_t>((lane.cc + 1) & 0x0F);
        if (++lane.next == lane.templates.size()) {
            lane.next = 0;
            // One full pass through the templates is a unit: a frame for PES lanes, from which the
            // next PTS follows.
            ++lane.units;
        }
        // Added to the old due time, not to the current slot, so a lane that had to wait catches
        // up and keeps its average rate.
        lane.due += lane.period;
    }
    ++index_;
    decided_ = false;
}

}  // namespace sim
