/*
 * Checks how a table from mobile country codes to countries is built from provider XML and how
 * lookups behave when the file is good, damaged or absent. Parsing is tested directly on a fixture
 * text, then through a table object given a path, and last through the telephony server
 * connection.
 */
#include "platform/mcc_country_table.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/log.h"
#include "platform/telephony.h"
#include "platform/testing/temp_root.h"

namespace {

// The shape of the provider table: countries, their providers, GSM network ids.
constexpr const char *kFixture = R"(<?xml version="1.0"?>
<serviceproviders format="2.0">
<country code="gb"><provider><name>A</name><gsm><network-id mcc="234" mnc="10"/><network-id mcc="234" mnc="15"/></gsm></provider></country>
<country code="je"><provider><name>B</name><gsm><network-id mcc="234" mnc="50"/></gsm></provider></country>
<country code="xa"><provider><name>C</name><gsm><network-id mcc="777" mnc="01"/></gsm></provider></country>
<country code="xb"><provider><name>D</name><gsm><network-id mcc="777" mnc="02"/></gsm></provider>
  <provider><name>E</name><cdma><sid value="1"/></cdma></provider></country>
<country code="us"><provider><name>F</name><gsm><network-id mcc="310" mnc="410"/><network-id mcc="31" mnc="1"/></gsm></provider></country>
<country code="bad1"><provider><name>G</name><gsm><network-id mcc="555" mnc="1"/></gsm></provider></country>
</serviceproviders>)";

// Each network id is a vote for its country. Code 234 has two for gb and one for je, so gb wins;
// 777 has one each for xa and xb, so the earlier xa wins. The two-digit code 31 and the country
// bad1 leave no entry.
TEST(MccCountryTable, MostNetworkIdsWinTiesGoToTheFirst) {
    const auto table = platform::MccCountryTable::parse(kFixture, nullptr);
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, (std::map<std::string, std::string>{{"234", "gb"}, {"310", "us"}, {"777", "xa"}}));
}

TEST(MccCountryTable, MissingOrDamagedFileFailsEachQuery) {
    platform::testing::TempStateRoot root;
    const std::string good = root.path() + "/good.xml", bad = root.path() + "/bad.xml";
    std::ofstream(good) << kFixture;
    std::ofstream(bad) << "<serviceproviders><country code=\"us\">";
    platform::MccCountryTable table(good);
    EXPECT_EQ(table.countryFor("310"), "us");
    // An empty string means the table was read but lacks the code; a table that cannot be read
    // gives nullopt instead.
    EXPECT_EQ(table.countryFor("999"), "");
    for (const std::string &path : {bad, root.path() + "/none.xml"}) {
        // A new sink for each path starts the count at zero, so 2 proves that both failed queries
        // were logged, not just the first.
        platform::log::CaptureSink sink;
        platform::MccCountryTable broken(path);
        EXPECT_EQ(broken.countryFor("310"), std::nullopt);
        EXPECT_EQ(broken.countryFor("310"), std::nullopt);
        EXPECT_EQ(sink.count("telephony: no country for 310: the table " + path), 2u);
    }
    std::string error;
    EXPECT_FALSE(platform::MccCountryTable::parse("<other/>", &error));
    EXPECT_EQ(error, "no serviceproviders element");
}

// The system's table, as the package installs it.
TEST(MccCountryTable, SystemTableKnowsTheDefaultScenariosCode) {
    const auto answer = platform::telephony::systemServerConnection()->copyIsoForMcc("310");
    EXPECT_EQ(answer.domain, 0);
    EXPECT_EQ(answer.iso, "us");
}

} // namespace
