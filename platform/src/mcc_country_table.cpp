/*
 * Turns an XML list of providers into a map from three-digit mcc to country code, and answers
 * lookups from it. The first lookup reads and parses the file under a once flag; later ones use
 * the stored table or the stored error. Parsing counts how many network ids each country has for
 * an mcc and keeps the country with the most.
 */
#include "platform/mcc_country_table.h"

#include <pugixml.hpp>

#include <cctype>
#include <vector>

#include "platform/log.h"
#include "platform/regular_file.h"

namespace platform {
namespace {

bool isDigits(std::string_view s, size_t n) {
    if (s.size() != n) {
        return false;
    }
    for (char c : s) {
        // The cast matters: isdigit is undefined for a negative char.
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

bool isCountryCode(std::string_view s) {
    return s.size() == 2 && std::isalpha(static_cast<unsigned char>(s[0])) &&
           std::isalpha(static_cast<unsigned char>(s[1]));
}

} // namespace

MccCountryTable::MccCountryTable(std::string path) : fPath(std::move(path)) {}

// Gives nullopt only for XML that fails to parse or lacks the root element; entries with malformed
// codes are skipped, so the table may be empty. error may be null.
std::optional<std::map<std::string, std::string>> MccCountryTable::parse(std::string_view xml, std::string *error) {
    pugi::xml_document doc;
    const pugi::xml_parse_result result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
    if (!result) {
        if (error) {
            *error = std::string("not XML: ") + result.description();
        }
        return std::nullopt;
    }
    const pugi::xml_node root = doc.child("serviceproviders");
    if (!root) {
        if (error) {
            *error = "no serviceproviders element";
        }
        return std::nullopt;
    }
    // Per code, the network ids of each country in the order the countries come.
    std::map<std::string, std::vector<std::pair<std::string, size_t>>> counts;
    for (const pugi::xml_node country : root.children("country")) {
        const std::string code = country.attribute("code").as_string();
        if (!isCountryCode(code)) {
            continue;
        }
        for (const pugi::xml_node provider : country.children("provider")) {
            for (const pugi::xml_node gsm : provider.children("gsm")) {
                for (const pugi::xml_node id : gsm.children("network-id")) {
                    const std::string mcc = id.attribute("mcc").as_string();
                    if (!isDigits(mcc, 3)) {
                        continue;
                    }
                    auto &list = counts[mcc];
                    auto it = list.begin();
                    while (it != list.end() && it->first != code) {
                        ++it;
                    }
                    if (it == list.end()) {
                        list.emplace_back(code, 1);
                    } else {
                        ++it->second;
                    }
                }
            }
        }
    }
    std::map<std::string, std::string> table;
    for (const auto &[mcc, list] : counts) {
        const std::pair<std::string, size_t> *best = nullptr;
        for (const auto &entry : list) {
            // The strict comparison lets the earlier country win a tie: counts 2, 3, 3 choose the
            // second. best is not null after the loop, as each list got an entry when it was
            // created.
            if (!best || entry.second > best->second) {
                best = &entry;
            }
        }
        table.emplace(mcc, best->first);
    }
    return table;
}

// Three outcomes: nullopt when the table could not be loaded, an empty string when it loaded but
// lacks mcc, otherwise the country code.
std::optional<std::string> MccCountryTable::countryFor(const std::string &mcc) {
    // A failed load also uses up the flag, so this object does not try the file again.
    std::call_once(fOnce, [this] {
        const RegularFileRead file = readRegularFile(fPath, kMaxFileSize);
        if (file.status != RegularFileRead::Status::Ok) {
            fError = file.error.empty() ? "cannot be read" : file.error;
            return;
        }
        fTable = parse(file.bytes, &fError);
    });
    if (!fTable) {
        log::platformChannel().error("telephony: no country for %s: the table %s: %s", mcc, fPath, fError);
        return std::nullopt;
    }
    auto it = fTable->find(mcc);
    return it == fTable->end() ? std::string() : it->second;
}

} // namespace platform
