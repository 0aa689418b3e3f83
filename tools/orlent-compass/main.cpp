// orlent-compass: prints every text the compass formats for one reading in a locale, or follows
// the application manager's readings on the simulated device.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "SkarnCompassComplicationUtilities.h"
#include "SkarnCompassFormatting.h"
#include "VYManager.h"
#include "platform/dispatch.h"
#include "platform/format.h"
#include "platform/locale.h"
#include "platform/yarrow.h"
#include "sim/device.h"
#include "sim/scenario.h"
#include "sim/yarrow_source.h"

namespace {

// The exit status is 0 when a command has run, 1 when the simulated device cannot be started and 2
// when the command line cannot be used.
constexpr int kFailure = 1;
constexpr int kUsage = 2;

// Returns the usage status itself, so that a caller can print the help and leave with one return
// statement.
int usage() {
    std::fprintf(stderr, "usage: orlent-compass format [--locale ID] heading <degrees> <accuracy>\n"
                         "       orlent-compass format [--locale ID] bearing <degrees>\n"
                         "       orlent-compass format [--locale ID] incline <gx> <gy> <gz>\n"
                         "       orlent-compass format [--locale ID] altitude <metres> <accuracy> <type 0-3>\n"
                         "       orlent-compass format [--locale ID] location <latitude> <longitude> <accuracy>\n"
                         "       orlent-compass watch [--scenario PATH] [--seconds N]\n");
    return kUsage;
}

// Accepts the text only when strtod consumes all of it: for "12abc" it stops after two characters
// of five, so the result is none. "inf" and "nan" do parse, so a caller that needs a finite or
// bounded value has to test for that.
std::optional<double> number(const std::string &text) {
    // For an empty text strtod leaves the end pointer at the start, which is also the text's end,
    // so the test below would let it through as 0.
    if (text.empty()) {
        return std::nullopt;
    }
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The arguments as numbers; none when there are not exactly `count` or one is no number.
std::optional<std::vector<double>> numbers(const std::vector<std::string> &args, size_t from, size_t count) {
    // `from` counts the leading words that are no numbers, here the kind: "heading 90 5" has size
    // 3, which is 1 + 2. Surplus arguments are refused as well as missing ones. A wrong count is
    // not reported here, since the callers answer none with the usage text.
    if (args.size() != from + count) {
        return std::nullopt;
    }
    std::vector<double> out;
    for (size_t i = from; i < args.size(); ++i) {
        auto v = number(args[i]);
        if (!v) {
            std::fprintf(stderr, "orlent-compass: \"%s\" is not a number\n", args[i].c_str());
            return std::nullopt;
        }
        out.push_back(*v);
    }
    return out;
}

void line(const char *name, const std::string &text) { std::printf("%s: %s\n", name, text.c_str()); }

// Fills a reading by hand from the arguments and prints one labelled line for each formatter that
// takes that kind of reading. The arguments come by value because the locale option is cut off the
// front, which leaves the kind at index 0 and its numbers from index 1.
int format(std::vector<std::string> args) {
    // The option is recognised only in first place and with a value after it. A lone "--locale"
    // stays in the list, is taken for the kind and ends in the usage text.
    if (args.size() >= 2 && args[0] == "--locale") {
        platform::locale::setCurrentLocale(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        return usage();
    }
    const std::string kind = args[0];
    // Printed before the kind and its numbers are checked, so a refused command line can still
    // leave this one line on standard output.
    line("locale", platform::locale::currentLocale());
    if (kind == "heading") {
        auto v = numbers(args, 1, 2);
        if (!v) {
            return usage();
        }
        VYHeading h;
        h.setHasReading(true);
        h.setHeading((*v)[0]);
        h.setAccuracy((*v)[1]);
        line("SkarnCompassFormattedHeading", SkarnCompassFormattedHeading(&h, false, nullptr));
        line("SkarnCompassFormattedHeading marked", SkarnCompassFormattedHeading(&h, true, nullptr));
        line("SkarnCompassFormattedHeadingDirection", SkarnCompassFormattedHeadingDirection(&h));
        line("SkarnCompassFormattedHeadingAndDirection", SkarnCompassFormattedHeadingAndDirection(&h, true, nullptr));
        line("SkarnCompassFormattedFullHeadingAndDirection",
             SkarnCompassFormattedFullHeadingAndDirection(&h, true, nullptr, true));
        line("SkarnCompassFormattedDirection full", SkarnCompassFormattedDirection(true, (*v)[0]));
        line("SkarnCompassComplicationHeadingDirectionBearingTextProvider",
             SkarnCompassComplicationHeadingDirectionBearingTextProvider(&h, nullptr)->text());
    } else if (kind == "bearing") {
        auto v = numbers(args, 1, 1);
        if (!v) {
            return usage();
        }
        const auto b = VYBearing::initWithBearing((*v)[0]);
        line("SkarnCompassFormattedBearing", SkarnCompassFormattedBearing(b.get(), nullptr));
        line("SkarnCompassFormattedBearingDirection", SkarnCompassFormattedBearingDirection(b.get()));
        line("SkarnCompassFormattedBearingAndDirection", SkarnCompassFormattedBearingAndDirection(b.get(), nullptr));
    } else if (kind == "incline") {
        auto v = numbers(args, 1, 3);
        if (!v) {
            return usage();
        }
        VYIncline i;
        i.setHasReading(true);
        i.setGravity({(*v)[0], (*v)[1], (*v)[2]});
        line("SkarnCompassFormattedIncline", SkarnCompassFormattedIncline(&i, nullptr));
    } else if (kind == "altitude") {
        auto v = numbers(args, 1, 3);
        if (!v) {
            return usage();
        }
        // The condition is written as a negated whole so that NaN, which fails every comparison,
        // is refused too. 2.5 is in range but differs from its truncation, 2, and is refused; what
        // passes is a whole number from 0 to 3, so the conversion below loses nothing. args[3] is
        // the type, as args[0] is the kind.
        if (!((*v)[2] >= 0 && (*v)[2] <= 3 && std::trunc((*v)[2]) == (*v)[2])) {
            std::fprintf(stderr, "orlent-compass: the altitude type is 0, 1, 2 or 3, not \"%s\"\n", args[3].c_str());
            return kUsage;
        }
        VYAltitude a;
        a.setAltitude((*v)[0]);
        a.setAccuracy((*v)[1]);
        a.setType(static_cast<long long>(platform::detail::truncatedInt64((*v)[2])));
        line("SkarnCompassFormattedAltitude", SkarnCompassFormattedAltitude(&a, nullptr));
        line("SkarnCompassFormattedAltitudeUnits", SkarnCompassFormattedAltitudeUnits());
        line("SkarnCompassFormattedAltitudeAndUnits", SkarnCompassFormattedAltitudeAndUnits(&a, nullptr));
        line("SkarnCompassFormattedAltitudeAccuracy", SkarnCompassFormattedAltitudeAccuracy(&a, nullptr));
    } else if (kind == "location") {
        auto v = numbers(args, 1, 3);
        if (!v) {
            return usage();
        }
        VYLocation l;
        l.setCoordinate({(*v)[0], (*v)[1]});
        l.setAccuracy((*v)[2]);
        // Gives four lines: latitude and longitude with seconds, then both without. The label
        // carries the component's key and the seconds mark, which tells the lines apart.
        for (bool seconds : {true, false}) {
            for (const char *component :
                 {SkarnCompassLocationComponentLatitudeKey, SkarnCompassLocationComponentLongitudeKey}) {
                const std::string name = std::string("SkarnCompassFormattedLocationAndDirectionForComponent ") +
                                         component + (seconds ? " seconds" : "");
                line(name.c_str(), SkarnCompassFormattedLocationAndDirectionForComponent(&l, seconds, component));
            }
        }
    } else {
        return usage();
    }
    // These two take no reading, so they close the output of every kind that was accepted.
    line("SkarnCompassFormattedUncalibrated", SkarnCompassFormattedUncalibrated());
    line("SkarnCompassComplicationLayoutIsRTL", SkarnCompassComplicationLayoutIsRTL() ? "true" : "false");
    return 0;
}

// A state root of its own when none is set, so that the simulated device lays out nothing
// outside it.
struct WatchRoot {
    // Empty unless this object created the directory. The destructor deletes only what is named
    // here, so a root supplied through the environment is left alone.
    std::string made;
    WatchRoot() {
        // A variable that is set but empty counts as not set.
        const char *root = std::getenv("OSTRAND_ROOT");
        if (root && *root) {
            return;
        }
        char pattern[] = "/tmp/orlent-compass.XXXXXX";
        // mkdtemp writes the final name over the X's in place, so `pattern` must be a writable
        // array and holds the real path afterwards.
        if (::mkdtemp(pattern)) {
            made = pattern;
            ::setenv("OSTRAND_ROOT", pattern, 1);
        }
    }
    ~WatchRoot() {
        if (!made.empty()) {
            // The overload with an error code reports failure without throwing a filesystem error,
            // which must not escape a destructor.
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        }
    }
};

// Runs the main loop until a signal or the time limit queues `finish`. The order of the set-up
// matters: signals are blocked first, then the state root is chosen, the device started and its
// readings installed as the service, and only then is the manager asked for updates.
int watch(const std::vector<std::string> &args) {
    std::optional<std::string> scenario;
    // Zero stands for no time limit, in which case only SIGINT or SIGTERM ends the run. The option
    // itself refuses 0.
    double seconds = 0;
    // Options come in pairs of name and value, so a name at the end without a value is a usage
    // error. When an option is repeated, the last one counts.
    for (size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) {
            return usage();
        }
        if (args[i] == "--scenario") {
            scenario = args[i + 1];
        } else if (args[i] == "--seconds") {
            auto v = number(args[i + 1]);
            // `!(*v > 0)` also catches NaN, which `*v <= 0` would miss, and the upper bound
            // catches infinity. The longest run, 86400 seconds, is 8.64e13 nanoseconds and fits 64
            // bits easily.
            if (!v || !(*v > 0) || *v > 86400) {
                std::fprintf(stderr, "orlent-compass: --seconds takes a number in (0, 86400]\n");
                return kUsage;
            }
            seconds = *v;
        } else {
            return usage();
        }
    }

    // Interrupts are taken by a thread of their own, which ends the main loop.
    sigset_t signals;
    // The block has to come before any thread is started here, because a new thread inherits its
    // creator's mask. In a thread with the signals unblocked, their default action would end the
    // process at once, without `finish` or the removal of the temporary root.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Declared before `device` so that it is destroyed after it, on the failure return as well:
    // the directory goes only once this function has let go of the device. It must also precede
    // the start, since it may set the root in the environment.
    WatchRoot root;
    std::shared_ptr<sim::Device> device;
    try {
        sim::Device::Options options;
        options.scenarioPath = scenario;
        device = sim::Device::start(std::move(options));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "orlent-compass: %s\n", e.what());
        return kFailure;
    }
    platform::yarrow::setService(sim::SimulatedYarrow::create(device->world()));

    auto main = platform::DispatchQueue::main();
    // On the main queue: the sensors stop with the shared manager paused, which lives on.
    static constexpr auto finish = [] {
        VYManager::sharedAppManager()->setPaused(true);
        platform::stopMainLoop();
    };
    // An ordinary thread waiting in sigwait may use the queue, which a signal handler could not do
    // safely. It copies the signal set because it is detached and can still be waiting when the
    // time limit ends `watch` and its locals are gone.
    std::thread([signals] {
        int signal = 0;
        sigwait(&signals, &signal);
        platform::DispatchQueue::main()->async(finish);
    }).detach();
    if (seconds > 0) {
        // Going through a duration in double keeps fractions of a second: 0.5 becomes 500000000
        // nanoseconds.
        main->after(std::chrono::duration_cast<platform::Nanoseconds>(std::chrono::duration<double>(seconds)), finish);
    }
    // Queued before the loop starts, so the manager is first used on the main queue, where
    // `finish` later pauses it.
    main->async([] {
        auto manager = VYManager::sharedAppManager();
        manager->startMotionUpdates(
            [](const std::shared_ptr<const VYHeading> &heading, const std::shared_ptr<const VYIncline> &) {
                if (!heading || !heading->hasReading()) {
                    std::printf("heading none\n");
                } else {
                    std::printf("heading %.2f accuracy %.2f direction %s text %s\n", heading->heading(),
                                heading->accuracy(), SkarnCompassFormattedHeadingDirection(heading.get()).c_str(),
                                SkarnCompassFormattedHeadingAndDirection(heading.get(), true, nullptr).c_str());
                }
                // Standard output is fully buffered when it goes to a pipe or a file; the flush
                // lets a reader there see each reading as it arrives.
                std::fflush(stdout);
            },
            [](bool calibrated) {
                std::printf("calibrated %s\n", calibrated ? "true" : "false");
                std::fflush(stdout);
            });
        manager->startLocationUpdates(
            [](const std::shared_ptr<const VYLocation> &location, const std::shared_ptr<const VYAltitude> &altitude) {
                const std::string where = SkarnCompassFormattedLocationAndDirectionForComponent(
                                              location.get(), true, SkarnCompassLocationComponentLatitudeKey) +
                                          " " +
                                          SkarnCompassFormattedLocationAndDirectionForComponent(
                                              location.get(), true, SkarnCompassLocationComponentLongitudeKey);
                std::printf("location %s altitude %s\n", where.c_str(),
                            SkarnCompassFormattedAltitudeAndUnits(altitude.get(), nullptr).c_str());
                std::fflush(stdout);
            });
    });
    platform::runMainLoop();
    // Reached once `finish` has stopped the loop. The service was made from the device's world, so
    // it is uninstalled before the device is released.
    platform::yarrow::setService(nullptr);
    device.reset();
    return 0;
}

} // namespace

// Removes the command's name before passing the rest on, so `format` and `watch` see only their
// own arguments.
int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return usage();
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "format") {
        return format(args);
    }
    if (command == "watch") {
        return watch(args);
    }
    return usage();
}
