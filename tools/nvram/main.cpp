// nvram: prints the boot arguments as a property list, the one question the factory service
// asks of it:
//
//   nvram -x boot-args
//
// They come from the "boot-args" text of the nvram fixture (<root>/etc/ostrand/platform/nvram.json),
// else from the kernel command line (<root>/proc/cmdline).
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/fixture.h"
#include "platform/paths.h"
#include "platform/plist.h"

namespace {

std::optional<std::string> bootArgs() {
    if (const auto fixture = platform::fixture::read("nvram")) {
        const auto *dictionary = fixture->dictionary();
        const platform::Value *value = dictionary ? fixture->find("boot-args") : nullptr;
        if (value && value->string()) {
            return *value->string();
        }
        platform::fixture::logRefused("nvram", "/boot-args", "not a text");
    }
    std::ifstream in(platform::resolvePath("/proc/cmdline"));
    if (!in) {
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string line = text.str();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) {
        line.pop_back();
    }
    return line;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 || std::string(argv[1]) != "-x" || std::string(argv[2]) != "boot-args") {
        std::fprintf(stderr, "usage: nvram -x boot-args\n");
        return 2;
    }
    const auto args = bootArgs();
    if (!args) {
        std::fprintf(stderr, "nvram: no boot arguments: neither the nvram fixture nor /proc/cmdline can be read\n");
        return 1;
    }
    const auto plist =
        platform::plist::encode(platform::Value(platform::Dictionary{{"boot-args", platform::Value(*args)}}));
    if (!plist) {
        std::fprintf(stderr, "nvram: the boot arguments are not text\n");
        return 1;
    }
    std::fwrite(plist->data(), 1, plist->size(), stdout);
    return 0;
}
