// The mobile provider table from arbitrary text: it parses or is refused, and every entry maps a
// three-digit code to a two-letter country.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/mcc_country_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string error;
    const auto table =
        platform::MccCountryTable::parse(std::string_view(reinterpret_cast<const char *>(data), size), &error);
    if (!table) {
        if (error.empty()) {
            std::abort();
        }
        return 0;
    }
    for (const auto &[mcc, country] : *table) {
        if (mcc.size() != 3 || country.size() != 2 || !std::isdigit(static_cast<unsigned char>(mcc[0])) ||
            !std::isalpha(static_cast<unsigned char>(country[0]))) {
            std::abort();
        }
    }
    return 0;
}
