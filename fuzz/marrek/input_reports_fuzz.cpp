// Report sequences of any length and report ID into the Ostrel plug-in: nothing crashes, and
// every event it makes is well formed with each field finite and in its range.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "fuzz_input.h"
#include "platform/hid.h"
#include "platform/log.h"
#include "platform/preferences.h"

namespace {

namespace hid = platform::hid;
using platform::Value;

// Pushes a scripted sequence of reports into the plug-in and has a Checker verify each event
// dispatched in return. Each round of the input is an ID byte, a length byte and the report's
// bytes. The plug-in host and the queue are shared by all inputs, while the controller and the
// Checker are new for each, so the queue is drained around cancel() before the next input begins.
// A failed check aborts the process.
void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Made anew for each attached controller, because it expects one sender ID and counts motion
// containers from 0.
class Checker final : public hid::EventDispatcher {
public:
    explicit Checker(uint64_t sender) : fSender(sender) {}
    void dispatchEvent(const hid::NumericEvent &event) override {
        check(event.senderID == fSender);
        switch (event.type) {
        case hid::kEventTypeGameController:
            // Four integer fields and two real ones are looked up below, so a size of 6 leaves no
            // room for an unchecked field.
            check(event.fields.size() == 6);
            for (uint32_t field : {0x230005u, 0x230006u, 0x230007u, 0x23000Fu}) {
                check(integer(event, field, 0, 1));
            }
            check(real(event, 0x23000D, -1.0, 1.0) && real(event, 0x23000E, -1.0, 1.0));
            break;
        case hid::kEventTypeKeyboard:
            check(event.fields.size() == 4 && integer(event, 0x30000, 12, 12) && integer(event, 0x30001, 233, 234) &&
                  integer(event, 0x30002, 0, 1) && integer(event, 0x30004, 1, 1));
            break;
        case hid::kEventTypeVendorDefined:
            checkMotion(event);
            break;
        default:
            // An event type not listed above is a failure, so a new kind of event needs its own
            // case here.
            check(false);
        }
    }

private:
    // The presence and type tests come before std::get, so a missing field or one holding a double
    // gives false instead of an exception.
    static bool integer(const hid::NumericEvent &event, uint32_t field, int64_t low, int64_t high) {
        auto it = event.fields.find(field);
        return it != event.fields.end() && std::holds_alternative<int64_t>(it->second) &&
               std::get<int64_t>(it->second) >= low && std::get<int64_t>(it->second) <= high;
    }
    // An integer is not converted: a field holding int64_t 0 fails even where 0.0 would pass.
    static bool real(const hid::NumericEvent &event, uint32_t field, double low, double high) {
        auto it = event.fields.find(field);
        if (it == event.fields.end() || !std::holds_alternative<double>(it->second)) {
            return false;
        }
        const double value = std::get<double>(it->second);
        return std::isfinite(value) && value >= low && value <= high;
    }
    void checkMotion(const hid::NumericEvent &container) {
        check(container.fields.size() == 3 && integer(container, 0x10000, 0xFF00, 0xFF00) &&
              integer(container, 0x10001, 59, 59) && integer(container, 0x10002, 1, 1));
        // The count has to be checked before the children are indexed below.
        check(container.children.size() == 3);
        const hid::NumericEvent &gyro = container.children[0], &accel = container.children[1],
                                &orientation = container.children[2];
        check(gyro.type == hid::kEventTypeGyro && accel.type == hid::kEventTypeAccelerometer &&
              orientation.type == hid::kEventTypeOrientation && orientation.options == 1);
        for (uint32_t axis = 0; axis < 3; ++axis) {
            check(real(gyro, 0x140000 + axis, -2000.0, 2000.0) && real(accel, 0xD0000 + axis, -16.0, 16.0));
        }
        // The lowest 16-bit value over the highest, -32768 / 32767, is about -1.0000305, which a
        // bound of 1 would refuse; 1e-6 leaves room for rounding.
        const double q = 32768.0 / 32767.0 + 1e-6;
        for (uint32_t field : {hid::kFieldOrientationQuaternionW, hid::kFieldOrientationQuaternionX,
                               hid::kFieldOrientationQuaternionY, hid::kFieldOrientationQuaternionZ}) {
            check(real(orientation, field, -q, q));
        }
        // Gyro and accelerometer must both carry the container's position in the sequence: 0 in
        // the first, 1 in the second. A skipped or repeated number fails.
        const int64_t n = static_cast<int64_t>(fContainers++);
        check(integer(gyro, 0x140005, n, n) && integer(accel, 0xD0005, n, n));
        for (const auto &child : container.children) {
            check(child.senderID == fSender);
        }
    }

    const uint64_t fSender;
    uint64_t fContainers = 0;
};

// Runs its setup once, on the first input; the host is never freed, so the plug-in stays loaded
// for the whole run.
hid::ServicePluginHost &host() {
    static auto *instance = [] {
        // A state root of its own, where idle detection is off: no timer per input.
        std::string root = (std::filesystem::temp_directory_path() / "marrek-fuzz-XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, so it needs the string's
        // own buffer.
        if (!::mkdtemp(root.data())) {
            std::abort();
        }
        ::setenv("OSTRAND_ROOT", root.c_str(), 1);
        // std::atexit takes a plain function, so the lambda cannot capture root and reads the path
        // back from the environment.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::getenv("OSTRAND_ROOT"), ec);
        });
        platform::log::setThreshold(platform::log::Level::Fault);
        // Set after OSTRAND_ROOT and before load(), so the plug-in finds the preference from its
        // start.
        platform::Preferences::suite("com.quenta.GameController.HID")
            ->setValue("OstrelDisableIdleDetection", Value(true));
        auto *h = new hid::ServicePluginHost;
        std::string error;
        if (!h->load(MARREK_BUNDLE, &error)) {
            std::abort();
        }
        return h;
    }();
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static auto *queue = new std::shared_ptr<platform::DispatchQueue>(platform::DispatchQueue::create("fuzz.reports"));
    hid::ServicePluginHost &h = host();
    auto controller = hid::ScriptedReportSource::create({{hid::kVendorIDKey, Value(12090)},
                                                         {hid::kProductIDKey, Value(261)},
                                                         {hid::kTransportKey, Value("Bluetooth")}});
    auto checker = std::make_shared<Checker>(controller->service()->registryID());
    auto attached = h.attach(controller->service(), *queue, checker, nullptr);
    // A refused attach aborts, so the three properties above have to remain ones that attach()
    // accepts.
    check(attached.has_value());
    fuzzing::Input input(data, size);
    while (!input.empty()) {
        const uint8_t id = input.byte();
        // Lengths run from 0 to 39, so empty reports are tried too.
        std::vector<uint8_t> report(input.byte() % 40);
        for (auto &b : report) {
            b = input.byte();
        }
        // Mostly report ID 0, which the plug-in reads.
        controller->pushReport(id < 192 ? 0 : id, report);
    }
    (*queue)->sync([] {});
    // The sync before this lets pushed reports finish while the plug-in is still active; the one
    // after it waits for work queued during cancel(), so that none runs into the next input.
    attached->plugin->cancel();
    (*queue)->sync([] {});
    return 0;
}
