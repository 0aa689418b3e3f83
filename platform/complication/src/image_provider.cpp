/*
 * Makes image providers, looks up their metadata and builds timeline entries. A metadata entry
 * holds either an object or a plain value, and each of the two lookups answers only for its own
 * kind. An entry of the other kind therefore gives null, just as a missing key does.
 */
#include "platform/complication/image_provider.h"
#include "platform/complication/templates.h"

namespace platform::complication {

std::shared_ptr<JVQFullColorImageProvider>
JVQFullColorImageProvider::fullColorImageProviderWithImageViewClass(JVQViewClass viewClass) {
    auto provider = std::shared_ptr<JVQFullColorImageProvider>(new JVQFullColorImageProvider);
    provider->fClass = std::move(viewClass);
    return provider;
}

std::shared_ptr<const Object> JVQFullColorImageProvider::objectForKey(const std::string &key) const {
    if (!fMetadata) {
        return nullptr;
    }
    const auto found = fMetadata->find(key);
    if (found == fMetadata->end()) {
        return nullptr;
    }
    // get_if gives null when the entry holds a Value, so a wrong kind is an ordinary miss and
    // throws nothing.
    const auto *object = std::get_if<std::shared_ptr<const Object>>(&found->second);
    return object ? *object : nullptr;
}

const Value *JVQFullColorImageProvider::valueForKey(const std::string &key) const {
    if (!fMetadata) {
        return nullptr;
    }
    const auto found = fMetadata->find(key);
    // The result points into the metadata and is not a copy, so it must not outlive it. A stored
    // null Value still gives a non-null pointer.
    return found == fMetadata->end() ? nullptr : std::get_if<Value>(&found->second);
}

std::shared_ptr<JVQComplicationTimelineEntry>
JVQComplicationTimelineEntry::entryWithDate(Date date, std::shared_ptr<JVQComplicationTemplate> complicationTemplate) {
    // Uses new because std::make_shared cannot reach the private constructor.
    return std::shared_ptr<JVQComplicationTimelineEntry>(
        new JVQComplicationTimelineEntry(date, std::move(complicationTemplate)));
}

} // namespace platform::complication
