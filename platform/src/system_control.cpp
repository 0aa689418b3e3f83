/*
 * Reads kernel controls by dotted name from /proc/sys, with a mutex-guarded table of overrides
 * that is consulted first. An overridden name never reaches the file system or the name check.
 */
#include "platform/system_control.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace platform::sysctl {
namespace {

struct Overrides {
    std::mutex mutex;
    std::map<std::string, std::optional<std::string>> values;
};

// Never destroyed: a queue may read a control while the process exits.
Overrides &overrides() {
    static auto *instance = new Overrides();
    return *instance;
}

// Slashes and empty components are refused, so a name cannot lead the path out of /proc/sys.
bool isControlName(const std::string &name) {
    return !name.empty() && name.front() != '.' && name.back() != '.' && name.find("..") == std::string::npos &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
           });
}

} // namespace

std::optional<std::string> readString(const std::string &name) {
    {
        Overrides &o = overrides();
        std::lock_guard<std::mutex> lock(o.mutex);
        if (const auto it = o.values.find(name); it != o.values.end()) {
            // An override holding nullopt makes the control look absent.
            return it->second;
        }
    }
    if (!isControlName(name)) {
        return std::nullopt;
    }
    std::string path = "/proc/sys/" + name;
    // The first 10 characters are the prefix /proc/sys/, so vm.swappiness becomes
    // /proc/sys/vm/swappiness.
    std::replace(path.begin() + 10, path.end(), '.', '/');
    std::ifstream file(path);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        return std::nullopt;
    }
    std::string value = text.str();
    // Drops just one final newline; line breaks inside a multi-line value stay.
    if (!value.empty() && value.back() == '\n') {
        value.pop_back();
    }
    return value;
}

void setOverride(const std::string &name, std::optional<std::string> value) {
    Overrides &o = overrides();
    std::lock_guard<std::mutex> lock(o.mutex);
    // Replaces any earlier override; passing nullopt stores an entry and does not remove one.
    o.values[name] = std::move(value);
}

void clearOverrides() {
    Overrides &o = overrides();
    std::lock_guard<std::mutex> lock(o.mutex);
    o.values.clear();
}

} // namespace platform::sysctl
