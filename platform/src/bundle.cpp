/*
 * Reads a folder that holds an information dictionary and gives out its identifier, executable
 * path, localized strings and images. A Bundle is found by path, by the library an address lies
 * in, or by identifier among the loaded libraries, and these searches all end in atPath.
 * localizedString picks a localization folder with localizationFor, gets its StringTable from
 * table and looks the key up there. Tables are cached on first request under fMutex, while the
 * list of localizations and the image files are looked up on disk at each call.
 */
#include "platform/bundle.h"

#include <algorithm>
#include <dlfcn.h>
#include <filesystem>
#include <limits.h>
#include <link.h>
#include <stdlib.h>

#include "platform/log.h"
#include "platform/plist.h"

namespace platform {
namespace {

// This folder sits among the localization folders, so localizations() has to leave it out.
const char *const kImagesFolder = "Images";

// A single path component: what a localization or table name must be.
bool isPlainName(std::string_view name) {
    // Such names are joined into paths: a separator or ".." could lead out of the intended folder,
    // and a zero byte would cut the path short in C calls.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

} // namespace

// Both pointers may be null. Bytes that do not parse put the parser's message in error; a parsed
// value that is no dictionary gets its message from fromValue.
std::optional<StringTable> StringTable::decode(std::string_view bytes, std::string *error,
                                               std::vector<std::string> *skipped) {
    std::string why;
    std::optional<Value> value = plist::decode(bytes, &why);
    if (!value) {
        if (error) {
            *error = why;
        }
        return std::nullopt;
    }
    return fromValue(*value, error, skipped);
}

std::optional<StringTable> StringTable::fromValue(const Value &value, std::string *error,
                                                  std::vector<std::string> *skipped) {
    const Dictionary *dict = value.dictionary();
    if (!dict) {
        if (error) {
            *error = std::string("holds a ") + value.className() + ", not a dictionary";
        }
        return std::nullopt;
    }
    StringTable table;
    for (const auto &[key, entry] : *dict) {
        // One bad entry does not spoil the table: {"a": "x", "b": 1} gives a table with "a" alone
        // and reports "b" in skipped.
        if (const std::string *text = entry.string()) {
            table.fEntries.emplace(key, *text);
        } else if (skipped) {
            skipped->push_back(key);
        }
    }
    return table;
}

const std::string *StringTable::find(const std::string &key) const {
    auto it = fEntries.find(key);
    return it == fEntries.end() ? nullptr : &it->second;
}

Bundle::Bundle(std::string path) : fPath(std::move(path)) {
    const std::string infoPath = fPath + "/" + kInfoFileName;
    plist::FileContents contents = plist::readFile(infoPath);
    // Without a dictionary the Bundle still exists with an empty fInfo, so its identifier is empty
    // and it has no executable path. A file that was read but holds another kind of value is
    // logged here.
    if (contents.value && contents.value->dictionary()) {
        fInfo = std::move(*contents.value->dictionary());
    } else if (contents.status == plist::FileStatus::Ok) {
        log::platformChannel().error("bundle: %s holds no dictionary", infoPath);
    }
}

std::shared_ptr<const Bundle> Bundle::atPath(const std::string &path) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_directory(path, ec)) {
        return nullptr;
    }
    // Normalising works on the text alone: "/a/b/../c" becomes "/a/c", and symbolic links are not
    // resolved.
    return std::make_shared<Bundle>(std::filesystem::path(path).lexically_normal().string());
}

std::shared_ptr<const Bundle> Bundle::containingAddress(const void *address) {
    Dl_info info{};
    if (!address || ::dladdr(address, &info) == 0 || !info.dli_fname || !*info.dli_fname) {
        return nullptr;
    }
    char resolved[PATH_MAX];
    // dladdr gives the name the library was loaded by, which can be relative or a symbolic link.
    // Resolving it first makes the parent folder the one where the file really lies.
    if (!::realpath(info.dli_fname, resolved)) {
        return nullptr;
    }
    return atPath(std::filesystem::path(resolved).parent_path().string());
}

std::shared_ptr<const Bundle> Bundle::loadedWithIdentifier(std::string_view identifier) {
    // identifier() answers an empty string for a bundle that has none, so an empty request would
    // match the first of those.
    if (identifier.empty()) {
        return nullptr;
    }
    std::vector<std::string> folders;
    ::dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) {
            // The main program can be listed with an empty name, which gives no folder to search.
            if (info->dlpi_name && *info->dlpi_name) {
                static_cast<std::vector<std::string> *>(data)->push_back(
                    std::filesystem::path(info->dlpi_name).parent_path().string());
            }
            return 0;
        },
        &folders);
    // Libraries often share a folder. Sorting puts equal folders side by side, as unique needs,
    // and settles which one wins if two carry the same identifier: the first in order.
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string &folder : folders) {
        std::error_code ec;
        // Spares building a Bundle for library folders that have no information file.
        if (!std::filesystem::is_regular_file(folder + "/" + kInfoFileName, ec)) {
            continue;
        }
        if (auto bundle = atPath(folder); bundle && bundle->identifier() == identifier) {
            return bundle;
        }
    }
    return nullptr;
}

std::string Bundle::identifier() const {
    auto it = fInfo.find(kIdentifierKey);
    return it != fInfo.end() && it->second.string() ? *it->second.string() : std::string();
}

std::optional<std::string> Bundle::executablePath() const {
    auto it = fInfo.find(kExecutableKey);
    const std::string *name = it != fInfo.end() ? it->second.string() : nullptr;
    // The name is read from the dictionary and has to stay inside the bundle folder. Whether the
    // file exists is not checked.
    if (!name || !isPlainName(*name)) {
        return std::nullopt;
    }
    return fPath + "/" + *name;
}

std::string Bundle::principalClassName() const {
    auto it = fInfo.find(kPrincipalClassKey);
    return it != fInfo.end() && it->second.string() ? *it->second.string() : std::string();
}

std::vector<std::string> Bundle::localizations() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code form, a missing or unreadable resources folder ends the loop instead of
    // throwing.
    for (std::filesystem::directory_iterator it(resourcesPath(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != kImagesFolder && isPlainName(name) && it->is_directory(ec)) {
            out.push_back(name);
        }
    }
    // Directories are listed in no particular order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

std::string Bundle::localizationFor(const std::vector<std::string> &preferredLanguages) const {
    const std::vector<std::string> available = localizations();
    const auto has = [&](const std::string &name) {
        return std::find(available.begin(), available.end(), name) != available.end();
    };
    // Each language is tried in full and then up to its first dash before the next one gets a
    // turn. With "fr" and "en" available, {"de-AT", "en-GB", "fr"} tries "de-AT", "de", "en-GB"
    // and settles on "en". "zh-Hant-TW" falls back to "zh" directly, without trying "zh-Hant".
    for (const std::string &language : preferredLanguages) {
        if (has(language)) {
            return language;
        }
        const size_t dash = language.find('-');
        if (dash != std::string::npos && has(language.substr(0, dash))) {
            return language.substr(0, dash);
        }
    }
    // Returned even if the bundle has no such folder; table() then finds nothing and
    // localizedString uses its fallback.
    return kDevelopmentLocalization;
}

std::shared_ptr<const StringTable> Bundle::table(const std::string &localization, const std::string &name) const {
    if (!isPlainName(localization) || !isPlainName(name)) {
        return nullptr;
    }
    // Neither part can contain a '/', so two different pairs cannot share a key. The key doubles
    // as the relative path of the file.
    const std::string key = localization + "/" + name;
    // Held while the file is read as well, so threads asking for the same table at once load it a
    // single time.
    std::lock_guard<std::mutex> lock(fMutex);
    if (auto it = fTables.find(key); it != fTables.end()) {
        return it->second;
    }
    const std::string path = resourcesPath() + "/" + key + ".strings";
    std::shared_ptr<const StringTable> loaded;
    plist::FileContents contents = plist::readFile(path);
    if (contents.status == plist::FileStatus::Ok) {
        std::string error;
        std::vector<std::string> skipped;
        std::optional<StringTable> decoded = StringTable::fromValue(*contents.value, &error, &skipped);
        if (decoded) {
            loaded = std::make_shared<StringTable>(std::move(*decoded));
            for (const std::string &entry : skipped) {
                log::platformChannel().error("bundle: %s: entry \"%s\" is not a string", path, entry);
            }
        } else {
            log::platformChannel().error("bundle: %s is no string table: %s", path, error);
        }
    } else if (contents.status != plist::FileStatus::Missing) {
        log::platformChannel().error("bundle: %s is no string table: %s", path, contents.error);
    }
    // Failures are cached as null too. A broken table is therefore logged once, and a file added
    // later is not picked up by this Bundle.
    fTables.emplace(key, loaded);
    return loaded;
}

std::string Bundle::localizedString(const std::string &key, const std::string &value, const std::string &table,
                                    const std::vector<std::string> &preferredLanguages) const {
    // The parameter table hides the method of that name, hence this->.
    if (auto strings = this->table(localizationFor(preferredLanguages), table)) {
        if (const std::string *text = strings->find(key)) {
            return *text;
        }
    }
    return value.empty() ? key : value;
}

std::optional<std::string> Bundle::imagePath(std::string_view name) const {
    // Looser than isPlainName: a '/' inside is allowed, so "icons/play" means icons/play.png in
    // the images folder. ".." is refused wherever it stands, even in "a..b".
    if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string path = resourcesPath() + "/" + kImagesFolder + "/" + std::string(name) + ".png";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    return path;
}

} // namespace platform
