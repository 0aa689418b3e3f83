// marrek-host: a HID service plug-in host for one scripted Ostrel controller. Loads marrek.bundle,
// attaches its plug-in to the controller's service, feeds it the controller's input reports from a
// file or standard input, and prints each event as a JSON line, then the disconnect report the
// plug-in sends once the controller has been idle.
//
// Script lines: [DELAY_MS] [id=ID] HEX, where HEX is the report's bytes as hexadecimal digits
// (the controller's own report is 23 bytes, 46 digits; any other length goes as it is), ID its
// report ID (0 unless given, 0-255) and the report waits DELAY_MS milliseconds before it goes.
// Blank lines and lines starting with "#" are skipped.
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BundleHost.h"
#include "platform/dispatch.h"
#include "platform/format.h"
#include "platform/hid.h"
#include "platform/json.h"

namespace {

namespace hid = platform::hid;
using platform::Array;
using platform::Dictionary;
using platform::Value;

// A bound on one report, far above any HID report, so that a runaway line is refused.
constexpr size_t kMaxReportBytes = 65536;

int usage(const char *program) {
    std::cerr << "usage: " << program
              << " [--bundle DIR] [--root DIR] [--idle-timeout SECONDS] [--idle-check SECONDS] [SCRIPT|-]\n";
    return 2;
}

// The controller the script stands in for, as its HID service describes it.
Dictionary controllerProperties() {
    return {{hid::kVendorIDKey, Value(0x2F3A)},       {hid::kProductIDKey, Value(0x0105)},
            {hid::kManufacturerKey, Value("Quenta")}, {hid::kProductKey, Value("Ostrel")},
            {hid::kTransportKey, Value("Bluetooth")}, {hid::kPrimaryUsagePageKey, Value(1)},
            {hid::kPrimaryUsageKey, Value(5)}};
}

std::mutex &outputMutex() {
    static auto *mutex = new std::mutex; // never destroyed: queues may still print at exit
    return *mutex;
}

void printLine(const Value &value) {
    auto text = platform::json::encode(value);
    std::lock_guard<std::mutex> lock(outputMutex());
    std::cout << text.value_or("null") << std::endl;
}

Value eventValue(const hid::NumericEvent &event) {
    Dictionary fields;
    for (const auto &[field, value] : event.fields) {
        const std::string key = platform::format("0x%X", field);
        fields[key] =
            std::holds_alternative<int64_t>(value) ? Value(std::get<int64_t>(value)) : Value(std::get<double>(value));
    }
    Array children;
    for (const auto &child : event.children) {
        children.push_back(eventValue(child));
    }
    return Value(Dictionary{{"type", Value(event.type)},
                            {"sender", Value(event.senderID)},
                            {"timestamp", Value(event.timestamp)},
                            {"options", Value(event.options)},
                            {"flags", Value(event.flags)},
                            {"fields", Value(std::move(fields))},
                            {"children", Value(std::move(children))}});
}

class PrintingDispatcher final : public hid::EventDispatcher {
public:
    void dispatchEvent(const hid::NumericEvent &event) override {
        printLine(Value(Dictionary{{"event", eventValue(event)}}));
    }
    std::string description() const override { return "marrek-host"; }
};

std::optional<double> seconds(const std::string &text) {
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value <= 0) {
        return std::nullopt;
    }
    return value;
}

struct ScriptLine {
    unsigned long delayMs = 0;
    uint32_t reportID = 0;
    std::vector<uint8_t> report;
};

template <class Number> bool wholeNumber(std::string_view text, Number &out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

// None, with the reason, for a line that is no report.
std::optional<ScriptLine> parseLine(const std::string &line, std::string &reason) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    ScriptLine out;
    size_t next = 0;
    if (words.size() > 1 && words[0].rfind("id=", 0) != 0) {
        if (!wholeNumber(words[0], out.delayMs)) {
            reason = "the delay is no number of milliseconds";
            return std::nullopt;
        }
        ++next;
    }
    if (words.size() > next + 1 && words[next].rfind("id=", 0) == 0) {
        unsigned id = 0;
        if (!wholeNumber(std::string_view(words[next]).substr(3), id) || id > 255) {
            reason = "the report ID is not a number from 0 to 255";
            return std::nullopt;
        }
        out.reportID = id;
        ++next;
    }
    if (words.size() != next + 1) {
        reason = "expected [DELAY_MS] [id=ID] and the report's hexadecimal digits";
        return std::nullopt;
    }
    const std::string &hex = words.back();
    if (hex.size() % 2 != 0 || hex.size() / 2 > kMaxReportBytes) {
        reason = "the report is not whole bytes of hexadecimal digits, at most " + std::to_string(kMaxReportBytes);
        return std::nullopt;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        uint8_t byte = 0;
        auto [ptr, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
        if (ec != std::errc() || ptr != hex.data() + i + 2) {
            reason = "the report is not hexadecimal digits";
            return std::nullopt;
        }
        out.report.push_back(byte);
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    std::string bundle, root, script = "-";
    Dictionary settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--bundle" || arg == "--root" || arg == "--idle-timeout" || arg == "--idle-check") {
            if (i + 1 >= argc) {
                return usage(argv[0]);
            }
            const std::string value = argv[++i];
            if (arg == "--bundle") {
                bundle = value;
            } else if (arg == "--root") {
                root = value;
            } else if (auto s = seconds(value)) {
                settings[arg == "--idle-timeout" ? "IdleTimeout" : "IdleCheckInterval"] = Value(*s);
            } else {
                std::cerr << arg << ": not a positive number of seconds: " << value << "\n";
                return 2;
            }
        } else if (arg.rfind("--", 0) == 0 || i != argc - 1) {
            return usage(argv[0]);
        } else {
            script = arg;
        }
    }
    // Before anything logs: log lines go to standard error, the events to standard output.
    ::setenv("OSTRAND_LOG_STDERR", "1", 1);
    if (!root.empty()) {
        ::setenv("OSTRAND_ROOT", root.c_str(), 1);
    }
    std::ifstream file;
    if (script != "-") {
        file.open(script);
        if (!file) {
            std::cerr << script << ": cannot be read\n";
            return 1;
        }
    }
    std::istream &input = script == "-" ? std::cin : file;

    hid::ServicePluginHost host;
    std::string error;
    if (!host.load(bundlehost::locate(bundle, "marrek.bundle", MARREK_DEFAULT_BUNDLE), &error)) {
        std::cerr << error << "\n";
        return 1;
    }
    auto controller = hid::ScriptedReportSource::create(controllerProperties());
    controller->setSetReportObserver([](const hid::SetReportCall &call) {
        std::string hex;
        for (uint8_t byte : call.data) {
            hex += platform::format("%02x", byte);
        }
        printLine(Value(Dictionary{{"disconnect", Value(Dictionary{{"reportType", Value(call.type)},
                                                                   {"reportID", Value(call.reportID)},
                                                                   {"report", Value(hex)}})}}));
        platform::stopMainLoop();
    });
    auto reports = platform::DispatchQueue::create("marrek-host.reports");
    auto dispatcher = std::make_shared<PrintingDispatcher>();
    auto attached = host.attach(controller->service(), reports, dispatcher, nullptr, settings, &error);
    if (!attached) {
        std::cerr << error << "\n";
        return 1;
    }
    auto disabled = attached->plugin->propertyForKey("OstrelDisableIdleDetection", nullptr);
    const bool waitForDisconnect = !(disabled && disabled->boolValue().value_or(false));

    std::atomic<int> status{0};
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        size_t number = 0;
        for (std::string line; std::getline(input, line);) {
            ++number;
            const size_t first = line.find_first_not_of(" \t\r");
            if (first == std::string::npos || line[first] == '#') {
                continue;
            }
            std::string reason;
            auto parsed = parseLine(line, reason);
            if (!parsed) {
                std::cerr << (script == "-" ? "<stdin>" : script) << ":" << number << ": " << reason << "\n";
                status = 1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(parsed->delayMs));
            controller->pushReport(parsed->reportID, parsed->report);
        }
        reports->sync([] {}); // every event printed
        if (status != 0 || !waitForDisconnect) {
            platform::DispatchQueue::main()->async([] { platform::stopMainLoop(); });
        }
        readerDone = true;
    });
    platform::runMainLoop();
    attached->plugin->cancel();
    reports->sync([] {});
    std::cout.flush();
    if (!readerDone) {
        // Disconnected while the script still runs: the reader may be blocked on its input.
        reader.detach();
        std::_Exit(status);
    }
    reader.join();
    return status;
}
