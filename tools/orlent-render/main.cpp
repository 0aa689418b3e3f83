// orlent-render: a complication host that loads a bundle with dlopen, asks its container for the
// data sources, and draws every family a source accepts, in every variant, to PNG beside a JSON
// index of the templates:
//   <out>/<class>/<family>-<data|nodata>-<shown|hidden>-<colour|mono>-size<3|4>.png
//   <out>/index.json
// Whether content is hidden is settled once per process, so the shown and the hidden variants are
// each drawn by a child run of this program under a temporary state root of its own (the hidden
// one with "hideVennoxSensitiveUI" set); the parent merges what they report. Each image is laid
// on the face's black.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "ComplicationDrawing.h"
#include "SkarnCompassBaseComplicationDataSource.h"
#include "VYReadings.h"
#include "platform/atomic_file.h"
#include "platform/complication/data_source.h"
#include "platform/complication/device.h"
#include "platform/locale.h"
#include "platform/ui/application.h"
#include "platform/ui/label.h"
#include "platform/ui/render.h"

// Turns the command line into Options, then takes one of two paths. Without a child flag the
// process only coordinates: it prepares two state roots, starts itself twice with the same
// arguments plus a child flag and a report path, waits for both, and joins their JSON into one
// index. With a child flag it sets up the application and its window, loads the bundle and walks
// class, size class, family, data variant and colour, writing a PNG and a JSON entry for each
// drawing. Parent and child share nothing in memory: the arguments, the state root in the
// environment, the report file and the exit status carry everything.
extern char **environ;

namespace {

using namespace platform::complication;
using nlohmann::json;
using orlenthost::kScale;
using platform::ui::Color;

constexpr int kFailure = 1;
constexpr int kUsage = 2;
// Inclusive: the loop over families runs from 0 to 12, so thirteen families are tried for each
// size class.
constexpr int64_t kLastFamily = 12;
// The two child flags are internal. They are absent from the usage text, and parse accepts them
// only with a report path after them.
constexpr const char *kHiddenChild = "--hidden-child";
constexpr const char *kShownChild = "--shown-child";

int usage() {
    std::fprintf(stderr, "usage: orlent-render --bundle DIR --out DIR [--locale ID] [--rtl]\n"
                         "                     [--heading DEGREES] [--accuracy DEGREES] [--bearing DEGREES]\n"
                         "                     [--uncalibrated]\n");
    return kUsage;
}

// Parent and child parse the same arguments, so whatever is set here reaches both children
// unchanged. The optional readings stay empty unless given, which lets applyReadings tell "not
// given" from a given zero.
struct Options {
    std::string bundle;
    std::string out;
    std::optional<std::string> locale;
    bool rtl = false;
    std::optional<double> heading;
    std::optional<double> accuracy;
    std::optional<double> bearing;
    bool uncalibrated = false;
    // In a child: which content it draws and where it reports.
    std::optional<std::string> child;
    std::string report;
};

std::optional<double> number(const std::string &text) {
    // Without this test an empty string would pass as 0: strtod would consume nothing and its end
    // pointer would equal the end of the text.
    if (text.empty()) {
        return std::nullopt;
    }
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be consumed and the result finite. "90" gives 90; "90deg" stops after
    // two characters and is refused; "nan" and "1e999" are read to the end but refused as not
    // finite.
    if (end != text.c_str() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Gives no options for an unknown argument, a missing or malformed value, or a missing --bundle or
// --out; main then prints the usage and exits with 2. When an option is repeated, the last value
// wins.
std::optional<Options> parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument by advancing the loop's own index, so it must be called at
        // most once per option. The next argument is taken whatever it looks like: "--out --rtl"
        // makes "--rtl" the directory.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        auto numeric = [&](std::optional<double> &into) {
            const auto text = value();
            into = text ? number(*text) : std::nullopt;
            return into.has_value();
        };
        if (arg == "--bundle" || arg == "--out" || arg == "--locale") {
            const auto text = value();
            if (!text || text->empty()) {
                return std::nullopt;
            }
            (arg == "--bundle" ? o.bundle : arg == "--out" ? o.out : o.locale.emplace()) = *text;
        } else if (arg == "--rtl") {
            o.rtl = true;
        } else if (arg == "--uncalibrated") {
            o.uncalibrated = true;
        } else if (arg == "--heading") {
            if (!numeric(o.heading)) {
                return std::nullopt;
            }
        } else if (arg == "--accuracy") {
            if (!numeric(o.accuracy)) {
                return std::nullopt;
            }
        } else if (arg == "--bearing") {
            if (!numeric(o.bearing)) {
                return std::nullopt;
            }
        } else if (arg == kHiddenChild || arg == kShownChild) {
            const auto report = value();
            if (!report) {
                return std::nullopt;
            }
            // The word chosen here ends up in the file names and in each entry's "content". It
            // does not itself hide anything: that comes from the preferences under the state root
            // the parent chose.
            o.child = arg == kHiddenChild ? "hidden" : "shown";
            o.report = *report;
        } else {
            return std::nullopt;
        }
    }
    if (o.bundle.empty() || o.out.empty()) {
        return std::nullopt;
    }
    return o;
}

struct Counter : JVQComplicationDataSourceDelegate {
    int invalidations = 0;
    void invalidateEntries() override { ++invalidations; }
};

// An absent colour becomes null, so the index keeps "no tint" apart from a tint that is fully
// transparent, which is an array of four numbers ending in 0.
json colourJSON(const std::optional<Color> &colour) {
    if (!colour) {
        return nullptr;
    }
    return {colour->red, colour->green, colour->blue, colour->alpha};
}

json valueJSON(const platform::Value &value) {
    switch (value.kind()) {
    case platform::Value::Kind::Null:
        return nullptr;
    case platform::Value::Kind::Bool:
        return *value.boolValue();
    case platform::Value::Kind::Integer:
        return *value.int64Value();
    case platform::Value::Kind::Double: {
        const double d = *value.doubleValue();
        // JSON has no notation for infinity or NaN, so such values are written as null.
        return std::isfinite(d) ? json(d) : json(nullptr);
    }
    case platform::Value::Kind::String:
        return *value.string();
    default:
        // Kinds with no case above are shown by their class name only; their contents do not reach
        // the index.
        return value.className();
    }
}

json metadataJSON(const JVQFullColorImageProvider &provider) {
    // Null means the provider has no metadata at all; metadata that is present but empty gives an
    // empty object.
    if (!provider.metadata()) {
        return nullptr;
    }
    json out = json::object();
    for (const auto &[key, entry] : *provider.metadata()) {
        if (const auto *value = std::get_if<platform::Value>(&entry)) {
            // An entry holds either a plain value, written as JSON, or an object pointer,
            // described by class and description, or null when the pointer is empty.
            out[key] = valueJSON(*value);
        } else {
            const auto &object = std::get<std::shared_ptr<const platform::Object>>(entry);
            out[key] =
                object ? json{{"class", object->className()}, {"description", object->description()}} : json(nullptr);
        }
    }
    return out;
}

json textJSON(const JVQComplicationTemplate &t) {
    json slots = json::object();
    for (const auto &[slot, provider] : t.textSlots()) {
        if (!provider) {
            // A slot without a provider keeps its key with null, so the index still shows that the
            // template has that slot.
            slots[slot] = nullptr;
            continue;
        }
        json runs = json::array();
        for (const auto &run : provider->runs()) {
            runs.push_back({{"text", run.text}, {"tint", colourJSON(run.tint)}});
        }
        json entry{{"runs", runs}};
        if (const auto *simple = dynamic_cast<const JVQSimpleTextProvider *>(provider.get());
            simple && simple->shortText()) {
            entry["shortText"] = *simple->shortText();
        }
        slots[slot] = entry;
    }
    return slots;
}

// Complications show on the face's black: laid under what was drawn.
void onTheFace(const platform::ui::Bitmap &bitmap) {
    cairo_t *cr = cairo_create(bitmap.surface());
    // DEST_OVER paints beneath the existing pixels. A clear pixel turns black, an opaque one is
    // unchanged, and white at half opacity becomes an opaque mid grey. The default operator would
    // cover the drawing instead.
    cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OVER);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Cairo may hold back drawing, so the surface is flushed before its pixels are read for the
    // PNG.
    cairo_surface_flush(bitmap.surface());
}

// The readings the options give, set before the first entry. They are the compass data source's
// own properties, so the bundle must be the orlent this program links.
bool applyReadings(const Options &o, JVQCComplicationBundleDataSource &source) {
    // With no reading option the source keeps its own state and may be of any class; the cast
    // below matters only once a reading was asked for.
    if (!o.heading && !o.bearing && !o.accuracy && !o.uncalibrated) {
        return true;
    }
    auto *compass = dynamic_cast<SkarnCompassBaseComplicationDataSource *>(&source);
    if (!compass) {
        std::fprintf(stderr, "orlent-render: readings can be set only on the compass data sources\n");
        return false;
    }
    // Heading and accuracy travel in one object, so giving either replaces both. With --accuracy
    // 20 alone, the source's present heading is kept, or 0 if it has none; with --heading 90
    // alone, the accuracy becomes 5.
    if (o.heading || o.accuracy) {
        auto heading = std::make_shared<VYHeading>();
        heading->setHasReading(true);
        heading->setHeading(o.heading.value_or(compass->heading() ? compass->heading()->heading() : 0));
        heading->setAccuracy(o.accuracy.value_or(5));
        compass->setHeading(heading);
    }
    if (o.bearing) {
        auto bearing = std::make_shared<VYBearing>();
        bearing->setBearing(*o.bearing);
        compass->setBearing(bearing);
    }
    if (o.uncalibrated) {
        compass->setCalibrated(false);
    }
    return true;
}

// Draws every accepted family of every class for one content setting; reports as JSON.
int drawAll(const Options &o, const JVQCComplicationBundleDataSourceContainer &container) {
    const std::string content = *o.child;
    auto filters = std::make_shared<orlenthost::HostFilterProvider>();
    json renders = json::array(), refused = json::object();
    bool ok = true;
    for (const auto &dataSourceClass : container.complicationBundleDataSources()) {
        json refusedFamilies = json::array();
        for (int sizeClass : {2, 3}) {
            auto device = JVQDevice::make(sizeClass, kScale);
            for (int64_t family = 0; family <= kLastFamily; ++family) {
                if (!dataSourceClass.acceptsComplicationFamily(family, *device)) {
                    // Refusals are noted for the first size class only, so a family refused on
                    // both appears once. One refused only on the second is skipped without being
                    // listed.
                    if (sizeClass == 2) {
                        refusedFamilies.push_back(family);
                    }
                    continue;
                }
                const auto size = JVQComplicationFamilySize(family, sizeClass);
                for (const bool data : {true, false}) {
                    // A new source is made for each data variant, so readings applied or state
                    // built up for one do not carry over to the other.
                    auto source = dataSourceClass.make(nullptr, family, device);
                    if (!source || !size) {
                        continue;
                    }
                    auto host = std::make_shared<Counter>();
                    source->setDelegate(host);
                    // Must come before the template is requested, since the template is built from
                    // the source's readings. A failure ends the child without a report, and the
                    // parent then fails the whole run.
                    if (!applyReadings(o, *source)) {
                        return kFailure;
                    }
                    // Asked for once and then drawn in both colour and mono, so the two images
                    // show the same content even if the source would answer differently a moment
                    // later.
                    const auto t = data ? source->currentSwitcherTemplate() : source->alwaysOnTemplate();
                    if (!t) {
                        continue;
                    }
                    for (const bool mono : {false, true}) {
                        // Names use the size class plus one: family 4 with data, shown, in mono on
                        // size class 2 gives "<class>/4-data-shown-mono-size3.png". The parts
                        // cover every loop variable, so no two drawings of a class share a file.
                        const std::string file = dataSourceClass.name + "/" + std::to_string(family) + "-" +
                                                 (data ? "data" : "nodata") + "-" + content + "-" +
                                                 (mono ? "mono" : "colour") + "-size" + std::to_string(sizeClass + 1) +
                                                 ".png";
                        const auto provider = orlenthost::imageProviderOf(*t);
                        const auto drawing = orlenthost::compose(*t, family, device, mono, filters);
                        const platform::ui::Bitmap bitmap = platform::ui::render(*drawing->root, kScale);
                        onTheFace(bitmap);
                        std::string error;
                        if (!bitmap.writePNG(o.out + "/" + file, &error)) {
                            std::fprintf(stderr, "orlent-render: cannot write %s: %s\n", file.c_str(), error.c_str());
                            // A failed image is left out of the report but does not stop the
                            // others; the child still ends with a failure status.
                            ok = false;
                            continue;
                        }
                        json entry{{"class", dataSourceClass.name},
                                   {"family", family},
                                   {"variant", data ? "data" : "nodata"},
                                   {"content", content},
                                   {"colour", mono ? "mono" : "colour"},
                                   {"sizeClass", sizeClass + 1},
                                   {"file", file},
                                   {"pixels", {bitmap.width(), bitmap.height()}},
                                   {"template", t->className()},
                                   {"tint", colourJSON(t->tintColor())},
                                   {"text", textJSON(*t)}};
                        if (t->uiSensitivity()) {
                            entry["uiSensitivity"] = *t->uiSensitivity();
                        }
                        if (auto circular = t->circularTemplate()) {
                            entry["circularTemplate"] = circular->className();
                        }
                        if (provider) {
                            entry["viewClass"] = provider->imageViewClass().name;
                            entry["metadata"] = metadataJSON(*provider);
                        }
                        renders.push_back(entry);
                    }
                }
            }
        }
        refused[dataSourceClass.name] = refusedFamilies;
    }
    json report{{"renders", renders}, {"refusedFamilies", refused}};
    std::string error;
    // Written last and replaced as a whole, so the report is either complete or not there.
    if (!platform::replaceFileAtomically(o.report, report.dump(), &error)) {
        std::fprintf(stderr, "orlent-render: cannot write %s: %s\n", o.report.c_str(), error.c_str());
        return kFailure;
    }
    return ok ? 0 : kFailure;
}

// The layout direction of the locale's language, as a host takes it; --rtl forces right to left.
platform::ui::LayoutDirection layoutDirection(const Options &o) {
    // Reads the current locale, so main must apply --locale first. The parent calls this for the
    // index and each child for its window, and both reach the same answer from the same arguments.
    const std::string language = platform::locale::languageCode(platform::locale::currentLocale());
    const bool rtl = o.rtl || platform::locale::characterDirectionForLanguage(language) ==
                                  platform::locale::CharacterDirection::RightToLeft;
    return rtl ? platform::ui::LayoutDirection::RightToLeft : platform::ui::LayoutDirection::LeftToRight;
}

// A temporary state root, removed when done.
struct TempRoot {
    std::string path;
    TempRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orlent-render-XXXXXX").string();
        // mkdtemp replaces the X's in the string's own buffer and creates the directory. The path
        // is set only on success, so an empty path tells orchestrate that it failed and tells the
        // destructor to remove nothing.
        if (::mkdtemp(pattern.data())) {
            path = pattern;
        }
    }
    ~TempRoot() {
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};

// Starts this program again with the arguments, under the state root; its pid, or -1.
pid_t spawn(const std::vector<std::string> &args, const std::string &root) {
    const pid_t pid = ::fork();
    // The parent leaves here with the child's pid, or with -1 when fork failed. Only the child,
    // which sees 0, goes on to change its environment and run the program.
    if (pid != 0) {
        return pid;
    }
    ::setenv("OSTRAND_ROOT", root.c_str(), 1);
    // The pointers refer to the strings in args, which must stay alive and unchanged until exec.
    // The array ends with a null pointer, as execv requires.
    std::vector<char *> argv;
    for (const auto &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    // Reached only if exec failed. Leaving through _exit matters: returning would unwind the
    // copied stack, and its TempRoot destructors would delete directories the parent is still
    // using.
    std::perror("orlent-render: exec");
    ::_exit(127);
}

bool waitFor(pid_t pid) {
    int status = 0;
    // A signal can interrupt the wait without the child having ended, so EINTR means wait again;
    // any other error counts as a failure.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // Success needs a normal exit with status 0. A child killed by a signal, or one that ended
    // with 127 because exec failed, counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int orchestrate(const Options &o, int argc, char **argv) {
    std::error_code ec;
    std::filesystem::create_directories(o.out, ec);
    if (ec) {
        std::fprintf(stderr, "orlent-render: cannot make %s: %s\n", o.out.c_str(), ec.message().c_str());
        return kFailure;
    }
    // Both roots live until this function returns, which keeps the children's reports readable
    // while they are merged; every return path then removes them.
    TempRoot shownRoot, hiddenRoot;
    if (shownRoot.path.empty() || hiddenRoot.path.empty()) {
        std::fprintf(stderr, "orlent-render: cannot make a temporary state root\n");
        return kFailure;
    }
    // Has to be in place before the hidden child starts, because that process settles the setting
    // once. The shown child's root gets no such file.
    const std::string preferences = hiddenRoot.path + "/var/lib/ostrand/preferences/com.quenta.Skelvane.plist";
    if (!platform::replaceFileAtomically(preferences, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>hideVennoxSensitiveUI</key>
  <true/>
</dict>
</plist>
)")) {
        std::fprintf(stderr, "orlent-render: cannot write %s\n", preferences.c_str());
        return kFailure;
    }
    struct Run {
        const char *flag;
        std::string root;
        std::string report;
        pid_t pid = -1;
    } runs[] = {{kShownChild, shownRoot.path, shownRoot.path + "/report.json"},
                {kHiddenChild, hiddenRoot.path, hiddenRoot.path + "/report.json"}};
    // Both children are started before either is waited for, so they run side by side. Their file
    // names differ in the content part, so they can write into the same output directory.
    for (auto &run : runs) {
        std::vector<std::string> args(argv, argv + argc);
        args.push_back(run.flag);
        args.push_back(run.report);
        run.pid = spawn(args, run.root);
    }
    bool ok = true;
    for (auto &run : runs) {
        // The earlier result stands last so that waitFor runs for each started child even after
        // one has failed. With it first, a failure would skip the second wait and the roots could
        // be removed under a running child.
        ok = run.pid > 0 && waitFor(run.pid) && ok;
    }
    if (!ok) {
        std::fprintf(stderr, "orlent-render: a child run failed\n");
        return kFailure;
    }
    json index{{"bundle", std::filesystem::absolute(o.bundle).string()},
               {"locale", platform::locale::currentLocale()},
               {"rightToLeft", layoutDirection(o) == platform::ui::LayoutDirection::RightToLeft},
               {"renders", json::array()}};
    for (const auto &run : runs) {
        std::ifstream in(run.report);
        // With exceptions turned off, a malformed report gives a discarded value. A report that
        // cannot be opened reads as empty input and ends the same way.
        const json report = json::parse(in, nullptr, false);
        if (report.is_discarded()) {
            std::fprintf(stderr, "orlent-render: unreadable report %s\n", run.report.c_str());
            return kFailure;
        }
        for (const auto &entry : report["renders"]) {
            index["renders"].push_back(entry);
        }
        // Assigned, not merged: the list from the hidden run, read second, replaces that of the
        // shown run.
        index["refusedFamilies"] = report["refusedFamilies"];
    }
    std::string error;
    if (!platform::replaceFileAtomically(o.out + "/index.json", index.dump(2) + "\n", &error)) {
        std::fprintf(stderr, "orlent-render: cannot write index.json: %s\n", error.c_str());
        return kFailure;
    }
    std::printf("%zu images in %s\n", index["renders"].size(), o.out.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        return usage();
    }
    if (options->locale) {
        // Set before the branch so that the parent's index and the children's drawings use the
        // same locale.
        platform::locale::setCurrentLocale(*options->locale);
    }
    if (!options->child) {
        return orchestrate(*options, argc, argv);
    }
    const auto direction = layoutDirection(*options);
    // The application and its key window exist before the bundle is loaded, so code in the bundle
    // can find them and their layout direction from the start.
    platform::ui::Application::makeShared(direction)->setKeyWindow(std::make_shared<platform::ui::Window>(direction));
    std::string error;
    const auto bundle = loadComplicationBundle(options->bundle, &error);
    if (!bundle) {
        std::fprintf(stderr, "orlent-render: %s: %s\n", options->bundle.c_str(), error.c_str());
        return kFailure;
    }
    // The bundle stays in scope until drawAll has returned, so the container is valid throughout
    // and drawAll's own sources and templates are released before the bundle is.
    return drawAll(*options, *bundle->container);
}
