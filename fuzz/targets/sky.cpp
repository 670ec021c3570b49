// The simulator's sky as a user hands it in (vesk --sim-sky FILE --sim-sky-overlay FILE): the
// region file read with libdvbv5, the overlay over it, and the sky they load into.
//
// The input is the region file's text, then a zero byte and the overlay's text. Without the zero
// byte there is no overlay; with nothing before it the region is the default one, so that the
// overlay meets the frequencies of a real region.
//
// Oracles: a load that fails says why; a sky that loads keeps its promises (transmitters by
// strictly rising frequency, each with a bandwidth of its system and a level and C/N in the
// overlay's ranges, found again by its own frequency).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/scratch_dir.h"
#include "sim/sky/sky.h"

namespace {

[[noreturn]] void Finding(const std::string& what) {
    std::fprintf(stderr, "sky: %s\n", what.c_str());
    std::abort();
}

void CheckSky(const sim::Sky& sky) {
    uint64_t previous = 0;
    for (const sim::Transmitter& tx : sky.Transmitters()) {
        if (tx.frequency_hz <= previous) Finding("transmitters not by strictly rising frequency");
        previous = tx.frequency_hz;
        if (tx.bandwidth_hz == 0) Finding("a transmitter without a bandwidth");
        if (tx.level_dbm < -120.0 || tx.level_dbm > 0.0 || tx.cn_db < -10.0 || tx.cn_db > 60.0) {
            Finding("a level or C/N outside the overlay's ranges");
        }
        if (sky.Find(tx.frequency_hz, 0) != &tx) Finding("a transmitter not found at its frequency");
    }
    if (sky.Description().empty()) Finding("a sky without a description");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const vesk::fuzz::ScratchDir scratch("sky");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t zero = input.find('\0');
    const std::string_view region_text = input.substr(0, zero);

    const std::filesystem::path region = region_text.empty() && zero != std::string_view::npos
                                             ? sim::Sky::DefaultRegionPath()
                                             : scratch.Write("region", region_text);
    std::filesystem::path overlay;
    if (zero != std::string_view::npos) {
        overlay = scratch.Write("input.sky-overlay", input.substr(zero + 1));
    }
    const sim::LoadedSky loaded = sim::Sky::Load(region, overlay);
    if (!loaded.sky) {
        if (loaded.error.empty()) Finding("a sky refused without a word");
        return 0;
    }
    CheckSky(*loaded.sky);
    return 0;
}
