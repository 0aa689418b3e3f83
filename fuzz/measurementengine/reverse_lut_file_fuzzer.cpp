// The reverse-table file from arbitrary bytes, installed as the daemon installs it, then looked
// up at PDOA pairs taken from the bytes after it: any double, NaN, infinities and values outside
// the grid included. No lookup may read outside a table. Input: a mode byte (even: a complete
// file, zero-padded when the input ends early; odd: a file cut to the length in the next two
// bytes), the file's bytes, then lookups of a channel byte and two doubles.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "AoaHypothesesCalculator.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace {

// One state root for the run, holding the file each input writes.
void useStateRoot() {
    static const std::string root = [] {
        char path[] = "/tmp/fuzz-reverse-lut-XXXXXX";
        if (mkdtemp(path) == nullptr) {
            std::abort();
        }
        setenv("OSTRAND_ROOT", path, 1);
        std::filesystem::create_directories(platform::resolvePath("/var/db/ostrand"));
        return std::string(path);
    }();
    (void)root;
}

double takeDouble(const uint8_t *&at, const uint8_t *end) {
    double v = 0;
    const size_t n = std::min<size_t>(sizeof(v), static_cast<size_t>(end - at));
    std::memcpy(&v, at, n);
    at += n;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (platform::log::setThreshold(platform::log::Level::Fault), true);
    (void)quiet;
    useStateRoot();
    const uint8_t *at = data;
    const uint8_t *end = data + size;
    size_t fileSize = static_cast<size_t>(lumo::kReverseLUTFileSize);
    if (at < end && (*at++ & 1) != 0) {
        uint16_t cut = 0;
        const size_t n = std::min<size_t>(sizeof(cut), static_cast<size_t>(end - at));
        std::memcpy(&cut, at, n);
        at += n;
        fileSize = cut % fileSize;
    }
    std::string file(fileSize, '\0');
    const size_t given = std::min(fileSize, static_cast<size_t>(end - at));
    std::memcpy(file.data(), at, given);
    at += given;
    std::ofstream(platform::resolvePath(lumo::kReverseLUTFilePath), std::ios::binary | std::ios::trunc) << file;

    lumo::AoaHypothesesCalculator calculator(0);
    const bool loaded = calculator.initWithFile();
    if (loaded != (fileSize == static_cast<size_t>(lumo::kReverseLUTFileSize))) {
        std::abort();
    }
    for (int lookups = 0; at < end && lookups < 64; ++lookups) {
        const auto channel = static_cast<uint8_t>(*at++);
        const double elevation = takeDouble(at, end);
        const double azimuth = takeDouble(at, end);
        const auto hypotheses = calculator.getAoaHypotheses(channel, elevation, azimuth);
        if (hypotheses.size() > 3 || (!loaded && !hypotheses.empty())) {
            std::abort();
        }
        for (const lumo::AoaAnglePair &h : hypotheses) {
            if (!(h.thetaDeg >= 0 && h.thetaDeg <= 180) || !(std::abs(h.phiDeg) <= 180)) {
                std::abort();
            }
        }
    }
    return 0;
}
