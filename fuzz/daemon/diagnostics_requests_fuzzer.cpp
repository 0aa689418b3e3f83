// The diagnostics service's operations on whatever a client can send: every call is answered
// exactly once, a debug level is stored only as a number from 1 to 3, a log-collection type
// outside 0 to 4 never reaches the chip, and no timeout handed on exceeds a minute.
#include <cstdlib>
#include <optional>

#include "GVDiagnosticsService.h"
#include "platform/client/GVClientKeys.h"
#include "variant_tree.h"

namespace {

// The first byte of an input picks one of five service calls, and that call must have given its
// reply by the time it returns. The fake chip behind the service does no work, but it aborts when
// a timeout or log reason reaches it out of range, so what is tested is the service's own limiting
// and refusing. Chip, settings and service live on from input to input; the debug level is removed
// before each call so that a stored level can come only from the current bytes.
class QuietChip : public GVChipDiagnostics {
public:
    bool getChipInfo(Lumo::LumoChipInfo &) override { return true; }
    std::unique_ptr<platform::Value> getPreflightInfo() override { return nullptr; }
    bool hasFailedLumoUpdate() override { return false; }
    std::optional<Lumo::HelloResponse> sendHelloSync(int64_t timeoutMs) override {
        check(timeoutMs);
        return Lumo::HelloResponse{};
    }
    std::optional<Lumo::GetPowerStatsResponse> getPowerStats(int64_t timeoutMs) override {
        check(timeoutMs);
        return std::nullopt;
    }
    bool triggerLogCollection(Lumo::LogDumpReason reason, const std::string &text) override {
        if (static_cast<uint32_t>(reason) > 3 || text.empty()) {
            std::abort();
        }
        return true;
    }

private:
    // Zero and the limit itself pass. Clients give unsigned 64-bit timeouts while this one is
    // signed, so 0xFFFFFFFFFFFFFFFF converted without a limit would arrive as -1; the lower bound
    // catches what the upper one would let through.
    static void check(int64_t timeoutMs) {
        if (timeoutMs < 0 || timeoutMs > static_cast<int64_t>(GVDiagnosticsService::kMaxTimeoutMs)) {
            std::abort();
        }
    }
};

// A reply block that counts its calls.
template <class T> std::function<void(const T &)> counted(int &calls) {
    return [&calls](const T &) { ++calls; };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Nothing here reads the machine's own preferences.
    setenv("OSTRAND_ROOT", "/nonexistent/ostrand-fuzz", 1);
    static auto *chip = new QuietChip;
    // One service for every input (it starts its delivery threads); its store is emptied per input.
    static auto *settings = new std::shared_ptr<GVGlobalDebugSettings>(std::make_shared<GVGlobalDebugSettings>());
    static auto *diagnostics = new std::shared_ptr<GVDiagnosticsService>(
        GVDiagnosticsService::create({[]() -> GVChipDiagnostics & { return *chip; }, *settings}));
    (*settings)->removeObjectForKey(GVDebugConfigArgDebugLevel);
    fuzzing::Input in(data, size);
    int calls = 0;
    const uint8_t operation = in.byte() % 5;
    unsigned deepest = 0;
    std::string error;
    // Built before the switch for all five operations, so cases 2 to 4 read their scalar from the
    // bytes left after the variant, or from zeros.
    const std::optional<platform::Value> value =
        platform::client::decodeValue(fuzzing::buildVariant(in, 1, deepest), error);
    switch (operation) {
    case 0: {
        platform::Dictionary params;
        if (value && value->dictionary()) {
            params = *value->dictionary();
        } else if (value) {
            // A value that is not a dictionary is filed under the debug-level key, so a bare
            // number or string tests the level without the input having to spell the key.
            params.emplace(GVDebugConfigArgDebugLevel, *value);
        }
        (*diagnostics)->setLumoGlobalConfigParams(params, counted<bool>(calls));
        // A level may be held as any of these three kinds, but it must read as 1, 2 or 3; one with
        // no integer reading aborts just as 0 or 4 does.
        for (auto kind : {platform::Value::Kind::Bool, platform::Value::Kind::Integer, platform::Value::Kind::Double}) {
            if (auto stored = (*settings)->objectForKey(GVDebugConfigArgDebugLevel, kind)) {
                const auto level = stored->int64Value();
                if (!level || *level < 1 || *level > 3) {
                    std::abort();
                }
            }
        }
        for (auto kind : {platform::Value::Kind::String, platform::Value::Kind::Data, platform::Value::Kind::Array,
                          platform::Value::Kind::Dictionary, platform::Value::Kind::Null}) {
            if ((*settings)->objectForKey(GVDebugConfigArgDebugLevel, kind)) {
                std::abort();
            }
        }
        break;
    }
    case 1:
        (*diagnostics)->setRegulatoryAccessoryState(value, counted<bool>(calls));
        break;
    case 2:
        (*diagnostics)->triggerLogCollection(in.scalar<int64_t>(), counted<bool>(calls));
        break;
    case 3:
        (*diagnostics)->sendHelloSync(in.scalar<uint64_t>(), counted<std::optional<GVHelloResponse>>(calls));
        break;
    default:
        (*diagnostics)
            ->getPowerStatsSync(in.scalar<uint64_t>(), counted<std::optional<GVGetPowerStatsResponse>>(calls));
        break;
    }
    // Checked straight after the call, with no wait: no reply and two replies both abort. The
    // reply block refers to this local counter, so it must not run after the function returns.
    if (calls != 1) {
        std::abort();
    }
    return 0;
}
