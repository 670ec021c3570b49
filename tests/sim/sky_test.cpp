// The sky: region files as libdvbv5 reads them, our choices for AUTO, the overlay, the errors with
// file and line, and the nearest-transmitter query.
#include "sim/sky/sky.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every field loading decides, on one line, so that a table of expected lines shows a difference
// field by field.
std::string Line(const sim::Transmitter& tx) {
    // The order and labels here are a contract with the expected strings below: frequency, system,
    // bandwidth, constellation, code rates, mode, guard, hierarchy. The word "inverted" shows up
    // only when the flag is set, so a line without it asserts a normal spectrum.
    std::string line =
        std::to_string(tx.frequency_hz) + " " + std::string(ToString(tx.system)) + " " +
        std::to_string(tx.bandwidth_hz) + " " + std::string(ToString(tx.constellation)) + " hp " +
        std::string(ToString(tx.code_rate_hp)) + " lp " + std::string(ToString(tx.code_rate_lp)) +
        " " + std::string(ToString(tx.mode)) + " " + std::string(ToString(tx.guard)) +
        " hierarchy " + std::string(ToString(tx.hierarchy)) + (tx.inverted ? " inverted" : "") +
        " auto[";
    // A space goes before each name but the first, and a transmitter with nothing automatic prints
    // "auto[]".
    for (size_t i = 0; i < tx.automatic.size(); ++i) line += (i ? " " : "") + tx.automatic[i];
    // The name is quoted so that a nameless entry still shows, as "".
    return line + "] \"" + tx.name + "\"";
}

// Keeps the order in which the sky hands out its transmitters, so comparing the result also checks
// that they come by ascending frequency.
std::vector<std::string> Lines(const sim::Sky& sky) {
    std::vector<std::string> lines;
    for (const sim::Transmitter& tx : sky.Transmitters()) lines.push_back(Line(tx));
    return lines;
}

// Gives each test a scratch directory that lasts as long as the fixture object, with helpers to
// put files there and load them. The threaded test borrows only the directory and calls
// sim::Sky::Load itself, because Load here redirects stderr for the whole process.
class SkyFiles : public ::testing::Test {
  protected:
    SkyFiles()
        : dir_(std::filesystem::temp_directory_path() /
               ("vesk-sky-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        // The name of a parameterised test contains a slash, as in
        // "IsRefusedWithOneLineNamingTheFileAndLine/0", so the path can be two levels deep and
        // needs create_directories. It also accepts a directory that already exists.
        std::filesystem::create_directories(dir_);
    }
    // The path holds the test's name but not its suite's, so case 0 of Regions and case 0 of
    // Overlays use the same directory. Removing it here lets the later one start empty, which the
    // "missing" cases depend on.
    ~SkyFiles() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path Write(const std::string& name, const std::string& contents) const {
        const std::filesystem::path path = dir_ / name;
        // Binary mode keeps the bytes exactly as given, including the \r\n in the "binary" case.
        // The temporary stream closes at the end of this statement, so the contents are in the
        // file before anyone gets the path.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    // Loads and checks that nothing reached stderr on the way.
    static sim::LoadedSky Load(const std::filesystem::path& region,
                               const std::filesystem::path& overlay = {}) {
        ::testing::internal::CaptureStderr();
        // googletest allows one stderr capture at a time, so this call must stay between the
        // capture's start and its end, and the helper must not run on two threads at once.
        sim::LoadedSky loaded = sim::Sky::Load(region, overlay);
        // Reading the captured text also ends the capture, so it has to happen on failed loads
        // too. EXPECT lets the function go on to return the result, which ASSERT could not do in a
        // function with a return value.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        return loaded;
    }

    std::filesystem::path dir_;
};

// One region file with what loading must give: the description, then one Line() per multiplex in
// ascending frequency.
struct RealRegion {
    std::filesystem::path path;
    const char* description;
    std::vector<std::string> lines;
};

// googletest finds this through the parameter's namespace and prints the path when a case fails,
// in place of the object's raw bytes.
void PrintTo(const RealRegion& region, std::ostream* out) {
    *out << region.path;
}

// SkyFiles already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class SkyRealRegion : public SkyFiles, public ::testing::WithParamInterface<RealRegion> {};

TEST_P(SkyRealRegion, LoadsWithExactlyItsMultiplexesAndTheirParameters) {
    const sim::LoadedSky loaded = Load(GetParam().path);
    // Stops the test here on failure, since the next line dereferences the optional.
    ASSERT_TRUE(loaded.sky) << loaded.error;
    const sim::Sky& sky = *loaded.sky;
    // Whole vectors are compared, so a missing, extra or misplaced multiplex fails as surely as a
    // wrong field.
    EXPECT_EQ(Lines(sky), GetParam().lines);
    EXPECT_EQ(sky.Description(), GetParam().description);
    // No notes means that no entry of the file was skipped or merged.
    EXPECT_TRUE(sky.Notes().empty());
    // From here on the defaults that hold without an overlay are checked: no crystal offset, seed
    // 1, and -50 dBm with 30 dB C/N on each multiplex.
    EXPECT_EQ(sky.CrystalOffsetPpm(), 0.0);
    EXPECT_EQ(sky.Seed(), 1u);
    for (const sim::Transmitter& tx : sky.Transmitters()) {
        EXPECT_EQ(tx.level_dbm, -50.0);
        EXPECT_EQ(tx.cn_db, 30.0);
    }
}

// The Sydney file is read from an absolute path, so it must be installed on the machine that runs
// the test. For DVB-T2 the expected mode and guard are "other", and the counts in each description
// must add up to the number of lines, as 6 + 3 = 9 for the first.
INSTANTIATE_TEST_SUITE_P(
    Files, SkyRealRegion,
    ::testing::Values(
        // UHF, 8 MHz: DVB-T and DVB-T2, two offset channels (529.833 and 545.833 MHz).
        RealRegion{
            sim::Sky::DefaultRegionPath(),
            "uk-CrystalPalace: 6 DVB-T, 3 DVB-T2 multiplexes",
            {
                R"(482000000 DVB-T 8000000 64-QAM hp 3/4 lp none 8K 1/32 hierarchy none auto[INVERSION] "C22 ARQ A")",
                R"(490000000 DVB-T 8000000 64-QAM hp 2/3 lp none 8K 1/32 hierarchy none auto[INVERSION] "C23 BBC A")",
                R"(506000000 DVB-T 8000000 64-QAM hp 3/4 lp none 8K 1/32 hierarchy none auto[INVERSION] "C25 SDN")",
                R"(514000000 DVB-T 8000000 64-QAM hp 2/3 lp none 8K 1/32 hierarchy none auto[INVERSION] "C26 D3&4")",
                R"(529833000 DVB-T 8000000 64-QAM hp 3/4 lp none 8K 1/32 hierarchy none auto[INVERSION] "C28- ARQ B")",
                R"(545833000 DVB-T2 8000000 256-QAM hp 2/3 lp none other other hierarchy none auto[INVERSION] "C30- BBC B HD")",
                R"(586000000 DVB-T 8000000 QPSK hp 3/4 lp none 8K 1/32 hierarchy none auto[INVERSION] "C35 L-LON")",
                R"(746000000 DVB-T2 8000000 256-QAM hp 2/3 lp none other other hierarchy none auto[INVERSION] "C55 COM7 HD")",
                R"(754000000 DVB-T2 8000000 256-QAM hp 2/3 lp none other other hierarchy none auto[INVERSION] "C56 COM8 HD")",
            }},
        // VHF band III and UHF, 7 MHz, code rates AUTO; "[CHANNEL]" entries have no name.
        RealRegion{
            "/usr/share/dvb/dvb-t/au-Sydney",
            "au-Sydney: 6 DVB-T, 0 DVB-T2 multiplexes",
            {
                R"(177500000 DVB-T 7000000 64-QAM hp 2/3 lp none 8K 1/16 hierarchy none auto[CODE_RATE_HP CODE_RATE_LP INVERSION] "")",
                R"(184500000 DVB-T 7000000 64-QAM hp 2/3 lp none 8K 1/8 hierarchy none auto[CODE_RATE_HP CODE_RATE_LP INVERSION] "")",
                R"(191625000 DVB-T 7000000 64-QAM hp 2/3 lp none 8K 1/16 hierarchy none auto[CODE_RATE_HP CODE_RATE_LP INVERSION] "")",
                R"(219500000 DVB-T 7000000 64-QAM hp 2/3 lp none 8K 1/16 hierarchy none auto[CODE_RATE_HP CODE_RATE_LP INVERSION] "")",
                R"(226500000 DVB-T 7000000 64-QAM hp 2/3 lp none 8K 1/16 hierarchy none auto[CODE_RATE_HP CODE_RATE_LP INVERSION] "")",
                R"(536625000 DVB-T 7000000 QPSK hp 2/3 lp none 8K 1/8 hierarchy none auto[CODE_RATE_HP CODE_RATE_LP INVERSION] "")",
            }}));

TEST_F(SkyFiles, AutoGetsOurChoicesDuplicatesMergeAndUnusableEntriesAreNoted) {
    // Ten entries, of which five are kept and five end up in the notes. They are deliberately out
    // of frequency order, 602 MHz before 594 MHz, so the expected lines also show the sorting.
    const auto region = Write("region", R"(# every field AUTO, no bandwidth
[all auto]
	DELIVERY_SYSTEM = DVBT
	FREQUENCY = 602000000
	MODULATION = QAM/AUTO
	CODE_RATE_HP = AUTO
	CODE_RATE_LP = AUTO
	TRANSMISSION_MODE = AUTO
	GUARD_INTERVAL = AUTO
	HIERARCHY = AUTO
	INVERSION = AUTO
[fields absent]
	DELIVERY_SYSTEM = DVBT
	FREQUENCY = 610000000
[hierarchical]
	DELIVERY_SYSTEM = DVBT
	FREQUENCY = 594000000
	BANDWIDTH_HZ = 6000000
	MODULATION = QAM/16
	CODE_RATE_HP = 1/2
	CODE_RATE_LP = AUTO
	TRANSMISSION_MODE = 2K
	GUARD_INTERVAL = 1/8
	HIERARCHY = 2
	INVERSION = ON
[same frequency]
	DELIVERY_SYSTEM = DVBT
	FREQUENCY = 602000000
	MODULATION = QPSK
[cable]
	DELIVERY_SYSTEM = DVBC/ANNEX_A
	FREQUENCY = 626000000
[typo]
	DELIVERY_SYSTEM = DVBT2
	FREQUENCY = 5060000
[odd bandwidth]
	DELIVERY_SYSTEM = DVBT
	FREQUENCY = 634000000
	BANDWIDTH_HZ = 5000000
[second generation]
	DELIVERY_SYSTEM = DVBT2
	FREQUENCY = 642000000
	BANDWIDTH_HZ = 1712000
	MODULATION = QAM/256
	CODE_RATE_HP = 3/5
	TRANSMISSION_MODE = 32K
	GUARD_INTERVAL = 19/256
[CHANNEL]
	DELIVERY_SYSTEM = DVBT
	FREQUENCY = 650000000
	CODE_RATE_HP = 5/6
	CODE_RATE_LP = 7/8
	HIERARCHY = NONE
	INVERSION = OFF
[no system]
	FREQUENCY = 658000000
)");
    const sim::LoadedSky loaded = Load(region);
    ASSERT_TRUE(loaded.sky) << loaded.error;
    // The eight field names in the order the loader lists them. One string serves both "all auto"
    // and "fields absent", which pins down that a missing field is treated just like AUTO.
    const std::string every =
        "BANDWIDTH_HZ MODULATION CODE_RATE_HP CODE_RATE_LP TRANSMISSION_MODE "
        "GUARD_INTERVAL HIERARCHY INVERSION";
    // An AUTO low-priority rate becomes 1/2 in the hierarchical entry but "none" where there is no
    // hierarchy, while a given 7/8 is kept even without one. In "second generation" the given 3/5,
    // 32K and 19/256 come out as "other" and stay off the auto list, because they were not AUTO.
    EXPECT_EQ(
        Lines(*loaded.sky),
        (std::vector<std::string>{
            R"(594000000 DVB-T 6000000 16-QAM hp 1/2 lp 1/2 2K 1/8 hierarchy alpha 2 inverted auto[CODE_RATE_LP] "hierarchical")",
            "602000000 DVB-T 8000000 64-QAM hp 2/3 lp none 8K 1/4 hierarchy none auto[" + every +
                "] \"all auto\"",
            "610000000 DVB-T 8000000 64-QAM hp 2/3 lp none 8K 1/4 hierarchy none auto[" + every +
                "] \"fields absent\"",
            R"(642000000 DVB-T2 1712000 256-QAM hp other lp none other other hierarchy none auto[CODE_RATE_LP HIERARCHY INVERSION] "second generation")",
            R"(650000000 DVB-T 8000000 64-QAM hp 5/6 lp 7/8 8K 1/4 hierarchy none auto[BANDWIDTH_HZ MODULATION TRANSMISSION_MODE GUARD_INTERVAL] "")",
        }));
    // Notes keep the file's order, not that of frequency: 5060000 Hz comes third. In the merge the
    // first entry wins, so the QPSK of "same frequency" leaves the 64-QAM of "all auto" as it was.
    // None of these entries makes the load fail.
    EXPECT_EQ(
        std::vector<std::string>(loaded.sky->Notes().begin(), loaded.sky->Notes().end()),
        (std::vector<std::string>{
            R"("same frequency" (602000000 Hz): same frequency as "all auto"; merged into it)",
            R"("cable" (626000000 Hz): delivery system DVBC/ANNEX_A is neither DVB-T nor DVB-T2; skipped)",
            R"("typo" (5060000 Hz): frequency outside 40000000..1000000000 Hz; skipped)",
            R"("odd bandwidth" (634000000 Hz): bandwidth 5000000 Hz is not one DVB-T uses; skipped)",
            R"("no system" (658000000 Hz): delivery system not given is neither DVB-T nor DVB-T2; skipped)",
        }));
    // The label is the file's name, and the counts cover only what was kept: 4 + 1 of the ten
    // entries.
    EXPECT_EQ(loaded.sky->Description(), "region: 4 DVB-T, 1 DVB-T2 multiplexes");
}

// A region file, or an overlay over the default region, that does not load.
struct BadFile {
    // Chooses the loader's argument: true loads the file as an overlay on the default region,
    // false as the region itself.
    bool overlay;
    const char* name;
    const char* contents;  // nullptr: no file; DIRECTORY: a directory
    // Begins with the colon that follows the path, and with a line number where one applies. The
    // test compares the whole message, so extra text fails too.
    const char* error;     // after the file's path
};

// A marker recognised by its address, not its text: a case must pass this constant itself, not
// another "/" literal.
constexpr const char* DIRECTORY = "/";

// The case stores the bare pointers, so the arguments must outlive the tests, as string literals
// do.
BadFile Region(const char* name, const char* contents, const char* error) {
    return {false, name, contents, error};
}
BadFile Overlay(const char* name, const char* contents, const char* error) {
    return {true, name, contents, error};
}

void PrintTo(const BadFile& bad, std::ostream* out) {
    *out << (bad.overlay ? "overlay " : "region ") << bad.name;
}

// Instantiated twice below, as Regions and as Overlays, with the same test body for both.
class SkyBadFile : public SkyFiles, public ::testing::WithParamInterface<BadFile> {};

TEST_P(SkyBadFile, IsRefusedWithOneLineNamingTheFileAndLine) {
    const BadFile& bad = GetParam();
    std::filesystem::path path = dir_ / bad.name;
    // This check must come first: the marker is not null, so the next branch would write it out as
    // a file holding "/".
    if (bad.contents == DIRECTORY) {
        std::filesystem::create_directory(path);
    } else if (bad.contents) {
        // Only nullptr skips this step. The "empty" case passes "", which is not null and creates
        // a file of zero bytes.
        path = Write(bad.name, bad.contents);
    }
    const sim::LoadedSky loaded =
        bad.overlay ? Load(sim::Sky::DefaultRegionPath(), path) : Load(path);
    EXPECT_FALSE(loaded.sky);
    EXPECT_EQ(loaded.error, path.string() + bad.error);
}

INSTANTIATE_TEST_SUITE_P(
    Regions, SkyBadFile,
    ::testing::Values(
        Region("missing", nullptr, ": no such file"),
        Region("folder", DIRECTORY, ": is a directory"), Region("empty", "", ": no entries"),
        Region("comments", "# nothing\n\n   # here\n", ": no entries"),
        Region("modulation",
               "# a comment counts\n[A]\n\tDELIVERY_SYSTEM = DVBT\n"
               "\tMODULATION = QAM/65\n",
               ":4: value QAM/65 is invalid for MODULATION"),
        Region("system", "[A]\n\tFREQUENCY = 602000000\n\tDELIVERY_SYSTEM = DVB-X\n",
               ":3: value DVB-X is invalid for DELIVERY_SYSTEM"),
        Region("orphan", "#\n\tFREQUENCY = 602000000\n", ":2: key/value without a channel group"),
        Region("binary", "\x89PNG\r\n\x1a\n", ":1: key/value without a channel group"),
        Region("cable", "[A]\n\tDELIVERY_SYSTEM = DVBC/ANNEX_A\n\tFREQUENCY = 602000000\n",
               ": no DVB-T or DVB-T2 multiplex")));

TEST_F(SkyFiles, OverlaySetsLevelsNoiseCrystalAndSeed) {
    // Covers the accepted spellings: a leading plus sign, comments after a value, blanks inside
    // the brackets, an indented key, and a repeated "service". The receiver's keys, crystal offset
    // and seed, must stand before the first section.
    const auto overlay = Write("weak.sky-overlay", R"(# a weak and a noisy multiplex
crystal-offset-ppm = +12.5
seed = 7   # any whole number

[490000000]
level-dbm = -82
cn-db = 14
tables = all
[ 529833000 ]
	cn-db = 3.5
provider = Harbour Media
service = Harbour One
service = Harbour Two  # a second
tables = none
)");
    const sim::LoadedSky loaded = Load(sim::Sky::DefaultRegionPath(), overlay);
    ASSERT_TRUE(loaded.sky) << loaded.error;
    const sim::Sky& sky = *loaded.sky;
    EXPECT_EQ(sky.CrystalOffsetPpm(), 12.5);
    EXPECT_EQ(sky.Seed(), 7u);
    // Goes through all the multiplexes, not just the two with a section, so a setting that leaks
    // into a neighbour is caught.
    for (const sim::Transmitter& tx : sky.Transmitters()) {
        // The section for 529.833 MHz sets no level, so that multiplex is expected at the default
        // -50 here though its C/N changes.
        const double level = tx.frequency_hz == 490'000'000 ? -82.0 : -50.0;
        const double cn = tx.frequency_hz == 490'000'000   ? 14.0
                          : tx.frequency_hz == 529'833'000 ? 3.5
                                                           : 30.0;
        EXPECT_EQ(tx.level_dbm, level) << tx.frequency_hz;
        EXPECT_EQ(tx.cn_db, cn) << tx.frequency_hz;
        const bool named = tx.frequency_hz == 529'833'000;
        EXPECT_EQ(tx.provider, named ? "Harbour Media" : "") << tx.frequency_hz;
        const std::vector<std::string> services =
            named ? std::vector<std::string>{"Harbour One", "Harbour Two"}
                  : std::vector<std::string>{};
        EXPECT_EQ(tx.service_names, services) << tx.frequency_hz;
        // "tables = all" at 490 MHz states the default, so only the multiplex with "none" differs.
        EXPECT_EQ(tx.tables, !named) << tx.frequency_hz;
    }
    // Only the receiver's settings are spelled out after the overlay's name; those of single
    // multiplexes are not.
    EXPECT_EQ(sky.Description(),
              "uk-CrystalPalace: 6 DVB-T, 3 DVB-T2 multiplexes; overlay weak.sky-overlay: "
              "crystal +12.5 ppm, seed 7");

    // What an overlay leaves out keeps its default.
    const sim::LoadedSky seed_only =
        Load(sim::Sky::DefaultRegionPath(), Write("seed.sky-overlay", "seed = 0\n"));
    ASSERT_TRUE(seed_only.sky) << seed_only.error;
    // Zero is a seed in its own right and must not be taken for "not given", which would yield 1.
    EXPECT_EQ(seed_only.sky->Seed(), 0u);
    EXPECT_EQ(seed_only.sky->CrystalOffsetPpm(), 0.0);
    EXPECT_EQ(Lines(*seed_only.sky), Lines(*Load(sim::Sky::DefaultRegionPath()).sky));
}

INSTANTIATE_TEST_SUITE_P(
    Overlays, SkyBadFile,
    ::testing::Values(
        Overlay("missing", nullptr, ": no such file"),
        Overlay("unknown", "# comment\nvolume = 3\n",
                ":2: unknown key \"volume\" (known: crystal-offset-ppm, seed, level-dbm, cn-db, "
                "service, provider, tables)"),
        Overlay("tables", "[490000000]\ntables = pat\n", ":2: tables \"pat\" must be all or none"),
        Overlay("long name",
                "[490000000]\nservice = "
                "Harbour Seven Harbour Seven Harbour Seven Harbour Seven Harbour S\n",
                ":2: service must be a name of 1 to 64 bytes"),
        Overlay("twice provider", "[490000000]\nprovider = A\nprovider = B\n",
                ":3: \"provider\" is already set at line 2"),
        Overlay("many services",
                "[490000000]\nservice = 1\nservice = 2\nservice = 3\nservice = 4\nservice = 5\n"
                "service = 6\nservice = 7\nservice = 8\nservice = 9\n",
                ":10: a multiplex carries at most 8 services"),
        Overlay("words", "[490000000]\nlevel-dbm = loud\n",
                ":2: level-dbm \"loud\" is not a number"),
        Overlay("nan", "[490000000]\ncn-db = nan\n", ":2: cn-db \"nan\" is not a number"),
        Overlay("trailing", "crystal-offset-ppm = 3ppm\n",
                ":1: crystal-offset-ppm \"3ppm\" is not a number"),
        Overlay("seed", "seed = -1\n",
                ":1: seed \"-1\" must be a whole number from 0 to 18446744073709551615"),
        Overlay("off air", "[491000000]\n", ":1: no multiplex at 491000000 Hz in the region file"),
        Overlay("twice key", "[490000000]\ncn-db = 10\n\ncn-db = 12\n",
                ":4: \"cn-db\" is already set at line 2"),
        Overlay("twice receiver", "seed = 1\nseed = 1\n", ":2: \"seed\" is already set at line 1"),
        Overlay("twice section", "[490000000]\n[514000000]\n[490000000]\n",
                ":3: section [490000000] is already given at line 1"),
        Overlay("level", "[490000000]\nlevel-dbm = -120.5\n",
                ":2: level-dbm -120.5 is outside -120..0"),
        Overlay("cn", "[490000000]\ncn-db = 60.1\n", ":2: cn-db 60.1 is outside -10..60"),
        Overlay("crystal", "crystal-offset-ppm = -1000.5\n",
                ":1: crystal-offset-ppm -1000.5 is outside -1000..1000"),
        Overlay("late receiver key", "[490000000]\nseed = 3\n",
                ":2: \"seed\" belongs before the first section"),
        Overlay("early multiplex key", "level-dbm = -60\n",
                ":1: \"level-dbm\" belongs in a [FREQUENCY] section"),
        Overlay("no equals", "seed 3\n", ":1: expected KEY = VALUE or [FREQUENCY], got \"seed 3\""),
        Overlay("no key", " = 3\n", ":1: a value without a key"),
        Overlay("section name", "[C23 BBC A]\n",
                ":1: section \"[C23 BBC A]\" must be a frequency in Hz"),
        Overlay("open section", "[490000000\n", ":1: section \"[490000000\" lacks its ']'")));

// A query and the frequency it must return; the window reaches within_hz to either side and
// includes its ends.
struct FindCase {
    uint64_t rf_hz;
    uint64_t within_hz;
    uint64_t found_hz;  // 0: nothing
};

void PrintTo(const FindCase& find, std::ostream* out) {
    *out << find.rf_hz << " Hz within " << find.within_hz << " Hz";
}

class SkyFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(SkyFind, GivesTheNearestTransmitterInsideTheWindow) {
    // Loaded once per process and shared by the cases. The sky is taken out of the temporary
    // result into its own object, so the pointers Find returns stay valid for the check below.
    static const sim::Sky sky = *sim::Sky::Load(sim::Sky::DefaultRegionPath()).sky;
    const sim::Transmitter* found = sky.Find(GetParam().rf_hz, GetParam().within_hz);
    // A null result is turned into 0, the table's mark for nothing found.
    EXPECT_EQ(found ? found->frequency_hz : 0, GetParam().found_hz);
}

// 490.4 MHz lies 400000 Hz from 490 MHz, so a window of 400000 finds it and 399999 does not. At
// 498 MHz both neighbours are 8 MHz away and the lower wins; 1 Hz higher, 506 MHz is 7999999 Hz
// away and 490 MHz falls outside. With 100 MHz and a 400 MHz window the lower edge would be below
// zero, which unsigned arithmetic must not wrap.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkyFind,
    ::testing::Values(FindCase{490'000'000, 0, 490'000'000},
                      FindCase{490'400'000, 400'000, 490'000'000},
                      FindCase{490'400'000, 399'999, 0},
                      FindCase{489'600'000, 400'000, 490'000'000},
                      FindCase{530'000'000, 167'000, 529'833'000},  // offset channel, tuned on 28
                      FindCase{530'000'000, 166'999, 0},
                      FindCase{498'000'000, 8'000'000, 490'000'000},  // half way: the lower
                      FindCase{498'000'001, 8'000'000, 506'000'000},
                      FindCase{545'833'000, 0, 545'833'000},  // DVB-T2 is on the air too
                      FindCase{100'000'000, 400'000'000, 482'000'000},
                      FindCase{900'000'000, 200'000'000, 754'000'000}, FindCase{0, 0, 0}));

TEST(Sky, AnEmptySkyHasNothingOnTheAir) {
    const sim::Sky sky;
    EXPECT_TRUE(sky.Transmitters().empty());
    // The widest possible window still gives null, although adding it to the frequency would
    // overflow 64 bits.
    EXPECT_EQ(sky.Find(490'000'000, UINT64_MAX), nullptr);
    EXPECT_EQ(sky.Description(), "empty sky: nothing on the air");
    EXPECT_EQ(sky.CrystalOffsetPpm(), 0.0);
    EXPECT_EQ(sky.Seed(), 1u);
}

// libdvbv5 reports on the process's stderr: loads on several threads at once must each get their
// own report, and a good load must not pick up another's.
TEST_F(SkyFiles, LoadsOnSeveralThreadsKeepTheirOwnErrors) {
    std::vector<std::filesystem::path> bad;
    for (int i = 0; i < 3; ++i) {
        bad.push_back(Write("bad" + std::to_string(i),
                            std::string(i + 1, '\n') + "\tFREQUENCY = 602000000\n"));
    }
    // Both vectors get their full size before any thread starts. Each thread writes only its own
    // element, so no lock is needed as long as nothing resizes them.
    std::vector<std::string> errors(bad.size());
    std::vector<std::string> good_errors(bad.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < bad.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run; the
        // rest is shared by reference and outlives them, as they are joined below.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) {
                // Overwritten in each round, so the check sees the last one, whereas the good
                // loads append and a stray report from any of the 20 rounds remains visible.
                errors[i] = sim::Sky::Load(bad[i]).error;
                good_errors[i] += sim::Sky::Load(sim::Sky::DefaultRegionPath()).error;
            }
        });
    }
    // Joining comes before the results are read, and destroying a thread that is still joinable
    // would terminate the program.
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < bad.size(); ++i) {
        EXPECT_EQ(errors[i], bad[i].string() + ":" + std::to_string(i + 2) +
                                 ": key/value without a channel group");
        EXPECT_EQ(good_errors[i], "");
    }
}

}  // namespace
