// ostrand-prefs: reads, writes and deletes keys of a preference suite, lists a suite, and posts
// system-wide notifications (as a settings program does after changing another's preferences).
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>
#include <vector>

#include "platform/notifications.h"
#include "platform/preferences.h"

namespace {

using platform::Preferences;
using platform::Value;

// Exit statuses: 1 when a well-formed request fails, 2 when the command line itself is wrong.
constexpr int kFailure = 1;
constexpr int kUsage = 2;

int usage() {
    std::fprintf(stderr, "usage: ostrand-prefs read <suite> [<key>]\n"
                         "       ostrand-prefs list <suite>\n"
                         "       ostrand-prefs write <suite> <key> [-bool|-int|-float|-string] <value>\n"
                         "       ostrand-prefs delete <suite> <key>\n"
                         "       ostrand-prefs post <notification>\n");
    return kUsage;
}

// `fmt` goes to fprintf as the format, so text from the user belongs in the arguments and not in
// `fmt`. Returns the exit status, so callers can report and leave in one statement.
template <class... Args> int fail(const char *fmt, Args... args) {
    std::fprintf(stderr, "ostrand-prefs: ");
    std::fprintf(stderr, fmt, args...);
    std::fprintf(stderr, "\n");
    return kFailure;
}

bool isTypeFlag(const std::string &text) {
    return text == "-bool" || text == "-int" || text == "-float" || text == "-string";
}

// Turns the text into a value of the flagged type. The whole text has to fit the type; otherwise
// the result is empty and `error` holds the message to show.
std::optional<Value> parseTyped(const std::string &type, const std::string &text, std::string &error) {
    if (type == "-string") {
        return Value(text);
    }
    if (type == "-bool") {
        // Case is ignored, so "YES" is true, but other words such as "on" are errors and not taken
        // as false.
        for (const char *yes : {"true", "yes", "1"}) {
            if (strcasecmp(text.c_str(), yes) == 0) {
                return Value(true);
            }
        }
        for (const char *no : {"false", "no", "0"}) {
            if (strcasecmp(text.c_str(), no) == 0) {
                return Value(false);
            }
        }
        error = "\"" + text + "\" is not a boolean (true, false, yes, no, 1 or 0)";
        return std::nullopt;
    }
    if (type == "-int") {
        int64_t v = 0;
        const char *begin = text.c_str();
        const char *end = begin + text.size();
        // from_chars skips no blanks and takes no plus sign, so " 5" and "+5" fail. The end check
        // refuses "5x", and 9223372036854775808 fails as out of range.
        auto [ptr, ec] = std::from_chars(begin, end, v);
        if (text.empty() || ec != std::errc() || ptr != end) {
            error = "\"" + text + "\" is not a 64-bit integer";
            return std::nullopt;
        }
        return Value(v);
    }
    if (type == "-float") {
        char *end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so an old value
        // would look like a failure.
        errno = 0;
        double v = std::strtod(text.c_str(), &end);
        // "1e999" is refused here through ERANGE. Unlike -int, leading blanks pass, because strtod
        // skips them.
        if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE) {
            error = "\"" + text + "\" is not a floating-point number";
            return std::nullopt;
        }
        // strtod also reads "inf" and "nan" without an error, so they need a check of their own.
        if (!std::isfinite(v)) {
            error = "\"" + text + "\" is not a finite number";
            return std::nullopt;
        }
        return Value(v);
    }
    error = "unknown value type \"" + type + "\" (use -bool, -int, -float or -string)";
    return std::nullopt;
}

// Strings are printed as they are; other types go through description().
std::string render(const Value &v) { return v.string() ? *v.string() : v.description(); }

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Each command needs at least one operand, so args[0] and args[1] exist from here on.
    if (args.size() < 2) {
        return usage();
    }
    const std::string &command = args[0];
    // Handled before any suite is opened, because its operand is a notification name.
    if (command == "post") {
        if (args.size() != 2) {
            return usage();
        }
        if (!platform::NotificationCenter::isValidSystemWideName(args[1])) {
            return fail("\"%s\" cannot name a notification", args[1].c_str());
        }
        return platform::NotificationCenter::defaultCenter()->postSystemWide(args[1])
                   ? 0
                   : fail("cannot post \"%s\"", args[1].c_str());
    }
    const std::string &suiteName = args[1];
    auto prefs = Preferences::suite(suiteName);
    if (!prefs) {
        return fail("\"%s\" is not a suite name", suiteName.c_str());
    }
    // Reading what is there must not pass off a damaged file as an empty suite, nor writing
    // replace one that could not be read at all.
    const Preferences::FileState state = prefs->fileState();
    // The two flags differ for a corrupt file: read, list and delete refuse it, while write goes
    // ahead. An unreadable file stops all four.
    const bool unreadable = state.status == platform::plist::FileStatus::Unreadable;
    const bool readable = !unreadable && state.status != platform::plist::FileStatus::Corrupt;
    const auto cannotRead = [&] {
        return fail("cannot read suite \"%s\" (%s): %s", suiteName.c_str(), prefs->path().c_str(), state.error.c_str());
    };

    if (command == "read" || command == "list") {
        if (!readable) {
            return cannotRead();
        }
        // A read without a key falls through to the listing below, while a list with an extra
        // argument ends in usage().
        if (command == "read" && args.size() == 3) {
            auto value = prefs->value(args[2]);
            if (!value) {
                return fail("no key \"%s\" in suite \"%s\"", args[2].c_str(), suiteName.c_str());
            }
            std::printf("%s\n", render(*value).c_str());
            return 0;
        }
        if (args.size() != 2) {
            return usage();
        }
        for (const auto &[key, value] : prefs->allValues()) {
            std::printf("%s = %s\n", key.c_str(), render(value).c_str());
        }
        return 0;
    }
    if (command == "write") {
        // A type flag without its value is a slip, not a string to store.
        if (args.size() == 4 && isTypeFlag(args[3])) {
            return usage();
        }
        if (args.size() != 4 && args.size() != 5) {
            return usage();
        }
        std::string error;
        // Without a flag the value is stored as a string, so a bare 5 is the text "5" and not an
        // integer. To store the text "-int" itself, pass -string before it.
        auto value = args.size() == 5 ? parseTyped(args[3], args[4], error) : Value(args[3]);
        if (!value) {
            // The message quotes the user's text, so it is passed as an argument; a percent sign
            // in it would otherwise be read as a format.
            return fail("%s", error.c_str());
        }
        // Checked after parsing, so a bad value is reported first. Only the unreadable state
        // counts here, since a corrupt file may be replaced.
        if (unreadable) {
            return cannotRead();
        }
        Preferences::WriteReport report;
        if (!prefs->setValue(args[2], *value, &report)) {
            return fail("cannot write \"%s\" to suite \"%s\": %s", args[2].c_str(), suiteName.c_str(),
                        report.error.c_str());
        }
        // A damaged file was set aside under this name. The write itself succeeded, so this is a
        // notice on stderr and the exit status stays 0.
        if (!report.keptAside.empty()) {
            std::fprintf(stderr, "ostrand-prefs: suite \"%s\" was damaged (%s); kept it as %s\n", suiteName.c_str(),
                         state.error.c_str(), report.keptAside.c_str());
        }
        return 0;
    }
    if (command == "delete") {
        if (args.size() != 3) {
            return usage();
        }
        if (!readable) {
            return cannotRead();
        }
        // Deleting a missing key is reported as a failure, so a mistyped key does not pass for a
        // deletion.
        if (!prefs->value(args[2])) {
            return fail("no key \"%s\" in suite \"%s\"", args[2].c_str(), suiteName.c_str());
        }
        Preferences::WriteReport report;
        if (!prefs->removeValue(args[2], &report)) {
            return fail("cannot delete \"%s\" from suite \"%s\": %s", args[2].c_str(), suiteName.c_str(),
                        report.error.c_str());
        }
        return 0;
    }
    // Reached by an unknown command, though only after its second argument was accepted as a suite
    // name.
    return usage();
}
