// The band plot of `vesk scan`: a well-formed, self-contained SVG document that an image converter
// (rsvg-convert) draws at the size the document states, with both series on it; the names that come
// from the air are escaped, whatever bytes they hold.
#include <expat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "host/scan.h"

namespace vesk::host {
namespace {

// What an XML parser makes of a document: whether it is well formed, its elements, attributes
// and character data.
struct Parsed {
    bool well_formed = false;
    std::string error;
    std::string root;
    std::map<std::string, std::string> root_attributes;
    std::vector<std::string> elements;
    std::vector<std::pair<std::string, std::string>> attributes;  // every element's
    std::string text;  // all character data, entities resolved
};

Parsed ParseXml(const std::string& document) {
    Parsed parsed;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &parsed);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char** attributes) {
            auto* parsed = static_cast<Parsed*>(data);
            if (parsed->elements.empty()) parsed->root = name;
            parsed->elements.emplace_back(name);
            for (const XML_Char** at = attributes; *at != nullptr; at += 2) {
                parsed->attributes.emplace_back(at[0], at[1]);
                if (parsed->elements.size() == 1) parsed->root_attributes[at[0]] = at[1];
            }
        },
        [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
        static_cast<Parsed*>(data)->text.append(text, static_cast<size_t>(length));
    });
    parsed.well_formed = XML_Parse(parser, document.data(), static_cast<int>(document.size()),
                                   XML_TRUE) == XML_STATUS_OK;
    if (!parsed.well_formed) {
        parsed.error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                       std::to_string(XML_GetCurrentLineNumber(parser));
    }
    XML_ParserFree(parser);
    return parsed;
}

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;  // width * height pixels, 3 bytes each
};

std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t BigEndian32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
           uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

class BandPlot : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system(
                "command -v rsvg-convert >/dev/null 2>&1 && command -v ffmpeg >/dev/null 2>&1") !=
            0) {
            GTEST_SKIP() << "rsvg-convert (librsvg2-bin) or ffmpeg is not installed";
        }
    }
    void TearDown() override {
        std::filesystem::remove(stem_ + ".svg");
        std::filesystem::remove(stem_ + ".png");
        std::filesystem::remove(stem_ + ".rgb");
    }

    // The document drawn by rsvg-convert as a PNG, and the PNG's pixels as ffmpeg decodes them.
    Image Render(const std::string& svg) {
        std::ofstream(stem_ + ".svg", std::ios::binary) << svg;
        Image image;
        const std::string convert = "rsvg-convert -o '" + stem_ + ".png' '" + stem_ + ".svg'";
        EXPECT_EQ(std::system(convert.c_str()), 0) << convert;
        const std::vector<uint8_t> png = ReadAll(stem_ + ".png");
        if (png.size() < 24 || png[1] != 'P' || png[12] != 'I' || png[15] != 'R') {
            ADD_FAILURE() << "rsvg-convert wrote no PNG";
            return image;
        }
        image.width = BigEndian32(png, 16);  // the IHDR chunk
        image.height = BigEndian32(png, 20);
        const std::string decode = "ffmpeg -v error -y -i '" + stem_ +
                                   ".png' -f rawvideo -pix_fmt rgb24 '" + stem_ + ".rgb'";
        EXPECT_EQ(std::system(decode.c_str()), 0) << decode;
        image.rgb = ReadAll(stem_ + ".rgb");
        EXPECT_EQ(image.rgb.size(), size_t{image.width} * image.height * 3);
        return image;
    }

    static size_t Pixels(const Image& image, uint8_t red, uint8_t green, uint8_t blue) {
        size_t count = 0;
        for (size_t at = 0; at + 2 < image.rgb.size(); at += 3) {
            count +=
                image.rgb[at] == red && image.rgb[at + 1] == green && image.rgb[at + 2] == blue;
        }
        return count;
    }

    const std::string stem_ = ::testing::TempDir() + "vesk-band-plot-" + std::to_string(::getpid());
};

Tuning Uhf(uint32_t mhz) {
    Tuning tuning;
    tuning.frequency_hz = mhz * 1000000;
    tuning.bandwidth_hz = 8000000;
    return tuning;
}

ServiceEntry Service(uint16_t id, std::string name) {
    ServiceEntry service;
    service.service_id = id;
    service.name = std::move(name);
    return service;
}

ScanPoint Point(uint32_t mhz, int channel, ScanOutcome outcome, long strength, long quality) {
    ScanPoint point;
    point.requested = Uhf(mhz);
    point.channel = channel;
    point.outcome = outcome;
    point.strength = strength;
    point.quality = quality;
    return point;
}

// A scan of UHF 21 to 26: a multiplex at 21 (three services), nothing at 22, a signal without lock
// at 23, a lock without PAT at 24, a multiplex at 25 whose service names are hostile, and 21's
// multiplex again at 26.
ScanResult SixChannels() {
    ScanResult result;
    ScannedMultiplex first{Uhf(474), 21, {}};
    first.info.network_name = "Net & Co";
    first.info.services = {Service(1, "One"), Service(2, "Two"), Service(3, "Three")};
    ScannedMultiplex second{Uhf(506), 25, {}};
    second.info.services = {Service(9, "<script>alert(1)</script>&"),
                            Service(10, "\"quoted\" 'x'")};
    result.multiplexes = {first, second};

    result.points.push_back(Point(474, 21, ScanOutcome::Locked, 92, 88));
    result.points.back().services = 3;
    result.points.back().multiplex = 0;
    result.points.push_back(Point(482, 22, ScanOutcome::NoSignal, 0, -100));
    result.points.push_back(Point(490, 23, ScanOutcome::SignalNoLock, 55, 10));
    result.points.push_back(Point(498, 24, ScanOutcome::LockedNoPat, 80, 70));
    result.points.push_back(Point(506, 25, ScanOutcome::Locked, 75, 60));
    result.points.back().services = 2;
    result.points.back().multiplex = 1;
    result.points.push_back(Point(514, 26, ScanOutcome::Locked, 70, 65));
    result.points.back().repeat = true;
    result.points.back().multiplex = 0;
    return result;
}

TEST_F(BandPlot, IsSelfContainedXmlThatRendersAtItsStatedSize) {
    ScanResult full_band;
    for (int channel = 21; channel <= 69; ++channel) {
        full_band.points.push_back(
            Point(474 + 8 * (channel - 21), channel, ScanOutcome::SignalNoLock, 60, 30));
    }
    ScanResult interrupted;
    interrupted.interrupted = true;
    struct Case {
        const char* name;
        ScanResult result;
        uint32_t width, height;  // 4 pixels a MHz over the span and 4 MHz each side, 560 at least
    };
    const Case cases[] = {
        {"six channels", SixChannels(), 648, 384},
        {"UHF 21 to 69", full_band, 64 + (858 - 474 + 8) * 4 + 24, 384},
        {"nothing tuned", interrupted, 648, 384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string svg = BandPlotSvg(c.result);
        const Parsed parsed = ParseXml(svg);
        ASSERT_TRUE(parsed.well_formed) << parsed.error << "\n" << svg;
        EXPECT_EQ(parsed.root, "svg");
        EXPECT_EQ(parsed.root_attributes.at("xmlns"), "http://www.w3.org/2000/svg");
        EXPECT_EQ(std::stod(parsed.root_attributes.at("width")), c.width);
        EXPECT_EQ(std::stod(parsed.root_attributes.at("height")), c.height);
        // Nothing that runs, nothing fetched from elsewhere.
        for (const std::string& element : parsed.elements) {
            EXPECT_NE(element, "script");
            EXPECT_NE(element, "image");
            EXPECT_NE(element, "foreignObject");
        }
        for (const auto& [name, value] : parsed.attributes) {
            EXPECT_EQ(name.find("href"), std::string::npos) << name;
            EXPECT_EQ(name.rfind("on", 0), std::string::npos) << name;
            EXPECT_EQ(value.find("url("), std::string::npos) << value;
        }
        EXPECT_EQ(c.result.interrupted, parsed.text.find("(interrupted)") != std::string::npos);

        const Image image = Render(svg);
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        // The white page, the strength and quality of locked points in their full colours (a
        // pale bar blends with the page), and the page is not all white.
        const size_t pixels = size_t{image.width} * image.height;
        EXPECT_LT(Pixels(image, 0xFF, 0xFF, 0xFF), pixels);
        EXPECT_GT(Pixels(image, 0xFF, 0xFF, 0xFF), pixels / 2);
        if (&c == &cases[0]) {
            EXPECT_GT(Pixels(image, 0x1F, 0x77, 0xB4), 1000u) << "strength bars";
            EXPECT_GT(Pixels(image, 0xFF, 0x7F, 0x0E), 1000u) << "quality bars";
        }
    }
}

TEST_F(BandPlot, MarksEachMultiplexAndTellsTheOutcomesApart) {
    const std::string svg = BandPlotSvg(SixChannels());
    const Parsed parsed = ParseXml(svg);
    ASSERT_TRUE(parsed.well_formed) << parsed.error;
    // The labels above the plot: channel and service count of each multiplex found, the channel
    // a repeat was first found on, and a lock without PAT said as such.
    for (const char* label : {"C213 svc", "C252 svc", "=C21", "C24no PAT"}) {
        EXPECT_NE(parsed.text.find(label), std::string::npos) << label;
    }
    // Each tuned frequency tells its outcome and figures.
    for (const char* tip : {"C21, 474 MHz: locked, strength 92", "C21, 474 MHz: locked, quality 88",
                            "C22, 482 MHz: no signal", "C23, 490 MHz: signal, no lock, strength 55",
                            "C24, 498 MHz: locked, no PAT, quality 70",
                            "C26, 514 MHz: locked, a multiplex found before, strength 70"}) {
        EXPECT_NE(parsed.text.find(tip), std::string::npos) << tip;
    }
    // The names of the services, as the multiplex's tooltip.
    EXPECT_NE(parsed.text.find("C21 Net & Co\nOne\nTwo\nThree"), std::string::npos);
    EXPECT_EQ(parsed.text.find("C22, 482 MHz: no signal, strength"), std::string::npos)
        << "a frequency without signal has no bars";
    // The MHz ticks of the span (424 to 564 MHz, the least width around 474 to 514): every 20.
    for (const char* tick : {">440<", ">460<", ">500<", ">560<"}) {
        EXPECT_NE(svg.find(tick), std::string::npos) << tick;
    }
}

TEST_F(BandPlot, EscapesWhatComesFromTheAir) {
    ScanResult result = SixChannels();
    // A control character, a byte no UTF-8 starts with, an overlong '/', a cut sequence, and a
    // non-character that UTF-8 carries but XML does not.
    result.multiplexes[1].info.network_name = "bad\x01 \xFF\xC0\xAF utf-8 \xE2\x82 \xEF\xBF\xBE.";
    const std::string svg = BandPlotSvg(result);
    EXPECT_EQ(svg.find("<script>"), std::string::npos);
    const Parsed parsed = ParseXml(svg);
    ASSERT_TRUE(parsed.well_formed) << parsed.error;
    // Escaped, not dropped: the parser gives the names back as they were.
    EXPECT_NE(parsed.text.find("<script>alert(1)</script>&"), std::string::npos);
    EXPECT_NE(parsed.text.find("\"quoted\" 'x'"), std::string::npos);
    // What XML cannot carry is left out (the control character) or a replacement character (each
    // broken sequence, the non-character).
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_NE(parsed.text.find("bad " + r + r + " utf-8 " + r + " " + r + "."), std::string::npos)
        << parsed.text;
    EXPECT_EQ(Render(svg).width, 648u);
}

}  // namespace
}  // namespace vesk::host
