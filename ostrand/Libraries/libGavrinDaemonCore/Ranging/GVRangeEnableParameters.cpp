/*
 * Reads a dictionary of debug options, checks them and writes the accepted ones into the
 * range-enable parameters. One pass runs in a fixed order and stops at the first rejection, which
 * fills the caller's error; fields stored before that point keep their new values. An absent or
 * non-numeric option leaves its field as it was. Some options count only as a group, so one
 * missing member makes the whole group ignored without an error.
 */
#include "GVRangeEnableParameters.h"

#include <bitset>
#include <exception>
#include <optional>
#include <string>

#include "GVErrors.h"
#include "LumoLog.h"
#include "LumoTypes.h"
#include "platform/client/GVClientKeys.h"

namespace {

using platform::Value;

// Holds the options and the parameters by reference and the error by pointer, so the three must
// outlive it. Its checking methods return true for "go on", which includes options that are
// absent, and false once an error has been reported.
class Parser {
public:
    Parser(const platform::Dictionary &options, lumo::RangeEnableParameters &params, platform::ErrorValue *error)
        : fOptions(options), fParams(params), fError(error) {}

    // A value that is a number; any other kind reads as absent.
    std::optional<Value> number(const char *key) const {
        auto it = fOptions.find(key);
        if (it == fOptions.end() || !it->second.isNumber()) {
            return std::nullopt;
        }
        return it->second;
    }

    // Dereferences the conversion without a check, so the value must come from number(), which has
    // already filtered out other kinds.
    static int32_t test(const Value &v) { return *v.int32Value(); }
    // Goes through an unsigned 64-bit value, so a narrower field keeps the low bits: 261 stored as
    // uint8_t becomes 5.
    template <class T> static T stored(const Value &v) {
        return static_cast<T>(static_cast<uint64_t>(*v.int64Value()));
    }

    // Logs the rejection and hands back the error; always false.
    bool fail(const char *line, std::optional<int32_t> value, const char *description) {
        if (line) {
            if (value) {
                lumo::generalLog().error(line, *value);
            } else {
                lumo::generalLog().error(line);
            }
        }
        // The caller may pass no error object; the rejection is then visible only in the log and
        // the false result.
        if (fError) {
            *fError = GVCreateError(100, platform::Dictionary{{kGVLocalizedDescriptionKey, Value(description)}});
        }
        return false;
    }

    // Logs the field after the conversion, so the line shows what was really stored, not the
    // number as the dictionary gave it.
    template <class T> void store(std::optional<T> &field, const Value &v, const char *line) {
        field = stored<T>(v);
        lumo::generalLog().notice(line, *field);
    }

    // A field the chip library checks on its low 8 bits.
    template <class Convert>
    bool converted(const char *key, std::optional<uint8_t> &field, Convert convert, const char *success,
                   const char *rejection, const char *description) {
        // An absent option is no failure, and the field keeps what the caller put there.
        auto v = number(key);
        if (!v) {
            return true;
        }
        try {
            // Only whether the conversion throws matters; its result is dropped. The check and the
            // stored byte agree: 261 is checked as 5 and stored as 5.
            convert(static_cast<uint32_t>(test(*v)) & 0xFF);
        } catch (const std::exception &) {
            return fail(rejection, test(*v), description);
        }
        store(field, *v, success);
        return true;
    }

    // A field stored and logged without a test.
    template <class T> void untested(const char *key, std::optional<T> &field, const char *success) {
        if (auto v = number(key)) {
            store(field, *v, success);
        }
    }

    // Exactly one of the four antenna bits must be set, so 3, which names two antennas, is
    // refused.
    static bool singleAntenna(int32_t mask) { return mask == 1 || mask == 2 || mask == 4 || mask == 8; }
    // Neither no antenna nor all four at once is accepted: 0 and 15 fail, while 7 passes.
    static bool receiveMask(int32_t mask) { return mask != 0 && mask < 15; }
    // The sync antennas: one or two of the four, all among the receive antennas.
    static bool syncMask(int32_t sync, int32_t receive) {
        // The last test keeps the sync antennas a subset of the receive ones. Sync 5 with receive
        // 7 passes, since 5 & 7 is 5; with receive 6 it fails, since 5 & 6 is 4. Sync 7 fails on
        // its three bits whatever the receive mask is.
        return sync != 0 && std::bitset<4>(static_cast<uint32_t>(sync) & 0xF).count() <= 2 && (sync & receive) == sync;
    }

    bool run();

private:
    bool receivePair();
    bool secondPair();
    bool accessSlots();
    bool intervals();

    const platform::Dictionary &fOptions;
    lumo::RangeEnableParameters &fParams;
    platform::ErrorValue *fError;
};

bool Parser::receivePair() {
    auto rx = number(GVP2PArgsRxAntennaMask);
    auto sync = number(GVP2PArgsRxSyncSearchAntennaMask);
    // The two masks count only together, because the sync mask can be judged only against a
    // receive mask; one alone is ignored without a log line.
    if (!rx || !sync) {
        return true;
    }
    if (!receiveMask(test(*rx))) {
        return fail("[Range Params] got invalid rx_ant_mask: 0x%x", test(*rx), "got invalid rx_ant_mask.");
    }
    // Stored before the sync mask is checked, so a bad sync mask still leaves the new receive mask
    // in the parameters.
    store(fParams.rx_ant_mask, *rx, "[Range Params] got rx_ant_mask: 0x%x");
    if (!syncMask(test(*sync), test(*rx))) {
        return fail("[Range Params] got invalid rx_sync_search_ant_mask: 0x%x", test(*sync),
                    "got invalid rx_sync_search_ant_mask.");
    }
    store(fParams.rx_sync_search_ant_mask, *sync, "[Range Params] got rx_sync_search_ant_mask: 0x%x");
    return true;
}

bool Parser::secondPair() {
    auto tx = number(GVDebugConfigArgTxAntennaMask2);
    auto rx = number(GVDebugConfigArgRxAntennaMask2);
    auto sync = number(GVDebugConfigArgRxSyncSearchAntennaMask2);
    if (!tx || !rx || !sync) {
        return true;
    }
    // Three zeros are accepted as a set and stored as explicit zeros, skipping the mask checks. A
    // partly zero set gets no such pass: a transmit mask of 0 beside a receive mask of 3 is
    // rejected as an invalid transmit mask.
    const bool allZero = test(*tx) == 0 && test(*rx) == 0 && test(*sync) == 0;
    if (!allZero && !singleAntenna(test(*tx))) {
        return fail("[Range Params] got invalid tx_ant_mask2: 0x%x", test(*tx), "got invalid tx_ant_mask2.");
    }
    store(fParams.tx_ant_mask2, *tx, "[Range Params] got tx_ant_mask2: 0x%x");
    if (!allZero && !receiveMask(test(*rx))) {
        return fail("[Range Params] got invalid rx_ant_mask2: 0x%x", test(*rx), "got invalid rx_ant_mask2.");
    }
    store(fParams.rx_ant_mask2, *rx, "[Range Params] got rx_ant_mask2: 0x%x");
    if (!allZero && !syncMask(test(*sync), test(*rx))) {
        return fail("[Range Params] got invalid rx_sync_search_ant_mask2: 0x%x", test(*sync),
                    "got invalid rx_sync_search_ant_mask2.");
    }
    store(fParams.rx_sync_search_ant_mask2, *sync, "[Range Params] got rx_sync_search_ant_mask2: 0x%x");
    return true;
}

bool Parser::accessSlots() {
    auto low = number(GVDebugConfigArgNAccessSlotsMin);
    auto high = number(GVDebugConfigArgNAccessSlotsMax);
    if (!low || !high) {
        return true;
    }
    if (test(*low) < 1) {
        return fail("[Range Params] got invalid naccess_slots_min: %d", test(*low), "got invalid naccess_slots_min.");
    }
    store(fParams.naccess_slots_min, *low, "[Range Params] got naccess_slots_min: %d");
    if (test(*high) < 1) {
        // Passing no log line means this rejection is reported through the error alone.
        return fail(nullptr, std::nullopt, "got invalid naccess_slots_max.");
    }
    store(fParams.naccess_slots_max, *high, "[Range Params] got naccess_slots_max: %d");
    // The role is read from the dictionary, not from the parameters, so a role that the caller had
    // preset does not trigger these comparisons. With a minimum of 2 and a maximum of 4, role 0 is
    // refused and role 1 accepted; without a role the pair is not compared. Both limits are
    // already stored by now.
    if (auto role = number(GVP2PArgsRangingRole)) {
        if (test(*role) == 0 && test(*low) != test(*high)) {
            return fail("[Range Params] naccess_slots_min must equal naccess_slots_max for initiator.", std::nullopt,
                        "naccess_slots_min must equal naccess_slots_max for initiator.");
        }
        if (test(*role) == 1 && test(*low) > test(*high)) {
            return fail(
                "[Range Params] naccess_slots_min must be less than or equal to naccess_slots_max for responder.",
                std::nullopt, "naccess_slots_min must be less than or equal to naccess_slots_max for responder.");
        }
    }
    return true;
}

bool Parser::intervals() {
    auto low = number(GVDebugConfigArgRangingIntervalMin);
    auto high = number(GVDebugConfigArgRangingIntervalMax);
    if (!low || !high) {
        return true;
    }
    // The order of the two limits is tested before either is stored, so 200 with 100 changes
    // neither field. Equal limits pass.
    if (*high->int64Value() < test(*low)) {
        return fail("[Range Params] interval_min_ms must be less than or equal to interval_max_ms.", std::nullopt,
                    "interval_min_ms must be less than or equal to interval_max_ms.");
    }
    // 65535, the largest 16-bit value, still passes.
    if (test(*low) > 65535) {
        return fail("[Range Params] got invalid interval_min_ms: %d", test(*low), "got invalid interval_min_ms.");
    }
    store(fParams.interval_min_ms, *low, "[Range Params] got interval_min_ms: %d");
    if (test(*high) > 65535) {
        return fail("[Range Params] got invalid interval_max_ms: %d", test(*high), "got invalid interval_max_ms.");
    }
    store(fParams.interval_max_ms, *high, "[Range Params] got interval_max_ms: %d");
    return true;
}

bool Parser::run() {
    // Channel and role come first, and the short-circuit means a rejected channel ends the pass
    // before the role is looked at. The role is thereby checked before accessSlots() uses it.
    if (!converted(
            GVDebugConfigArgRFChannel, fParams.rf_channel,
            [](uint32_t raw) { Lumo::toChannelConfig(static_cast<int>(raw)); }, "[Range Params] got rf_channel: %d",
            "[Range Params] got invalid rf_channel: %d", "got invalid rf_channel.") ||
        !converted(
            GVP2PArgsRangingRole, fParams.ses_role, [](uint32_t raw) { Lumo::toSessionRole(raw); },
            "[Range Params] got role: %d", "[Range Params] got invalid role: %d", "got invalid role.")) {
        return false;
    }
    untested(GVP2PArgsRangingInterval, fParams.interval_ms, "[Range Params] got interval_ms: %d");
    // Unlike the receive masks, this one stands alone and is applied without any partner option.
    if (auto tx = number(GVP2PArgsTxAntennaMask)) {
        if (!singleAntenna(test(*tx))) {
            return fail("[Range Params] got invalid tx_ant_mask: 0x%x", test(*tx), "got invalid tx_ant_mask.");
        }
        store(fParams.tx_ant_mask, *tx, "[Range Params] got tx_ant_mask: 0x%x");
    }
    if (!receivePair() || !secondPair()) {
        return false;
    }
    if (auto soi = number(GVDebugConfigArgSOIRSSIThreshold2)) {
        // The signed 16-bit type keeps negative thresholds: -80 has the low bits 0xFFB0, which
        // read back as -80. The value is widened to 32 bits only for the log.
        fParams.soi_rssi_thd2 = stored<int16_t>(*soi);
        lumo::generalLog().notice("[Range Params] got soi_rssi_thd2: 0x%x",
                                  static_cast<int32_t>(*fParams.soi_rssi_thd2));
    }
    // One check serves both directions, so transmit and receive accept the same preamble codes,
    // and likewise the same packet types below.
    auto preamble = [](uint32_t raw) { Lumo::toPreambleCode(raw); };
    auto frame = [](uint32_t raw) { Lumo::toFrameConfig(raw); };
    if (!converted(GVP2PArgsTxPreamble, fParams.tx_preamble, preamble, "[Range Params] got tx_preamble: %d",
                   "[Range Params] got invalid tx_preamble: %d", "got invalid tx_preamble.") ||
        !converted(GVP2PArgsRxPreamble, fParams.rx_preamble, preamble, "[Range Params] got rx_preamble: %d",
                   "[Range Params] got invalid rx_preamble: %d", "got invalid rx_preamble.") ||
        !converted(GVP2PArgsTxPacketType, fParams.tx_pkt_type, frame, "[Range Params] got tx_pkt_type: %d",
                   "[Range Params] got invalid tx_pkt_type: %d", "got invalid tx_pkt_type.") ||
        !converted(GVP2PArgsRxPacketType, fParams.rx_pkt_type, frame, "[Range Params] got rx_pkt_type: %d",
                   "[Range Params] got invalid rx_pkt_type: %d", "got invalid rx_pkt_type.")) {
        return false;
    }
    if (auto flags = number(GVP2PArgsLumoDebugFlags)) {
        // Refuses what 16 unsigned bits cannot hold, since the conversion in stored() would not
        // report a value out of range.
        if (test(*flags) < 0 || test(*flags) > 65535) {
            return fail("[Range Params] got invalid debug_flags: %d", test(*flags), "got invalid debug_flags.");
        }
        store(fParams.debug_flags, *flags, "[Range Params] got debug_flags: %d");
    }
    if (auto dual = number(GVP2PArgsDualRangingMode)) {
        // The option is a number used as a switch, so 2 is refused instead of being read as "on".
        if (test(*dual) != 0 && test(*dual) != 1) {
            return fail("[Range Params] got invalid dual_ranging_enable: %d", test(*dual),
                        "got invalid dual_ranging_enable.");
        }
        store(fParams.dual_ranging_enable, *dual, "[Range Params] got dual_ranging_enable: %d");
    }
    // Each group checks and stores its own pair, so a rejected interval leaves access slots that
    // were accepted just before in place.
    if (!accessSlots() || !intervals()) {
        return false;
    }
    // These two cannot fail, so once the groups above have passed, the result is true.
    untested(GVDebugConfigArgRxMiniSlotSize, fParams.rx_mslot_sz_250us, "[Range Params] got rx_mslot_sz_250us: %d");
    untested(GVDebugConfigArgTxMiniSlotSize, fParams.tx_mslot_sz_250us, "[Range Params] got tx_mslot_sz_250us: %d");
    return true;
}

} // namespace

bool GVParseRangeEnableParameters(const platform::Dictionary *options, lumo::RangeEnableParameters &params,
                                  platform::ErrorValue *error) {
    // A null dictionary is an error here, while an empty one passes and changes nothing.
    if (!options) {
        lumo::generalLog().error("[Debug Options] No user debug options provided.");
        if (error) {
            *error = GVCreateError(
                100, platform::Dictionary{{kGVLocalizedDescriptionKey, Value("No user debug options provided.")}});
        }
        return false;
    }
    // The temporary parser lives until run() returns, so the references it holds stay valid
    // throughout.
    return Parser(*options, params, error).run();
}
