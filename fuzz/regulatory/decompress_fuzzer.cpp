// Decompression of arbitrary bytes: it succeeds or fails, never writes more than its cap and
// never leaves the destination with other rights than the daemon's own.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fileutil.h"
#include "fuzz_root.h"
#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    useFuzzStateRoot();
    const std::string src = platform::resolvePath("/var/db/ostrand/fuzz.gz");
    const std::string dst = platform::resolvePath("/var/db/ostrand/fuzz.out");
    writeBytes(src, data, size);
    fileutil::decompress(src, dst);
    struct stat st {};
    if (::stat(dst.c_str(), &st) == 0 &&
        (static_cast<size_t>(st.st_size) > fileutil::kMaxDecompressedBytes || (st.st_mode & 0077) != 0)) {
        std::abort();
    }
    return 0;
}
