// ostrand-state-root: lays out a state root for the daemon and grants the given executables the
// services' entitlements.
//   ostrand-state-root ROOT [EXECUTABLE...]
#include <cstdio>
#include <string>

#include "state_root.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ostrand-state-root ROOT [EXECUTABLE...]\n");
        return 2;
    }
    StateRootLayout layout;
    for (int i = 2; i < argc; ++i) {
        layout.entitledExecutables.emplace_back(argv[i]);
    }
    std::string error;
    if (!layOutStateRoot(argv[1], layout, &error)) {
        std::fprintf(stderr, "ostrand-state-root: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
