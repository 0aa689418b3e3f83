// The solution provider's three ways to its reverse tables, with the production factory, the
// simulated chip's calibration read through the booter, and the reverse-table file under a
// temporary state root; each path is read from the provider's and the calculator's log lines.
// Every test runs in a fresh process: the parameter cache and the built-in tables are once per
// process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "BuiltInTables.h"
#include "LumoCalFile.h"
#include "ReverseLUTFile.h"
#include "SolutionProviderFakes.h"
#include "libLumoIO/LumoControllerInterface.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/preferences.h"
#include "platform/testing/fresh_process.h"
#include "platform/testing/temp_root.h"
#include "sim/chip.h"

namespace {

using lumo::LumoSolution;
using platform::log::CaptureSink;
using platform::log::Level;
constexpr auto kConstruction = std::chrono::seconds(60);

// A W301 device: the simulated chip behind the booter under the state root, and the provider.
class Startup {
public:
    Startup() {
        const std::string booter = platform::resolvePath(Lumo::LumoControllerInterface::kBooterLibraryPath);
        std::filesystem::create_directories(std::filesystem::path(booter).parent_path());
        if (!std::filesystem::is_symlink(booter)) {
            std::filesystem::create_symlink(SIM_BOOTER_PATH, booter);
        }
        chip = sim::Chip::create();
        controller.setCrashCallback([](Lumo::_lumoCrashlogDescriptor *) {});
        controller.setFwStateChangeCallback([](Lumo::FirmwareState) {});
        controller.setErrorReportCallback([](Lumo::LumoControllerError, const void *, size_t) {});
        EXPECT_TRUE(controller.connect(queue));
    }
    ~Startup() {
        provider.reset();
        queue->sync([this] { controller.disconnect(); });
    }
    void startProvider() {
        provider =
            std::make_unique<lumo::LumoSolutionProvider>([](const LumoSolution &) {}, database, nullptr, factory);
    }
    // What the chip controller does once the chip is up: file 1, parsed, into the cache.
    void readCalibration() {
        auto parser = Lumo::parseLumoCalFile(controller.getCalibration(Lumo::kLumoCalFileBooterFile).get());
        ASSERT_TRUE(parser);
        LumoParameterCache::instance().cacheLumoCalFileParser(std::move(*parser));
    }
    static std::string file() {
        std::ifstream in(platform::resolvePath(lumo::kReverseLUTFilePath), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("LumoQueue");
    Lumo::LumoControllerInterface controller{[](std::vector<uint8_t> &, bool) {}};
    std::shared_ptr<sim::Chip> chip;
    std::shared_ptr<lumo::testing::ProductionFactoryWithFakeFusion> factory =
        std::make_shared<lumo::testing::ProductionFactoryWithFakeFusion>();
    std::shared_ptr<lumo::ServiceRequestsDatabase> database = std::make_shared<lumo::ServiceRequestsDatabase>();
    std::unique_ptr<lumo::LumoSolutionProvider> provider;
};

void expectInOrder(const CaptureSink &sink, std::initializer_list<const char *> lines) {
    const auto records = sink.records();
    auto at = records.begin();
    for (const char *line : lines) {
        at = std::find_if(at, records.end(), [&](const auto &r) { return r.text.find(line) != std::string::npos; });
        EXPECT_NE(at, records.end()) << "no \"" << line << "\" after the lines before it";
        if (at == records.end()) {
            return;
        }
    }
}

// The forward tables are turned into the file, which is read back: the same tables as the
// built-in ones, which were made from the same calibration. The next start reads the file.
TEST(ReverseLUTStartup, ForwardTablesBecomeTheFileThenTheFileIsRead) {
    platform::testing::expectInFreshProcess([] {
        platform::testing::TempStateRoot root;
        {
            Startup device;
            CaptureSink sink;
            device.startProvider();
            device.readCalibration();
            ASSERT_TRUE(sink.waitFor("DispatchQueueCal: initialized", kConstruction));
            expectInOrder(
                sink, {"LumoSolutionProvider: initializing reverse LUTs from forward LUT", "fwd_lut_available: true",
                       "LumoSolutionProvider: Initializing reverse LUTs by calculating forward LUT file",
                       "parser.has_value() == true", "calculating reverse LUTs started",
                       "calculating reverse LUTs of Ch5 done", "calculating reverse LUTs of Ch9 done",
                       "DispatchQueueCal: calculated reverse LUT", "LumoParameterCache::deleteLumoCalFileParser",
                       "readReverseLUTsFromFile starts", "initWithFile is done",
                       "LumoSolutionProvider: Initializing reverse LUTs: DispatchQueueCal: initialized"});
            EXPECT_FALSE(LumoParameterCache::instance().hasLumoCalFileParser());
            std::string builtIn;
            lumo::appendReverseLUTBytes(*lumo::builtin::takeReverseLUT(0, 0), builtIn);
            lumo::appendReverseLUTBytes(*lumo::builtin::takeReverseLUT(0, 1), builtIn);
            EXPECT_EQ(Startup::file(), builtIn);
        }
        Startup restart;
        CaptureSink sink;
        restart.startProvider();
        expectInOrder(sink, {"LumoSolutionProvider: initializing reverse LUTs from file /var/db/ostrand/reverseLUT.bin",
                             "readReverseLUTsFromFile starts", "initWithFile is done",
                             "LumoSolutionProvider: initialized reverse LUTs from file /var/db/ostrand/reverseLUT.bin",
                             "LumoSolutionProvider: Initializing reverse LUTs by loading data from file is done"});
        EXPECT_FALSE(sink.contains("from forward LUT"));
    });
}

// A file cut short by an earlier run is computed again from the forward tables.
TEST(ReverseLUTStartup, AnIncompleteFileIsComputedAgain) {
    platform::testing::expectInFreshProcess([] {
        platform::testing::TempStateRoot root;
        const std::string path = platform::resolvePath(lumo::kReverseLUTFilePath);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << std::string(16428, '\0');
        Startup device;
        CaptureSink sink;
        device.startProvider();
        device.readCalibration();
        ASSERT_TRUE(sink.waitFor("DispatchQueueCal: initialized", kConstruction));
        expectInOrder(sink, {"LumoSolutionProvider: initializing reverse LUTs from forward LUT",
                             "Reverse LUTs generation is incomplete, re-generate reverse LUTs using forward LUT file",
                             "calculating reverse LUTs of Ch9 done", "DispatchQueueCal: initialized"});
        EXPECT_EQ(Startup::file().size(), 32856u);
    });
}

// A calibration without tables leaves the built-in ones.
TEST(ReverseLUTStartup, CalibrationWithoutTablesGivesTheBuiltInTables) {
    platform::testing::expectInFreshProcess([] {
        platform::testing::TempStateRoot root;
        Startup device;
        std::vector<uint8_t> noTables(Lumo::kLumoCalFileMagic.begin(), Lumo::kLumoCalFileMagic.end());
        noTables.resize(Lumo::kLumoCalFileHeaderSize + 4, 0);
        noTables[4] = 1; // format version
        device.chip->setCalibrationFile(1, noTables);
        CaptureSink sink;
        device.startProvider();
        device.readCalibration();
        expectInOrder(sink, {"LumoSolutionProvider: initializing reverse LUTs from forward LUT",
                             "parseLumoCalFile: 45 bytes, 0 of 4 AoA-to-PDOA tables", "fwd_lut_available: false",
                             "LumoSolutionProvider: forward LUT is not there, use golden reverse LUTs instead",
                             "MeasurementEngine::reverse LUT of W301 are initialized"});
        EXPECT_FALSE(std::filesystem::exists(platform::resolvePath(lumo::kReverseLUTFilePath)));
        EXPECT_TRUE(lumo::builtin::takeReverseLUT(0, 0) == nullptr); // the calculator took them
    });
}

} // namespace
