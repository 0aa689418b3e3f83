/*
 * Compares the reply builders and templates with complete dictionaries, so that an added or
 * missing key fails, and checks where an error value keeps its failure text.
 */
#include "WLMessages.h"

#include <gtest/gtest.h>

using namespace harrowd;
using platform::Dictionary;
using platform::Value;

TEST(Messages, BuildersAndTemplatesHoldExactlyTheirKeys) {
    // An absent error or output becomes an empty text, but absent data leaves its key out: three
    // keys here, four in the next case.
    EXPECT_EQ(createResponse(7, std::nullopt, std::string("out"), std::nullopt),
              (Dictionary{{"Status", 7}, {"Error", ""}, {"Output", "out"}}));
    EXPECT_EQ(createResponse(0, std::string("e"), std::nullopt, Value(Dictionary{})),
              (Dictionary{{"Status", 0}, {"Error", "e"}, {"Output", ""}, {"Data", Value(Dictionary{})}}));
    EXPECT_EQ(createEmptyResponse(), (Dictionary{{"Status", 0}, {"Error", ""}, {"Output", ""}}));
    EXPECT_EQ(defaultFailure(), (Dictionary{{"Status", 4}, {"Error", ""}, {"Output", ""}}));
    EXPECT_EQ(successTemplate(), (Dictionary{{"Status", 0}, {"Error", ""}, {"Output", "Success"}, {"Data", ""}}));
    // The width is checked on its own, apart from the number's value.
    EXPECT_EQ(createResponse(7, std::nullopt, std::nullopt, std::nullopt).at("Status").numberWidth(), 4);
}

TEST(Messages, TheErrorDomainCarriesTheFailureText) {
    const platform::ErrorValue error = makeWLError(kStatusCommandFailed, "the command failed");
    EXPECT_EQ(error.domain, "WLErrorDomain");
    EXPECT_EQ(error.code, 7);
    EXPECT_EQ(error.localizedDescription(), "the command failed");
    EXPECT_TRUE(error.userInfo->count("LocalizedDescription"));
}
