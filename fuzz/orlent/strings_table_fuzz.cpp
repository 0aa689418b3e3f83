// A string table from any bytes (the first byte picks 0-4 arguments), then every key's text
// through the placeholder filler. Every string entry of the property list must be found as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bundle.h"
#include "platform/placeholders.h"
#include "platform/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static const std::vector<std::string> kArguments = {"first", "%@", "", "%1$@ and %%"};
    const std::vector<std::string> arguments(kArguments.begin(), kArguments.begin() + data[0] % 5);
    const std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    const auto table = platform::StringTable::decode(bytes);
    if (!table) {
        return 0;
    }
    const auto value = platform::plist::decode(bytes);
    const platform::Dictionary *entries = value ? value->dictionary() : nullptr;
    if (!entries) {
        std::abort();
    }
    for (const auto &[key, entry] : *entries) {
        const std::string *text = table->find(key);
        if (entry.string() ? !text || *text != *entry.string() : text != nullptr) {
            std::abort();
        }
        if (text) {
            (void)platform::fillPlaceholders(*text, arguments);
        }
    }
    return 0;
}
