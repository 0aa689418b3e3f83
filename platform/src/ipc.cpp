/*
 * Decides which kinds of value may pass through a connection and builds the errors that report its
 * failure. An Interface holds lists of class names, keyed by selector, argument index and
 * direction. When allows is asked about a value, it fetches the matching list and checks each node
 * of the value tree against it by the name valueClass returns.
 */
#include "platform/ipc.h"

#include <algorithm>

namespace platform::ipc {

// Codes other than the two tested below get the "invalid" text, while the code itself is passed on
// unchanged.
ErrorValue connectionError(ConnectionError code) {
    const char *text = "The connection is invalid.";
    if (code == kConnectionInterrupted) {
        text = "The connection was interrupted.";
    } else if (code == kNoRemoteInterface) {
        text = "The connection has no remote interface.";
    }
    return ErrorValue{kErrorDomain, code,
                      std::make_shared<const Dictionary>(Dictionary{{kLocalizedDescriptionKey, Value(text)}})};
}

const char *valueClass(const Value &value) {
    switch (value.kind()) {
    // The three share one class name, so a list can't admit integers and refuse booleans.
    case Value::Kind::Bool:
    case Value::Kind::Integer:
    case Value::Kind::Double:
        return classes::kNumber;
    case Value::Kind::String:
        return classes::kString;
    case Value::Kind::Data:
        return classes::kData;
    case Value::Kind::Array:
        return classes::kArray;
    case Value::Kind::Dictionary:
        return classes::kDictionary;
    case Value::Kind::Error:
        return classes::kError;
    case Value::Kind::Date:
        return classes::kDate;
    case Value::Kind::Null:
        break;
    }
    return classes::kNull;
}

std::shared_ptr<Interface> Interface::withProtocol(std::shared_ptr<const Protocol> protocol) {
    return std::make_shared<Interface>(std::move(protocol));
}

Interface::Interface(std::shared_ptr<const Protocol> protocol) : fProtocol(std::move(protocol)) {}

void Interface::setClasses(std::vector<std::string> classes, const std::string &selector, unsigned argumentIndex,
                           bool ofReply) {
    // Replaces an earlier list for the same position; lists are not merged.
    fClasses[{selector, argumentIndex, ofReply}] = std::move(classes);
}

void Interface::setClass(std::string className, const std::string &selector, unsigned argumentIndex, bool ofReply) {
    setClasses({std::move(className)}, selector, argumentIndex, ofReply);
}

// Null means that no list was set. Otherwise the pointer leads into this object's own storage and
// must not outlive it.
const std::vector<std::string> *Interface::classes(const std::string &selector, unsigned argumentIndex,
                                                   bool ofReply) const {
    auto it = fClasses.find({selector, argumentIndex, ofReply});
    return it == fClasses.end() ? nullptr : &it->second;
}

namespace {
// One flat list serves every depth: an array of strings passes only if both the array and the
// string class are listed, and a null inside it needs the null class as well.
bool allowedTree(const std::vector<std::string> &allowed, const Value &value) {
    if (std::find(allowed.begin(), allowed.end(), valueClass(value)) == allowed.end()) {
        return false;
    }
    if (const Array *array = value.array()) {
        return std::all_of(array->begin(), array->end(), [&](const Value &v) { return allowedTree(allowed, v); });
    }
    if (const Dictionary *dictionary = value.dictionary()) {
        // Keys are decoded as strings.
        if (!dictionary->empty() && std::find(allowed.begin(), allowed.end(), classes::kString) == allowed.end()) {
            return false;
        }
        return std::all_of(dictionary->begin(), dictionary->end(),
                           [&](const auto &entry) { return allowedTree(allowed, entry.second); });
    }
    return true;
}
} // namespace

bool Interface::allows(const std::string &selector, unsigned argumentIndex, bool ofReply, const Value &value) const {
    const std::vector<std::string> *allowed = classes(selector, argumentIndex, ofReply);
    // No list accepts any value, whereas an empty list refuses every value.
    return !allowed || allowedTree(*allowed, value);
}

} // namespace platform::ipc
