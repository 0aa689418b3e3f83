// ostrand-grid: writes a global tile, gzipped, into the location asset folder, where the daemon's
// grid download picks it up.
//
//   ostrand-grid [--root DIR | --out FILE] [--min-lat DEG] [--max-lat DEG]
//                [--restrict MINLAT,MINLON,MAXLAT,MAXLON]... [--expiration SECONDS]
//
// Every cell is unrestricted except those whose centre lies in a --restrict box.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "GridTile.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: ostrand-grid [--root DIR | --out FILE] [--min-lat DEG] [--max-lat DEG]\n"
                         "                    [--restrict MINLAT,MINLON,MAXLAT,MAXLON]... [--expiration SECONDS]\n");
    return 2;
}

// Accepts only a whole decimal number within lo..hi: empty text and "12x" fail. `out` is left
// alone on failure.
bool parseInt(const char *text, long lo, long hi, long &out) {
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

bool parseBox(const std::string &text, gridtile::Box &box) {
    double v[4];
    const char *p = text.c_str();
    for (int i = 0; i < 4; ++i) {
        char *end = nullptr;
        v[i] = std::strtod(p, &end);
        // The first three numbers must end at a comma and the fourth at the end of the text, so
        // missing or extra fields are refused.
        if (end == p || (i < 3 && *end != ',') || (i == 3 && *end != '\0')) {
            return false;
        }
        p = end + 1;
    }
    box = {v[0], v[1], v[2], v[3]};
    // Only the latitudes are ordered. "10,350,20,10" is valid, as its longitudes wrap through 0. A
    // NaN latitude fails the comparison and is refused.
    return box.minLat < box.maxLat;
}

} // namespace

int main(int argc, char **argv) {
    gridtile::TileSpec spec;
    // 2,592,000 seconds, kept unless --expiration replaces it.
    spec.expiration = 30 * 24 * 3600;
    std::string root = "/";
    // Read before the arguments, so --root overrides it. An empty variable counts as unset.
    if (const char *env = std::getenv("OSTRAND_ROOT"); env != nullptr && *env != '\0') {
        root = env;
    }
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each option takes a value, so a last argument standing alone is a usage error.
        if (i + 1 >= argc) {
            return usage();
        }
        const char *value = argv[++i];
        long n = 0;
        // Parsing is part of the conditions below, so a bad number such as --min-lat 95 matches no
        // branch and falls through to usage().
        if (arg == "--root") {
            root = value;
        } else if (arg == "--out") {
            out = value;
        } else if (arg == "--min-lat" && parseInt(value, -90, 90, n)) {
            spec.minLat = static_cast<int>(n);
        } else if (arg == "--max-lat" && parseInt(value, -90, 90, n)) {
            spec.maxLat = static_cast<int>(n);
        } else if (arg == "--expiration" && parseInt(value, 0, 0xffffffffL, n)) {
            spec.expiration = static_cast<uint32_t>(n);
        } else if (arg == "--restrict") {
            gridtile::Box box;
            if (!parseBox(value, box)) {
                std::fprintf(stderr, "ostrand-grid: bad box %s\n", value);
                return 2;
            }
            spec.restricted.push_back(box);
        } else {
            return usage();
        }
    }
    // 978307200 is the Unix time of 2001-01-01 UTC, the epoch of the tile's timestamps.
    spec.timestamp = static_cast<uint32_t>(std::time(nullptr) - 978307200);
    const auto tile = gridtile::buildTile(spec);
    // Each edge was checked on its own above; a band such as 40..40, empty though both edges are
    // in range, is caught here.
    if (!tile) {
        std::fprintf(stderr, "ostrand-grid: the band %d..%d cannot be laid out\n", spec.minLat, spec.maxLat);
        return 2;
    }
    // --out wins over any root, whatever the order of the options.
    const std::string path = out.empty() ? gridtile::assetPath(root) : out;
    std::string error;
    // A failed write exits with 1, while bad arguments exit with 2.
    if (!gridtile::writeFile(path, gridtile::gzip(*tile), &error)) {
        std::fprintf(stderr, "ostrand-grid: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: %zu bytes of tile, %zu restricted boxes\n", path.c_str(), tile->size(), spec.restricted.size());
    return 0;
}
