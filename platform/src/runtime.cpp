/*
 * Loads shared libraries, looks up their symbols and keeps a process-wide registry of classes by
 * name. Library calls share one mutex and the registry has another. Both live in heap objects that
 * are built on first use and never destroyed, so they are usable during static initialisation and
 * exit alike.
 */
#include "platform/runtime.h"

#include <cstdlib>
#include <dlfcn.h>
#include <map>
#include <mutex>

#include "platform/log.h"
#include "platform/nearfield.h"
#include "platform/paths.h"
#include "platform/wlan.h"

namespace platform {

// The interfaces' key functions, so that one type identity serves every library.
nearfield::SecureElement::~SecureElement() = default;
wlan::Client::~Client() = default;

namespace runtime {
namespace {

struct Classes {
    std::mutex mutex;
    // The transparent comparator lets lookupClass search with a string_view without building a
    // string.
    std::map<std::string, std::shared_ptr<const Class>, std::less<>> byName;
};

Classes &classes() {
    static auto *c = new Classes; // frameworks register from their static initialisers
    return *c;
}

std::mutex &dlerrorMutex() {
    static auto *m = new std::mutex;
    return *m;
}

} // namespace

void *open(const std::string &path, Binding binding, std::string *error) {
    std::lock_guard<std::mutex> lock(dlerrorMutex()); // dlerror's text is per process
    void *handle = ::dlopen(path.c_str(), (binding == Binding::Lazy ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL);
    if (!handle) {
        const char *text = ::dlerror();
        if (error) {
            *error = text ? text : "cannot load " + path;
        }
        log::platformChannel().info("runtime: cannot load %s: %s", path, text ? text : "");
    }
    return handle;
}

void *symbol(void *library, const char *name) {
    if (!library || !name) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(dlerrorMutex());
    return ::dlsym(library, name);
}

Class::Class(std::string name) : fName(std::move(name)) {}
Class::~Class() = default;

void registerClass(std::shared_ptr<const Class> cls) {
    if (!cls) {
        return;
    }
    std::lock_guard<std::mutex> lock(classes().mutex);
    // The first registration of a name wins: emplace leaves an existing entry alone, so a later
    // class with the same name is ignored.
    classes().byName.emplace(cls->name(), std::move(cls));
}

std::shared_ptr<const Class> lookupClass(std::string_view name) {
    std::lock_guard<std::mutex> lock(classes().mutex);
    auto it = classes().byName.find(name);
    return it == classes().byName.end() ? nullptr : it->second;
}

std::string frameworksFolder() {
    const char *folder = std::getenv("OSTRAND_FRAMEWORKS");
    // A variable that is set but empty counts as unset. With it set to /tmp/fw,
    // frameworkPath("a.so") gives /tmp/fw/a.so.
    if (folder && *folder) {
        return folder;
    }
    return resolvePath("/usr/lib/ostrand/frameworks");
}

std::string frameworkPath(std::string_view fileName) { return frameworksFolder() + "/" + std::string(fileName); }

} // namespace runtime
} // namespace platform
