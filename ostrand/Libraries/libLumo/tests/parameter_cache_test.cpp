/*
 * Tests the table type that maps angle pairs to values and the process-wide cache that holds the
 * parsed calibration tables and the latest hello. The two slots behave differently: a cached
 * parser blocks later ones until it is deleted, while a new hello replaces the old. Caching a
 * parser logs the cache's state and then calls the registered callback, and readers reach the
 * tables through a function passed to the cache. Because the instance is shared, tests that need
 * it empty run their body through expectInFreshProcess.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AOAtoPDOAMapping.h"
#include "ChipDeviceTypeSource.h"
#include "LumoParameterCache.h"
#include "message_builder.h"
#include "platform/device.h"
#include "platform/log.h"
#include "platform/testing/fresh_process.h"

using platform::log::CaptureSink;
using platform::log::Level;

namespace {

// Fills the table with its own indices, so a looked-up value tells which cell was read. Indices
// must stay below 32768 to survive the cast; the largest table here has 121 x 81 = 9801 entries.
AOAtoPDOAMapping table(int minAz, int maxAz, int minEl, int maxEl) {
    const size_t size = static_cast<size_t>(maxAz - minAz + 1) * static_cast<size_t>(maxEl - minEl + 1);
    std::vector<int16_t> values(size);
    for (size_t i = 0; i < size; ++i) {
        values[i] = static_cast<int16_t>(i);
    }
    return AOAtoPDOAMapping(minAz, maxAz, minEl, maxEl, std::move(values));
}

// Leaves both channel 9 mappings unset, which makes the parser incomplete. The tables have
// different shapes so that their logged dimensions can be told apart.
LumoCalFileParser channel5Only() {
    LumoCalFileParser parser;
    parser.AOAtoPDOAMapping_CV_Ch5 = table(-60, 60, -40, 40);
    parser.AOAtoPDOAMapping_CH_Ch5 = table(-1, 1, 0, 0);
    return parser;
}

LumoCalFileParser allTables() {
    LumoCalFileParser parser = channel5Only();
    parser.AOAtoPDOAMapping_CV_Ch9 = table(0, 0, 0, 0);
    parser.AOAtoPDOAMapping_CH_Ch9 = table(0, 1, 0, 1);
    return parser;
}

TEST(AOAtoPDOAMapping, RowMajorByAzimuth) {
    // Four azimuths by three elevations. The index is (azimuth + 2) * 3 + (elevation - 3), so (1,
    // 5) gives 3 * 3 + 2 = 11.
    const AOAtoPDOAMapping m = table(-2, 1, 3, 5);
    EXPECT_EQ(m.numRows(), 4);
    EXPECT_EQ(m.numCols(), 3);
    EXPECT_EQ(m(-2, 3), 0);
    EXPECT_EQ(m(-2, 5), 2);
    EXPECT_EQ(m(-1, 3), 3);
    EXPECT_EQ(m(1, 5), 11);
    EXPECT_THROW(m(2, 3), std::out_of_range);
    EXPECT_THROW(m(-2, 6), std::out_of_range);
}

TEST(AOAtoPDOAMapping, RefusesTablesThatDoNotMatchTheirBounds) {
    // Six values fit 2 x 3 but not 2 x 2 or 3 x 3, and reversed bounds are refused whatever the
    // count. With the full int32 range on both axes each side is 2^32 long; their product 2^64
    // would be 0 in 64-bit arithmetic, the size of the empty vector passed with it.
    const std::vector<int16_t> six(6);
    EXPECT_NO_THROW(AOAtoPDOAMapping(0, 1, 0, 2, six));
    EXPECT_THROW(AOAtoPDOAMapping(1, 0, 0, 2, six), std::invalid_argument);
    EXPECT_THROW(AOAtoPDOAMapping(0, 1, 2, 0, six), std::invalid_argument);
    EXPECT_THROW(AOAtoPDOAMapping(0, 1, 0, 1, six), std::invalid_argument);
    EXPECT_THROW(AOAtoPDOAMapping(0, 2, 0, 2, six), std::invalid_argument);
    // Bounds whose product overflows must not wrap around to the table size.
    EXPECT_THROW(AOAtoPDOAMapping(INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, std::vector<int16_t>{}),
                 std::invalid_argument);
    // Bounds are inclusive, so equal bounds still describe one cell and need one value.
    EXPECT_THROW(AOAtoPDOAMapping(0, 0, 0, 0, std::vector<int16_t>{}), std::invalid_argument);
}

// Decoders on worker threads may still read the cache while the process exits.
TEST(ParameterCacheDeathTest, OutlivesWhatIsDestroyedAtExit) {
    // The threadsafe style runs the test binary anew for the child process, so the child does not
    // inherit a cache that earlier tests created.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the cache exists, so it runs after whatever exit destroys with it.
            std::atexit([] {
                // Exit handlers run in reverse order of registration. This one replaces the exit
                // status: 0 if the cache still answers, 3 if not. A status of 1 would mean that it
                // did not run at all.
                const auto hello = LumoParameterCache::instance().helloResponse();
                const bool alive = hello && hello->hsiVersion() == 0x0020 &&
                                   lumo::installedChipDeviceTypeSource() == &LumoParameterCache::instance();
                std::_Exit(alive ? 0 : 3);
            });
            lumotest::cacheHello(0x0020);
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ParameterCache, CallbackTellsWhetherAllFourTablesArrived) {
    platform::testing::expectInFreshProcess([] {
        LumoParameterCache &cache = LumoParameterCache::instance();
        std::vector<bool> calls;
        {
            CaptureSink sink;
            cache.registerCalFileParsingDoneCallback([&](bool complete) { calls.push_back(complete); });
            EXPECT_TRUE(sink.contains(Level::Default, "LumoParameterCache: CalFileParsingDone callback function is "
                                                      "registered"));
        }
        EXPECT_TRUE(calls.empty());

        // The callback runs even for an incomplete parser; its argument is false because the
        // channel 9 tables are missing.
        cache.cacheLumoCalFileParser(channel5Only());
        EXPECT_EQ(calls, std::vector<bool>{false});

        CaptureSink sink;
        // The slot is occupied, so this complete parser is dropped and the callback stays silent.
        // The read below confirms that the first parser is still the stored one.
        cache.cacheLumoCalFileParser(allTables());
        EXPECT_TRUE(sink.contains(Level::Default, "LumoParameterCache::cacheLumoCalFileParser: returning because "
                                                  "lumoCalFileParser is already cached"));
        EXPECT_EQ(calls.size(), 1u);
        cache.readLumoCalFileParser([](const LumoCalFileParser *parser) {
            // An ASSERT inside a lambda returns from the lambda alone, which is enough here to
            // keep the next line from using a null parser.
            ASSERT_TRUE(parser);
            EXPECT_FALSE(parser->AOAtoPDOAMapping_CV_Ch9);
        });

        // Deletion empties the slot, and a second deletion on the empty slot is allowed and logged
        // like the first.
        cache.deleteLumoCalFileParser();
        EXPECT_FALSE(cache.hasLumoCalFileParser());
        cache.deleteLumoCalFileParser();
        EXPECT_EQ(sink.count("LumoParameterCache::deleteLumoCalFileParser"), 2u);

        sink.clear();
        // The callback registration survives deletion, so the newly accepted parser triggers it
        // again, this time with true.
        cache.cacheLumoCalFileParser(allTables());
        EXPECT_EQ(calls, (std::vector<bool>{false, true}));
        // The state of both slots is logged before the callback starts, so its announcement comes
        // last. Dimensions are inclusive spans: -60 to 60 by -40 to 40 is 121 x 81.
        const char *const expected[] = {
            "LumoParameterCache::cacheLumoCalFileParser",
            "LumoParameterCache: HelloResponse not cached",
            "LumoParameterCache: LumoCalFileParser cached",
            "LumoParameterCache: mapping AOAtoPDOAMapping_CV_Ch5 cached (121 x 81)",
            "LumoParameterCache: mapping AOAtoPDOAMapping_CH_Ch5 cached (3 x 1)",
            "LumoParameterCache: mapping AOAtoPDOAMapping_CV_Ch9 cached (1 x 1)",
            "LumoParameterCache: mapping AOAtoPDOAMapping_CH_Ch9 cached (2 x 2)",
            "LumoParameterCache::cacheLumoCalFileParser: start executing CalFileParsingDone callback function",
        };
        const auto records = sink.records();
        // Stops on a count mismatch, since the loop below indexes the expected list by the number
        // of records.
        ASSERT_EQ(records.size(), std::size(expected));
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].text, expected[i]);
        }
    });
}

// The calibration task reads the tables while the chip controller may offer a parser and the
// task itself frees it: reads and moves take turns, so nothing is read once freed.
TEST(ParameterCache, TablesAreNeverReadWhileTheSlotChanges) {
    platform::testing::expectInFreshProcess([] {
        LumoParameterCache &cache = LumoParameterCache::instance();
        std::atomic<bool> done{false};
        std::thread writer([&] {
            for (int i = 0; i < 300; ++i) {
                // Each round starts with an empty slot because the previous one ended with a
                // deletion, so the parser is accepted every time.
                cache.cacheLumoCalFileParser(allTables());
                cache.deleteLumoCalFileParser();
            }
            done = true;
        });
        long sum = 0;
        int reads = 0;
        while (!done) {
            cache.readLumoCalFileParser([&](const LumoCalFileParser *parser) {
                // Between a deletion and the next caching the reader gets a null pointer. A parser
                // that is present has the channel 5 tables, so the mapping can be dereferenced.
                if (parser != nullptr) {
                    for (int16_t v : parser->AOAtoPDOAMapping_CV_Ch5->pdoaTable()) {
                        sum += v;
                    }
                    ++reads;
                }
            });
        }
        // Joined before the final check: the writer's last step is a deletion, so the slot must
        // then be empty.
        writer.join();
        EXPECT_GE(sum, 0);
        EXPECT_FALSE(cache.hasLumoCalFileParser());
    });
}

TEST(ParameterCache, StateLogNamesMissingTables) {
    platform::testing::expectInFreshProcess([] {
        LumoParameterCache &cache = LumoParameterCache::instance();
        CaptureSink sink;
        cache.cacheLumoCalFileParser(channel5Only());
        EXPECT_TRUE(sink.contains("LumoParameterCache: mapping AOAtoPDOAMapping_CV_Ch9 not cached"));
        EXPECT_TRUE(sink.contains("LumoParameterCache: mapping AOAtoPDOAMapping_CH_Ch9 not cached"));
    });
}

// Unlike a parser, a hello needs no deletion first: both the version and the hardware of the
// second one take effect.
TEST(ParameterCache, SecondHelloReplacesTheFirst) {
    platform::testing::expectInFreshProcess([] {
        LumoParameterCache &cache = LumoParameterCache::instance();
        EXPECT_FALSE(cache.helloResponse());
        CaptureSink sink;
        lumotest::cacheHello(0x0014, Lumo::HardwareVersion::A0R);
        EXPECT_TRUE(sink.contains(Level::Default, "LumoParameterCache::cacheHelloResponse"));
        EXPECT_TRUE(sink.contains("LumoParameterCache: HelloResponse cached"));
        lumotest::cacheHello(0x0020, Lumo::HardwareVersion::B0);
        ASSERT_TRUE(cache.helloResponse());
        EXPECT_EQ(cache.helloResponse()->hsiVersion(), 0x0020);
        EXPECT_EQ(cache.helloResponse()->hardwareVersion, Lumo::HardwareVersion::B0);
    });
}

TEST(ParameterCache, HelloIsReadWhileItIsReplaced) {
    LumoParameterCache &cache = LumoParameterCache::instance();
    // Cached before the writer starts, so the reader finds a hello from its first iteration
    // whatever the tests before this one did.
    lumotest::cacheHello(0x0014);
    std::thread writer([] {
        for (int i = 0; i < 200; ++i) {
            // Alternates between 0x0014 and 0x0015, so replacements really change the contents
            // while the other thread reads.
            lumotest::cacheHello(static_cast<uint16_t>(0x0014 + i % 2));
        }
    });
    for (int i = 0; i < 200; ++i) {
        // The result is kept in one variable for both checks; two separate calls could return
        // different hellos.
        const auto hello = cache.helloResponse();
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->firmwareVersion.size(), 32u);
    }
    writer.join();
}

TEST(ParameterCache, DeviceTypeFromProductTypeIsTheRangingLibrarysSource) {
    platform::testing::expectInFreshProcess([] {
        // The properties are installed before the cache is asked for the device type, since the
        // answer is derived from ProductType: "M531" gives 2 here.
        platform::setDeviceProperties(std::make_shared<platform::DeviceSettings>(
            platform::Dictionary{{"ProductType", platform::Value(std::string("M531"))}}));
        CaptureSink sink;
        LumoParameterCache &cache = LumoParameterCache::instance();
        EXPECT_EQ(cache.deviceType(), 2);
        EXPECT_TRUE(sink.contains(Level::Default, "LumoParameterCache: device type "));
        // The ranging library's installed source is the cache object itself, so both sides report
        // the same number.
        ASSERT_EQ(lumo::installedChipDeviceTypeSource(), &cache);
        EXPECT_EQ(lumo::installedChipDeviceTypeSource()->chipDeviceType(), 2);
        platform::setDeviceProperties(nullptr);
    });
}

} // namespace
