// Bundles: a folder that holds a library or program with its resources beside it.
//
//   <bundle>/bundle.plist                               identifier and versions ("BundleIdentifier", ...)
//   <bundle>/Resources/<localization>/<table>.strings   string tables: XML property-list dictionaries
//   <bundle>/Resources/Images/<name>.png                images
//
// A bundle is found by its folder, or by an address inside a loaded library (the library's
// folder). Tables are read on first use and kept.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace platform {

// One string table: its string entries by key.
class StringTable {
public:
    // The table the bytes hold. A property list that does not decode, or holds no dictionary,
    // gives nothing and `error` says why; entries that are not strings are left out and named
    // in `skipped`.
    static std::optional<StringTable> decode(std::string_view bytes, std::string *error = nullptr,
                                             std::vector<std::string> *skipped = nullptr);
    // The same from a decoded property list.
    static std::optional<StringTable> fromValue(const Value &value, std::string *error = nullptr,
                                                std::vector<std::string> *skipped = nullptr);

    const std::string *find(const std::string &key) const;
    size_t size() const { return fEntries.size(); }

private:
    std::map<std::string, std::string> fEntries;
};

class Bundle {
public:
    static constexpr const char *kInfoFileName = "bundle.plist";
    static constexpr const char *kIdentifierKey = "BundleIdentifier";
    static constexpr const char *kDevelopmentLocalization = "en";
    // The plug-in library's file name inside the folder, and the class its host looks up first.
    static constexpr const char *kExecutableKey = "BundleExecutable";
    static constexpr const char *kPrincipalClassKey = "PrincipalClass";

    // The bundle in the folder; null when it is no folder. Its bundle.plist may be missing (no
    // identifier then).
    static std::shared_ptr<const Bundle> atPath(const std::string &path);
    // The bundle of the loaded library (or program) that holds the address; null when none does.
    static std::shared_ptr<const Bundle> containingAddress(const void *address);
    // The bundle of a library loaded in the process whose identifier is the one given; null when
    // no loaded library's folder holds it.
    static std::shared_ptr<const Bundle> loadedWithIdentifier(std::string_view identifier);

    const std::string &path() const { return fPath; }
    std::string resourcesPath() const { return fPath + "/Resources"; }
    // bundle.plist's dictionary; empty when the file is missing or damaged (logged).
    const Dictionary &infoDictionary() const { return fInfo; }
    // "BundleIdentifier", empty when absent.
    std::string identifier() const;
    // <folder>/<BundleExecutable>; none when the key is absent or is not a plain file name.
    std::optional<std::string> executablePath() const;
    // "PrincipalClass", empty when absent.
    std::string principalClassName() const;

    // The localizations the bundle holds: the folders of Resources/ other than Images.
    std::vector<std::string> localizations() const;
    // For the preferred languages in order: a localization of that exact name, else of its part
    // before "-"; with none of them, "en".
    std::string localizationFor(const std::vector<std::string> &preferredLanguages) const;

    // The text of the key in the table of the localization the languages pick. A key the table
    // lacks gives `value`, or the key itself when `value` is empty; so does a table that is
    // missing or damaged (logged once).
    std::string localizedString(const std::string &key, const std::string &value, const std::string &table,
                                const std::vector<std::string> &preferredLanguages) const;

    // The file of the image, none when the catalogue has no such image. Only names inside the
    // catalogue resolve: an absolute name, or one holding "..", "\" or NUL, gives none.
    std::optional<std::string> imagePath(std::string_view name) const;

    explicit Bundle(std::string path); // use atPath

private:
    std::shared_ptr<const StringTable> table(const std::string &localization, const std::string &name) const;

    std::string fPath;
    Dictionary fInfo;
    mutable std::mutex fMutex;
    // By "<localization>/<table>"; null for a table that is missing or damaged.
    mutable std::map<std::string, std::shared_ptr<const StringTable>> fTables;
};

} // namespace platform
