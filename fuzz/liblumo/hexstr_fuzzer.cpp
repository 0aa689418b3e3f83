// Arbitrary text through the hex text decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "InterfaceToLumo/LumoByteUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<uint8_t> bytes;
    if (Lumo::hexstr2bytes(text, bytes) == 0) {
        // A decoded text must round-trip through the dump, which prints lower case.
        const std::string dump = Lumo::bytesToHexString("", bytes.data(), bytes.size(), 0, "");
        if (bytes.size() != size / 2 || dump.size() != (bytes.empty() ? 0 : bytes.size() * 3 + 1)) {
            std::abort();
        }
    }
    return 0;
}
