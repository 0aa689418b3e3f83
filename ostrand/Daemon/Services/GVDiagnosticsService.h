#pragma once
// The diagnostics service: entitled tools read the chip's information, hello and power
// statistics, trigger its log collection and store regulatory and chip debug overrides. It is
// itself the exported object of every diagnostics connection; the daemon never calls its clients.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GVChipDiagnostics.h"
#include "GVGlobalDebugSettings.h"
#include "GVService.h"
#include "platform/client/GVProtocols.h"
#include "platform/dispatch.h"

// The client framework's records made from the chip library's.
GVChipInfo GVMakeChipInfo(const Lumo::LumoChipInfo &info);
GVHelloResponse GVMakeHelloResponse(const Lumo::HelloResponse &hello);
GVGetPowerStatsResponse GVMakeGetPowerStatsResponse(const Lumo::GetPowerStatsResponse &stats);

class GVDiagnosticsService : public GVService,
                             public GVDiagnosticsServerProtocol,
                             public std::enable_shared_from_this<GVDiagnosticsService> {
public:
    inline static constexpr const char *kServiceName = "com.quenta.ostrand.rqm.diagnostics";
    inline static constexpr const char *kEntitlement = "com.quenta.ostrand.diagnostics";
    // The longest a hello or power-statistics request may hold a connection's thread.
    static constexpr uint64_t kMaxTimeoutMs = 60000;
    // How many connections' calls may run at once.
    static constexpr size_t kDeliveryThreads = 4;

    struct Options {
        // The ranging manager unless a test gives another; asked only when a call needs it.
        std::function<GVChipDiagnostics &()> chip;
        // The process-wide debug settings unless a test gives a store of its own.
        std::shared_ptr<GVGlobalDebugSettings> settings;
    };

    static std::shared_ptr<GVDiagnosticsService> create(Options options = {});

    std::string ipcServiceName() const override { return kServiceName; }
    // An entitled client's connection exports the service itself and has no remote interface.
    bool shouldAcceptNewConnection(const std::shared_ptr<platform::ipc::Connection> &connection) override;
    bool validateClientEntitlements(const platform::ipc::Connection &connection) const;

    void getChipInfo(std::function<void(const std::optional<GVChipInfo> &)> reply) override;
    void getPreflightInfo(std::function<void(const std::optional<platform::Dictionary> &)> reply) override;
    void hasFailedLumoUpdate(GVBoolReplyBlock reply) override;
    void sendHelloSync(uint64_t timeoutMs, std::function<void(const std::optional<GVHelloResponse> &)> reply) override;
    void getPowerStatsSync(uint64_t timeoutMs,
                           std::function<void(const std::optional<GVGetPowerStatsResponse> &)> reply) override;
    void triggerLogCollection(int64_t type, GVBoolReplyBlock reply) override;
    void setRegulatoryMcc(const std::optional<std::string> &mcc, GVBoolReplyBlock reply) override;
    void setRegulatoryIsoCountry(const std::optional<std::string> &isoCountry, GVBoolReplyBlock reply) override;
    void setRegulatoryAccessoryState(const std::optional<platform::Value> &state, GVBoolReplyBlock reply) override;
    void setLumoGlobalConfigParams(const std::optional<platform::Dictionary> &params, GVBoolReplyBlock reply) override;

    void handleRQMDisconnection();

    // The serial queue the next accepted connection delivers on: one of the service's own few,
    // in turn, so that connections run side by side and never on a queue of the ranging work.
    std::shared_ptr<platform::DispatchQueue> nextDeliveryQueue();

private:
    explicit GVDiagnosticsService(Options options);
    GVChipDiagnostics &chip() const { return fOptions.chip(); }
    bool store(const std::optional<platform::Value> &value, const char *key);

    Options fOptions;
    std::vector<std::shared_ptr<platform::DispatchQueue>> fDeliveryQueues;
    std::atomic<size_t> fNextDelivery{0};
};
