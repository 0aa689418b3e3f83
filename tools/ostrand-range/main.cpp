// ostrand-range: ranges to a peer through the daemon's ranging service and prints each solution
// as it arrives.
//   ostrand-range [--bus session|system|ADDRESS] [--peer MAC] [--scenario FILE] [--role initiator|responder]
//                 [--raw] [--seconds N] [--ready-timeout N] [--json]
// It waits (bounded) for the service to report Ready before it configures; without --seconds it
// runs until interrupted. --raw asks for the raw solutions, otherwise the fused ones.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/GVClientKeys.h"
#include "platform/client/GVServiceClient.h"
#include "range_output.h"
#include "sim/scenario.h"

namespace {

using namespace std::chrono_literals;

// The signal handlers only store to this flag and main's ranging loop polls it, because a handler
// may do little beyond an atomic store. The stop request is therefore sent from main, not from the
// handler.
std::atomic<bool> gInterrupted{false};

// The callbacks, printed as they come; the state waits in between.
class Printer : public GVRangingClientProtocol {
public:
    explicit Printer(bool json) : fJson(json) {}
    uint32_t implementedCallbacks() const override { return GVRangingClientCallbackAll; }
    void didFailWithError(const platform::ErrorValue &error) override {
        std::fprintf(stderr, "ostrand-range: the service reports: %s\n", error.description().c_str());
    }
    // The state is written under the mutex that waitForReady holds while it tests, so an update
    // cannot fall between that test and the sleep. Notifying after the lock is released spares the
    // woken thread a wait for it.
    void rangingServiceDidUpdateState(uint64_t state) override {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fState = state;
        }
        fChanged.notify_all();
    }
    // Flushed once per batch, since stdout into a pipe is block buffered and solutions would
    // otherwise show up late. Status and errors go to stderr, which leaves stdout with one
    // solution per line for a program to read.
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &solutions) override {
        for (const GVLumoSolution &s : solutions) {
            const std::string line = fJson ? solutionJson(s) : solutionLine(s);
            std::fprintf(stdout, "%s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    void rangingRequestDidUpdateStatus(uint64_t status) override {
        std::fprintf(stderr, "ostrand-range: request %s\n", GVRangingRequestStatusName(status).c_str());
    }

    // The condition is tested before sleeping, so a Ready that arrived before this call returns
    // true at once. It looks at the latest state, not at whether Ready was ever seen.
    bool waitForReady(std::chrono::duration<double> timeout) {
        std::unique_lock<std::mutex> lock(fMutex);
        return fChanged.wait_for(lock, timeout, [&] { return fState == GVRangingServiceStateReady; });
    }

private:
    const bool fJson;
    std::mutex fMutex;
    std::condition_variable fChanged;
    // Empty until the first update, so "nothing heard yet" cannot be mistaken for a state and
    // never equals Ready.
    std::optional<uint64_t> fState;
};

// A reply, waited for.
struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::pair<bool, std::string>> result;

    GVReplyBlock block() {
        return [this](bool success, const std::optional<platform::ErrorValue> &error) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                result = {success, error ? error->description() : std::string()};
            }
            done.notify_all();
        };
    }
    std::pair<bool, std::string> wait() {
        std::unique_lock<std::mutex> lock(mutex);
        // Testing the result rather than relying on the wake-up covers a reply that came before
        // the wait began, as well as spurious wake-ups. The wait has no time limit of its own.
        done.wait(lock, [&] { return result.has_value(); });
        return *result;
    }
};

// Makes a blocking call of an asynchronous command: it passes a reply block, sleeps until that
// block has run, then prints any failure. The calling thread is held meanwhile, so the reply must
// come from another thread or from within the command itself.
bool call(const char *what, const std::function<void(GVReplyBlock)> &command) {
    Outcome outcome;
    command(outcome.block());
    const auto [success, error] = outcome.wait();
    if (!success) {
        std::fprintf(stderr, "ostrand-range: %s failed: %s\n", what, error.c_str());
    }
    return success;
}

} // namespace

int main(int argc, char **argv) {
    std::string error;
    // Exit status 2 stands for unusable arguments or an unusable scenario, 1 for a failure while
    // talking to the service.
    const std::optional<RangeArguments> arguments =
        parseRangeArguments(std::vector<std::string>(argv + 1, argv + argc), &error);
    if (!arguments) {
        std::fprintf(stderr,
                     "ostrand-range: %s\nusage: ostrand-range [--bus session|system|ADDRESS] [--peer MAC] "
                     "[--scenario FILE] [--role initiator|responder] [--raw] [--seconds N] [--ready-timeout N] "
                     "[--json]\n",
                     error.c_str());
        return 2;
    }
    uint64_t peer = 0;
    // An explicit peer wins, and the scenario is then not loaded at all, even when --scenario is
    // given too.
    if (arguments->peer) {
        peer = *arguments->peer;
    } else {
        try {
            const sim::Scenario scenario =
                arguments->scenario ? sim::Scenario::load(*arguments->scenario) : sim::Scenario::defaults();
            if (scenario.peers.empty()) {
                std::fprintf(stderr, "ostrand-range: the scenario has no peer; name one with --peer\n");
                return 2;
            }
            peer = scenario.peers.front().mac;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "ostrand-range: %s\n", e.what());
            return 2;
        }
    }

    // An interrupt during the waits below stays recorded in the flag: if the start succeeds, the
    // loop ends at its first test and stop is still sent.
    std::signal(SIGINT, [](int) { gInterrupted = true; });
    std::signal(SIGTERM, [](int) { gInterrupted = true; });

    // This wait and the one for Ready each get the whole timeout, so with the default of 10 s the
    // two together can take about 20 s before the program gives up.
    if (!waitForBusName(arguments->bus, GVRangingServiceName, arguments->readyTimeout)) {
        std::fprintf(stderr, "ostrand-range: no ranging service on the bus within %.0f s\n", arguments->readyTimeout);
        return 1;
    }
    auto printer = std::make_shared<Printer>(arguments->json);
    platform::client::ServiceClientOptions options;
    options.bus = arguments->bus;
    const auto service = platform::client::GVRangingServiceClient::create(options, printer, &error);
    if (!service) {
        std::fprintf(stderr, "ostrand-range: cannot reach the bus: %s\n", error.c_str());
        return 1;
    }
    // No result is taken from this call; the answer is awaited as a state update through the
    // printer.
    service->connectWithClientInfo({{GVProcessNameKey, platform::Value("ostrand-range")},
                                    {GVProcessIdentifierKey, platform::Value(static_cast<int64_t>(::getpid()))}});
    if (!printer->waitForReady(std::chrono::duration<double>(arguments->readyTimeout))) {
        // A refused connection looks the same from here: the service never answers.
        std::fprintf(stderr,
                     "ostrand-range: the ranging service did not report Ready within %.0f s (is this program "
                     "entitled in <root>/etc/ostrand/entitlements.plist?)\n",
                     arguments->readyTimeout);
        return 1;
    }

    const GVRemoteDevice device{lumoAddressBytes(peer), std::nullopt, 0, std::nullopt};
    const platform::Dictionary rangingOptions{
        {GVP2PArgsRangingRole, platform::Value(static_cast<int64_t>(arguments->role))},
        {GVDebugConfigArgSolutionVariant,
         platform::Value(
             static_cast<int64_t>(arguments->raw ? GVLumoSolutionNotSensorFused : GVLumoSolutionSensorFused))},
    };
    // The || keeps the order: start is sent only after configure has been answered with success.
    // If either fails, the program exits without sending stop.
    if (!call("configure", [&](GVReplyBlock r) { service->configureForP2PRanging(device, rangingOptions, r); }) ||
        !call("start", [&](GVReplyBlock r) { service->startP2PRanging(device, r); })) {
        return 1;
    }
    std::fprintf(stderr, "ostrand-range: ranging to %s\n", sim::formatMacAddress(peer).c_str());

    // The clock starts after the start reply, so setup time does not count against --seconds. The
    // cast is needed because fractional seconds do not convert implicitly to the clock's ticks.
    // Without --seconds this is simply the current time, and the loop does not consult it.
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(arguments->seconds.value_or(0)));
    // Solutions are printed from the client's callbacks while this thread sleeps. The 20 ms step
    // sets roughly how late an interrupt or the end time is noticed.
    while (!gInterrupted && (!arguments->seconds || std::chrono::steady_clock::now() < end)) {
        std::this_thread::sleep_for(20ms);
    }
    // Reached after an interrupt as well as after the time has run out; the exit status is 0 only
    // when the service confirms the stop.
    return call("stop", [&](GVReplyBlock r) { service->stopP2PRanging(device, r); }) ? 0 : 1;
}
