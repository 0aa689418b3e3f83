// The daemon as a process of its own for one test: a laid-out state root, `ostrand` started on a
// bus with its log in a file the test reads while it runs, killed and waited for by its pid when
// the object goes. And a ranging client through the client library that records what it gets.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/GVClientKeys.h"
#include "platform/client/GVServiceClient.h"
#include "platform/testing/child_process.h"
#include "platform/testing/host_programs.h"
#include "range_output.h"
#include "state_root.h"

namespace daemon_testing {

using namespace std::chrono_literals;

inline std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

inline std::string busctlPath() { return platform::testing::hostProgram("busctl"); }

// The default scenario with `count` peers at distinct places ahead of the device, the first the
// default one, MAC addresses 02:00:00:00:00:01 upwards.
std::string scenarioWithPeers(int count);

class DaemonProcess {
public:
    struct Options {
        std::string bus;
        std::vector<std::string> entitled{selfExecutable()};
        std::optional<std::string> scenarioText;
    };

    explicit DaemonProcess(const Options &options) {
        char folder[] = "/tmp/ostrand-daemon-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            throw std::runtime_error("cannot make a state root");
        }
        fRoot = folder;
        StateRootLayout layout;
        layout.entitledExecutables = options.entitled;
        std::string error;
        if (!layOutStateRoot(fRoot, layout, &error)) {
            throw std::runtime_error(error);
        }
        fLog = fRoot + "/daemon.log";
        std::vector<std::string> args{"/bin/sh",  "-c",  "log=\"$1\"; shift; exec \"$@\" >\"$log\" 2>&1",
                                      "sh",       fLog,  OSTRAND_DAEMON,
                                      "--root",   fRoot, "--bus",
                                      options.bus};
        if (options.scenarioText) {
            const std::string path = fRoot + "/scenario.json";
            std::ofstream(path) << *options.scenarioText;
            args.push_back("--scenario");
            args.push_back(path);
        }
        ::setenv("OSTRAND_LOG_STDERR", "1", 1);
        fProcess = std::make_unique<platform::testing::ChildProcess>(args);
    }
    ~DaemonProcess() {
        fProcess.reset();
        std::error_code ec;
        std::filesystem::remove_all(fRoot, ec);
    }

    pid_t pid() const { return fProcess->pid(); }
    const std::string &root() const { return fRoot; }
    // Kills it now; its log stays readable.
    void stop() { fProcess->kill(), fProcess->wait(); }

    std::string log() const {
        std::ifstream in(fLog);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    size_t count(const std::string &fragment) const {
        const std::string text = log();
        size_t n = 0;
        for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
            ++n;
        }
        return n;
    }
    bool waitForLog(const std::string &fragment, size_t times = 1, std::chrono::milliseconds bound = 60s) const {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (count(fragment) < times) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // Rewrites the entitlements file: nothing granted to anyone.
    void revokeEntitlements() const {
        StateRootLayout layout;
        std::string error;
        layOutStateRoot(fRoot, layout, &error);
    }

private:
    std::string fRoot;
    std::string fLog;
    std::unique_ptr<platform::testing::ChildProcess> fProcess;
};

// A client object that keeps every callback; the waits are bounded.
class Recorder : public GVRangingClientProtocol {
public:
    uint32_t implementedCallbacks() const override { return GVRangingClientCallbackAll; }
    void didFailWithError(const platform::ErrorValue &error) override { add("error " + std::to_string(error.code)); }
    void rangingServiceDidUpdateState(uint64_t state) override { add("state " + std::to_string(state)); }
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &s) override {
        std::lock_guard<std::mutex> lock(fMutex);
        solutions.insert(solutions.end(), s.begin(), s.end());
        fChanged.notify_all();
    }
    void rangingRequestDidUpdateStatus(uint64_t status) override { add("status " + std::to_string(status)); }
    void remoteDevice(const GVRemoteDevice &, int64_t state) override { add("device " + std::to_string(state)); }

    GVReplyBlock reply(const std::string &name) {
        return [this, name](bool success, const std::optional<platform::ErrorValue> &error) {
            std::string line = name + (success ? " true" : " false");
            if (error) {
                line += " " + error->domain + " " + std::to_string(error->code);
            }
            add(line);
        };
    }
    template <class P> bool waitFor(P done, std::chrono::milliseconds bound = 60s) {
        std::unique_lock<std::mutex> lock(fMutex);
        return fChanged.wait_for(lock, bound, done);
    }
    bool waitForLines(size_t n) {
        return waitFor([&] { return lines.size() >= n; });
    }
    std::vector<std::string> takeLines() {
        std::lock_guard<std::mutex> lock(fMutex);
        return std::exchange(lines, {});
    }
    std::vector<GVLumoSolution> takeSolutions() {
        std::lock_guard<std::mutex> lock(fMutex);
        return std::exchange(solutions, {});
    }

    std::vector<std::string> lines;
    std::vector<GVLumoSolution> solutions;

private:
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(fMutex);
        lines.push_back(std::move(line));
        fChanged.notify_all();
    }
    std::mutex fMutex;
    std::condition_variable fChanged;
};

// One client of the ranging service, connected and seen Ready.
struct RangingClient {
    explicit RangingClient(const std::string &bus, const std::string &name = "ranging-test") {
        platform::client::ServiceClientOptions options;
        options.bus = platform::ipc::BusAddress::at(bus);
        service = platform::client::GVRangingServiceClient::create(options, recorder);
        if (service) {
            service->connectWithClientInfo({{GVProcessNameKey, platform::Value(name)},
                                            {GVProcessIdentifierKey, platform::Value(int64_t{::getpid()})}});
        }
    }
    bool ready() {
        return service && recorder->waitFor([&] {
            return std::find(recorder->lines.begin(), recorder->lines.end(), "state 2") != recorder->lines.end();
        });
    }
    // Runs a command and waits for its reply line and the `more` lines the command sends after it.
    // Request statuses come on the daemon's delivery path, in no set order with the reply, so they
    // are left out.
    std::vector<std::string> run(const std::function<void(GVReplyBlock)> &command, size_t more = 0) {
        recorder->takeLines();
        command(recorder->reply("reply"));
        std::vector<std::string> lines;
        recorder->waitFor([&] {
            lines.clear();
            std::copy_if(recorder->lines.begin(), recorder->lines.end(), std::back_inserter(lines),
                         [](const std::string &line) { return line.rfind("status ", 0) != 0; });
            const auto reply = std::find_if(lines.begin(), lines.end(),
                                            [](const std::string &line) { return line.rfind("reply ", 0) == 0; });
            return reply != lines.end() && static_cast<size_t>(lines.end() - reply) > more;
        });
        recorder->takeLines();
        return lines;
    }

    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<platform::client::GVRangingServiceClient> service;
};

inline GVRemoteDevice peerDevice(uint64_t mac) { return {lumoAddressBytes(mac), std::nullopt, 0, std::nullopt}; }

} // namespace daemon_testing
