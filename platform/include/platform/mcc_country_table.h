// The country of a mobile country code, from the mobile provider table that Debian's
// mobile-broadband-provider-info installs: countries with their providers' GSM network ids. A
// code that appears under several countries goes to the one with the most network ids (the
// first in the file on a tie). The file is read at the first query; one that is missing or
// damaged fails every query, logged.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class MccCountryTable {
public:
    static constexpr const char *kSystemPath = "/usr/share/mobile-broadband-provider-info/serviceproviders.xml";
    static constexpr size_t kMaxFileSize = 16u << 20;

    explicit MccCountryTable(std::string path = kSystemPath);

    // The country's code as the table writes it (lower case), empty when the code has no
    // country; nothing when the table cannot be read.
    std::optional<std::string> countryFor(const std::string &mcc);

    // Code to country, or nothing (and `error` says why) for text that is not such a table.
    static std::optional<std::map<std::string, std::string>> parse(std::string_view xml, std::string *error);

private:
    const std::string fPath;
    std::once_flag fOnce;
    std::optional<std::map<std::string, std::string>> fTable;
    std::string fError;
};

} // namespace platform
