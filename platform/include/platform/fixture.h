// Device fixtures: each platform service that the siblings read and Linux does not have (the
// registry's device entries, the multitouch device, displays, Wi-Fi, near field) is described by
// one JSON file, <root>/etc/ostrand/platform/<service>.json, read once, at the service's first
// use. A missing file means the device lacks the service; a bad one is logged and ignored whole.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace platform::fixture {

inline constexpr const char *kFolder = "/etc/ostrand/platform";

// <root>/etc/ostrand/platform/<service>.json
std::string path(std::string_view service);

// The file's value; absent when there is none, or when it does not read (logged).
std::optional<Value> read(std::string_view service);

// Logs that a fixture that read as JSON does not describe its service, and is ignored.
void logRefused(std::string_view service, std::string_view pointer, std::string_view reason);

// Makes every service read its file again at its next use (tests, after changing the files).
void resetAll();

// One service's model, loaded at first use and dropped by resetAll(). Lives for the process.
template <class Model> class Cache {
public:
    using Loader = std::function<std::shared_ptr<const Model>()>;

    explicit Cache(Loader loader);
    Cache(const Cache &) = delete;
    Cache &operator=(const Cache &) = delete;

    // Null when the device lacks the service.
    std::shared_ptr<const Model> get() {
        std::lock_guard<std::mutex> lock(fMutex);
        if (!fLoaded) {
            fModel = fLoader();
            fLoaded = true;
        }
        return fModel;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(fMutex);
        fModel.reset();
        fLoaded = false;
    }

private:
    Loader fLoader;
    std::mutex fMutex;
    bool fLoaded = false;
    std::shared_ptr<const Model> fModel;
};

void addReset(std::function<void()> reset);

template <class Model> Cache<Model>::Cache(Loader loader) : fLoader(std::move(loader)) {
    addReset([this] { reset(); });
}

// Readers of a fixture's fields that record the first refusal with its JSON pointer.
class Reader {
public:
    explicit Reader(std::string_view service) : fService(service) {}

    bool ok() const { return fReason.empty(); }
    // Logs the first refusal, if any; answers ok().
    bool finish() const;

    // The member as the kind asked for; absent (and, when required, a refusal) otherwise.
    const Dictionary *dictionary(const Value &parent, const std::string &key, const std::string &at,
                                 bool required = false);
    const Array *array(const Value &parent, const std::string &key, const std::string &at, bool required = false);
    std::optional<std::string> string(const Value &parent, const std::string &key, const std::string &at,
                                      bool required = false);
    std::optional<int64_t> integer(const Value &parent, const std::string &key, const std::string &at,
                                   bool required = false);
    std::optional<bool> boolean(const Value &parent, const std::string &key, const std::string &at,
                                bool required = false);
    void refuse(std::string pointer, std::string reason);

private:
    const Value *member(const Value &parent, const std::string &key, const std::string &at, bool required,
                        Value::Kind kind, const char *what);

    std::string fService;
    std::string fPointer;
    std::string fReason;
};

// "/a" + "b" -> "/a/b", escaped as a JSON pointer.
std::string pointer(const std::string &at, const std::string &key);

} // namespace platform::fixture
