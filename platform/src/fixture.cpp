/*
 * Finds, reads and checks JSON fixture files, one per service, and keeps a list of reset functions
 * that can be run together. A caller gets a Value from read, pulls typed fields out of it through
 * a Reader, and calls finish at the end to learn whether anything was refused. Reader methods do
 * not stop at a refusal; they return null or an empty optional and the caller goes on.
 */
#include "platform/fixture.h"

#include <vector>

#include "platform/json.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace platform::fixture {
namespace {

// The mutex guards the list, which one thread may extend through addReset while another copies it
// in resetAll.
struct Resets {
    std::mutex mutex;
    std::vector<std::function<void()>> resets;
};

Resets &resets() {
    static Resets *r = new Resets; // services' caches live for the process
    return *r;
}

const char *kindName(Value::Kind kind) {
    switch (kind) {
    case Value::Kind::Dictionary:
        return "an object";
    case Value::Kind::Array:
        return "an array";
    case Value::Kind::String:
        return "a string";
    case Value::Kind::Integer:
        return "an integer";
    case Value::Kind::Bool:
        return "a boolean";
    default:
        return "a value";
    }
}

} // namespace

std::string path(std::string_view service) {
    return resolvePath(std::string(kFolder) + "/" + std::string(service) + ".json");
}

// No value comes back both for a missing and for an invalid file; only the invalid one is logged.
std::optional<Value> read(std::string_view service) {
    json::FileContents contents = json::readFile(path(service));
    switch (contents.status) {
    case json::FileStatus::Ok:
        return std::move(contents.value);
    case json::FileStatus::Missing:
        return std::nullopt;
    case json::FileStatus::Invalid:
        log::platformChannel().error("fixture %s ignored: %s", std::string(service), contents.error.message());
        return std::nullopt;
    }
    return std::nullopt;
}

void logRefused(std::string_view service, std::string_view pointer, std::string_view reason) {
    log::platformChannel().error("fixture %s ignored: %s: %s: %s", std::string(service), path(service),
                                 pointer.empty() ? std::string_view("/") : pointer, reason);
}

void resetAll() {
    std::vector<std::function<void()>> copy;
    {
        std::lock_guard<std::mutex> lock(resets().mutex);
        // The functions run from a copy, after the lock is released, since one that called
        // addReset would otherwise block on the mutex its own thread holds. A function added
        // meanwhile waits for the next resetAll.
        copy = resets().resets;
    }
    for (const auto &reset : copy) {
        reset();
    }
}

void addReset(std::function<void()> reset) {
    std::lock_guard<std::mutex> lock(resets().mutex);
    resets().resets.push_back(std::move(reset));
}

// Adds one level to a path: pointer("/frameBuffers", "main") gives "/frameBuffers/main".
std::string pointer(const std::string &at, const std::string &key) { return at + "/" + json::pointerToken(key); }

bool Reader::finish() const {
    if (!ok()) {
        logRefused(fService, fPointer, fReason);
    }
    return ok();
}

// Only the first refusal is kept, so the log names the earliest problem and not its consequences.
void Reader::refuse(std::string pointer, std::string reason) {
    if (ok()) {
        fPointer = std::move(pointer);
        fReason = std::move(reason);
    }
}

// Null means either absent or refused. An absent optional member is not refused, so callers cannot
// tell from null alone and rely on finish.
const Value *Reader::member(const Value &parent, const std::string &key, const std::string &at, bool required,
                            Value::Kind kind, const char *what) {
    const Value *v = parent.find(key);
    if (!v) {
        if (required) {
            refuse(pointer(at, key), std::string("missing ") + what);
        }
        return nullptr;
    }
    // The kind must match exactly, with no conversion: the string "5" is refused as an integer.
    if (v->kind() != kind) {
        refuse(pointer(at, key), std::string("not ") + kindName(kind));
        return nullptr;
    }
    return v;
}

const Dictionary *Reader::dictionary(const Value &parent, const std::string &key, const std::string &at,
                                     bool required) {
    const Value *v = member(parent, key, at, required, Value::Kind::Dictionary, "object");
    return v ? v->dictionary() : nullptr;
}

const Array *Reader::array(const Value &parent, const std::string &key, const std::string &at, bool required) {
    const Value *v = member(parent, key, at, required, Value::Kind::Array, "array");
    return v ? v->array() : nullptr;
}

std::optional<std::string> Reader::string(const Value &parent, const std::string &key, const std::string &at,
                                          bool required) {
    const Value *v = member(parent, key, at, required, Value::Kind::String, "string");
    // member has checked the kind, so string() can be dereferenced.
    return v ? std::optional<std::string>(*v->string()) : std::nullopt;
}

std::optional<int64_t> Reader::integer(const Value &parent, const std::string &key, const std::string &at,
                                       bool required) {
    const Value *v = member(parent, key, at, required, Value::Kind::Integer, "integer");
    return v ? v->int64Value() : std::nullopt;
}

std::optional<bool> Reader::boolean(const Value &parent, const std::string &key, const std::string &at, bool required) {
    const Value *v = member(parent, key, at, required, Value::Kind::Bool, "boolean");
    return v ? v->boolValue() : std::nullopt;
}

} // namespace platform::fixture
