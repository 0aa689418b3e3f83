// Trains the field-of-view network of each device type on CIRs of the simulated world's tap
// model (see FovTraining.h) and writes the measurement engine's built-in parameters,
// ostrand/Libraries/SensorFusion/MeasurementEngine/BuiltIn/BuiltInNNParams_<device>.cpp, each
// headed by its seeds, sample counts and held-out accuracy.
//
//   ostrand-train-fov ROOT [DEVICE]   write the units under the source tree ROOT (one device only)
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "FovTraining.h"
#include "platform/atomic_file.h"

namespace {

// Works through the rows of kDevices one at a time: draw two sample sets from different seeds,
// train on the first, measure on the second, then replace that device's generated unit. A row
// takes nothing from the rows before it, so naming one device on the command line yields the same
// unit as a run over all of them. A failed write ends the run with status 1 and leaves the units
// already written in place.
struct Device {
    const char *name;
    platform::DeviceType type;
    uint64_t seed;
    uint64_t heldOutSeed;
};
const Device kDevices[] = {
    {"W301", platform::DeviceType::W301, 2101, 3101},
    {"M521", platform::DeviceType::M521, 2102, 3102},
    {"M531", platform::DeviceType::M531, 2103, 3103},
};
constexpr size_t kTrainingSamples = 60000;
// Large enough that chance moves the stated share little: its standard deviation is at most 0.5 /
// sqrt(20000), about 0.0035.
constexpr size_t kHeldOutSamples = 20000;
constexpr const char *kBuiltInFolder = "/ostrand/Libraries/SensorFusion/MeasurementEngine/BuiltIn/";

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: ostrand-train-fov ROOT [W301|M521|M531]\n");
        return 2;
    }
    const std::string root = argv[1];
    // An empty DEVICE argument counts as none given, so every row runs.
    const std::string only = argc == 3 ? argv[2] : "";
    bool any = false;
    for (const Device &d : kDevices) {
        if (!only.empty() && only != d.name) {
            continue;
        }
        any = true;
        const auto start = std::chrono::steady_clock::now();
        const auto training = fov::drawSamples(d.type, d.seed, kTrainingSamples);
        const auto heldOut = fov::drawSamples(d.type, d.heldOutSeed, kHeldOutSamples);
        fov::Options options;
        // Epochs, batch size and learning rate keep their defaults; changing one changes the
        // generated bytes.
        options.seed = d.seed;
        const lumo::NNParams params = fov::train(training, options);
        // Filled by position, so the order must follow UnitInfo. The sizes come from the vectors
        // because drawSamples may return fewer than asked.
        fov::UnitInfo info{d.name,
                           d.seed,
                           d.heldOutSeed,
                           training.size(),
                           heldOut.size(),
                           options.epochs,
                           fov::accuracy(params, heldOut)};
        // Covers drawing, training and the held-out measurement. It is only printed, never put in
        // the unit, whose bytes must not vary between runs.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string path = root + kBuiltInFolder + "BuiltInNNParams_" + d.name + ".cpp";
        std::string error;
        if (!platform::replaceFileAtomically(path, fov::nnParamsUnit(params, info), &error)) {
            std::fprintf(stderr, "ostrand-train-fov: %s: %s\n", path.c_str(), error.c_str());
            return 1;
        }
        std::printf("%s: training accuracy %.4f, held-out accuracy %.4f, %.1f s; wrote %s\n", d.name,
                    fov::accuracy(params, training), info.heldOutAccuracy, seconds, path.c_str());
    }
    // The match is exact, so "w301" selects no row and nothing is written.
    if (!any) {
        std::fprintf(stderr, "ostrand-train-fov: no device %s\n", only.c_str());
        return 2;
    }
    return 0;
}
