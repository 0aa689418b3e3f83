// tivrel-report: the report host. Loads the report extension and asks it about each component
// named on the command line, one JSON line each.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/runtime.h"

namespace {

// Returns 2 so that main can pass the result straight on. Status 2 means a bad command line; 1
// means the extension could not be loaded or the temporary directory not made.
int usage(const char *program) {
    std::cerr << "usage: " << program << " [--root DIR] [--extension PATH] [--frameworks DIR] TYPE[:IDENTIFIER]...\n";
    return 2;
}

using ExtensionMain = int (*)(int, char **);

} // namespace

int main(int argc, char **argv) {
    std::string root, extension = TIVREL_DEFAULT_EXTENSION, frameworks = TIVREL_DEFAULT_FRAMEWORKS;
    // Collects what the extension will see as its own argv: the program name first, then the
    // components, with the host's options left out.
    std::vector<char *> arguments{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string *option = arg == "--root"         ? &root
                              : arg == "--extension"  ? &extension
                              : arg == "--frameworks" ? &frameworks
                                                      : nullptr;
        // The next argument is taken as the value whatever it looks like, even if it starts with
        // "--". A repeated option keeps its last value.
        if (option) {
            if (i + 1 >= argc) {
                return usage(argv[0]);
            }
            *option = argv[++i];
        } else if (arg.rfind("--", 0) == 0) {
            return usage(argv[0]);
        } else {
            arguments.push_back(argv[i]);
        }
    }
    // The program name is already in the list, so a size of 1 means no component was named.
    if (arguments.size() < 2) {
        return usage(argv[0]);
    }
    // A mistyped root would otherwise read as a device with nothing on it.
    if (!root.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(root, ec)) {
            std::cerr << argv[0] << ": --root " << root << ": "
                      << (ec                                  ? ec.message()
                          : std::filesystem::exists(root, ec) ? "not a directory"
                                                              : "no such directory")
                      << "\n";
            return 2;
        }
    }
    // Before anything logs: the extension's lines go to standard error, the reports to standard output.
    ::setenv("OSTRAND_LOG_STDERR", "1", 1);
    // Without --root, an OSTRAND_ROOT inherited from the caller stays in force. The variables are
    // set before the library is opened, so code that runs during loading sees them too.
    if (!root.empty()) {
        ::setenv("OSTRAND_ROOT", root.c_str(), 1);
    }
    ::setenv("OSTRAND_FRAMEWORKS", frameworks.c_str(), 1);

    std::string error;
    void *library = platform::runtime::open(extension, platform::runtime::Binding::Immediate, &error);
    if (!library) {
        std::cerr << error << "\n";
        return 1;
    }
    auto entry = reinterpret_cast<ExtensionMain>(platform::runtime::symbol(library, "ventrak_extension_main"));
    if (!entry) {
        std::cerr << extension << ": no ventrak_extension_main\n";
        return 1;
    }

    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so the
    // string holds the real path afterwards.
    std::string directory = std::string(tmp && *tmp ? tmp : "/tmp") + "/tivrel-report-XXXXXX";
    if (::mkdtemp(directory.data()) == nullptr) {
        std::cerr << "cannot make a temporary directory: " << std::strerror(errno) << "\n";
        return 1;
    }
    platform::diagnostics::setTemporaryDirectory(directory);
    // argv must end in a null pointer that argc leaves out: for components A and B the vector
    // holds four entries and the extension gets 3.
    arguments.push_back(nullptr);
    const int rc = entry(static_cast<int>(arguments.size() - 1), arguments.data());
    // The setting is cleared before the directory it names is deleted. A failed deletion lands in
    // ec and does not change the exit status, which is the extension's own.
    platform::diagnostics::setTemporaryDirectory("");
    std::error_code ec;
    std::filesystem::remove_all(directory, ec);
    return rc;
}
