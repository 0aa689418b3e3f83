/*
 * Sets up a bundle data source and loads complication bundles, which are folders holding a shared
 * library with one C entry point. The loader derives the library's file name from the folder's,
 * opens it, looks up the entry and calls it for the container. Each step needs the one before; a
 * failure is logged, copied to the caller's string if there is one, and returned as an empty
 * optional.
 */
#include <dlfcn.h>
#include <filesystem>

#include "platform/complication/data_source.h"
#include "platform/log.h"

namespace platform::complication {

bool JVQCComplicationBundleDataSource::initWithComplication(std::shared_ptr<const Object> complication, int64_t family,
                                                            std::shared_ptr<const JVQDevice> device) {
    // Checked before any field is written, so a refused call leaves the object as it was. A null
    // complication is accepted.
    if (!device) {
        return false;
    }
    fComplication = std::move(complication);
    fFamily = family;
    fDevice = std::move(device);
    return true;
}

std::optional<JVQLoadedBundle> loadComplicationBundle(const std::string &folder, std::string *error) {
    auto fail = [&](const std::string &why) -> std::optional<JVQLoadedBundle> {
        log::platformChannel().error("complication bundle %s: %s", folder, why);
        if (error) {
            *error = why;
        }
        return std::nullopt;
    };
    std::filesystem::path path(folder);
    // A trailing slash gives an empty file name: "x/Dial.bundle/" becomes "x/Dial.bundle" here.
    if (path.filename().empty()) {
        path = path.parent_path();
    }
    std::string name = path.filename().string();
    // The suffix counts only at the very end. In "Dial.bundle" the dot is at 4 and 4 + 7 is the
    // length 11, leaving "Dial" and so "libDial.so"; "Dial.bundle.old" keeps its whole name.
    if (const auto dot = name.rfind(".bundle"); dot != std::string::npos && dot + 7 == name.size()) {
        name.resize(dot);
    }
    // Reached for an empty folder string and for a folder named just ".bundle".
    if (name.empty()) {
        return fail("no bundle name");
    }
    const std::string library = (path / ("lib" + name + ".so")).string();
    // Loaded for the life of the process: its classes and statics stay in use.
    void *handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror clears its message once read and may return null, so it is called once and the
        // result kept.
        const char *why = ::dlerror();
        return fail(why ? why : "cannot load " + library);
    }
    auto entry =
        reinterpret_cast<JVQComplicationBundleContainerEntry>(::dlsym(handle, "jvq_complication_bundle_container"));
    if (!entry) {
        ::dlclose(handle);
        return fail(library + " has no jvq_complication_bundle_container");
    }
    const JVQCComplicationBundleDataSourceContainer *container = entry();
    if (!container) {
        ::dlclose(handle);
        return fail(library + " gave no container");
    }
    return JVQLoadedBundle{path.string(), container};
}

} // namespace platform::complication
