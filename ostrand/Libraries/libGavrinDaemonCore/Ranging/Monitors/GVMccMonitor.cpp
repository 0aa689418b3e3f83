/*
 * Country codes come in two ways: cell information from the telephony client passes through the
 * delegate to onCellMonitorUpdate, and codes asked for directly pass through handleMccQueryResult.
 * Both lead to processMcc, which converts the code through a cache, stores the result for the slot
 * and gives it to bubbleUp, where a report equal to the slot's last one is dropped. When a later
 * cell update has no usable code, the stored country is reported again as last known instead of
 * being erased. Airplane mode blocks this path and wipes what both slots remember. The delegate's
 * answers are also dropped until startMonitoring has run.
 */
#include "GVMccMonitor.h"

#include <cctype>
#include <cmath>

#include "LumoLog.h"

namespace tel = platform::telephony;

namespace {

const platform::log::Channel &log() { return lumo::generalLog(); }

// Logs therefore show slots as 0 and 1, while the telephony client's own numbers for them are 1
// and 2.
int slotNumber(GVMccMonitor::SimSlot slot) { return static_cast<int>(slot); }

// An integer a number reads as exactly; nothing for a fraction or a value beyond 64 bits.
std::optional<int64_t> exactInteger(const platform::Value &v) {
    // A boolean counts as an integer here, before the floating-point checks are reached.
    if (v.isInteger() || v.isBool()) {
        return v.int64Value();
    }
    const std::optional<double> d = v.doubleValue();
    // The limit lies just under 2^63 (about 9.223e18), so the cast below cannot overflow; NaN and
    // infinity are refused first. 310.0 gives 310, while 310.5 gives nothing.
    if (!d || !std::isfinite(*d) || std::floor(*d) != *d || std::fabs(*d) >= 9.2e18) {
        return std::nullopt;
    }
    return static_cast<int64_t>(*d);
}

// For these technologies mccFromCellInfo also weighs the sid and nid, and may fall back to the
// derived code list.
bool isCdma(const std::string &rat) {
    return rat == tel::kRatCdma1x || rat == tel::kRatCdmaEvdo || rat == tel::kRatCdmaHybrid;
}

std::string describe(const std::optional<std::string> &text) { return text ? *text : std::string("(null)"); }
std::string describe(const std::optional<platform::ErrorValue> &error) {
    return error ? error->description() : std::string("(null)");
}

} // namespace

// A missing client or connection does not stop construction: without a client the queries return
// early, and without a connection toCountryIso fails for each code it is asked about.
GVMccMonitor::GVMccMonitor(std::shared_ptr<platform::DispatchQueue> queue, Callback callback,
                           LumoRegulatoryCompliance &compliance)
    : fQueue(std::move(queue)), fDelegate(std::make_shared<QYClientDelegate>()), fCallback(std::move(callback)),
      fCompliance(compliance), fAlive(std::make_shared<int>(0)) {
    const auto service = tel::service();
    fClient = service->createClient(fQueue);
    fConnection = service->createServerConnection(kMccMonitorClientName, fQueue);
    if (!fConnection) {
        log().notice("regulatory,geo,mcc,Failed to create QY connection");
    }
    // Entries that are not valid match no report, so the first one for a slot goes out even if its
    // ISO code is empty.
    fLastReports[SimSlot::Sim1] = MccIsoUpdate{};
    fLastReports[SimSlot::Sim2] = MccIsoUpdate{};
    // The lambda holds a bare this, so the destructor has to empty this callback before the
    // monitor goes away.
    fDelegate->fOnCellMonitorUpdateCb = [this](const tel::SubscriptionContext *context, const platform::Value *info) {
        onCellMonitorBlock(context, info);
    };
    if (fClient) {
        fClient->setDelegate(fDelegate);
    }
}

// Query completions hold the delegate weakly and reach the monitor through this callback alone, so
// emptying it cuts off answers that arrive late, even if something else still keeps the delegate
// alive.
GVMccMonitor::~GVMccMonitor() { fDelegate->fOnCellMonitorUpdateCb = nullptr; }

void GVMccMonitor::onCellMonitorBlock(const tel::SubscriptionContext *context, const platform::Value *info) {
    // Answers to copyCellInfo pass here too, not just updates the client sends by itself, so a
    // query made before startMonitoring has its cell answer dropped.
    if (!fMonitoring) {
        log().notice("regulatory,geo,mcc,notMonitoring");
        return;
    }
    if (context && info) {
        onCellMonitorUpdate(*context, *info);
    }
}

bool GVMccMonitor::startMonitoring() {
    // Set before the queries, because onCellMonitorBlock would otherwise discard their answers.
    fMonitoring = true;
    queryCellInfoAndMcc(1);
    queryCellInfoAndMcc(2);
    return true;
}

// Asks for the cells and for the code itself. The cell answer arrives in a completion, while the
// code is returned directly and then queued by handleMccQueryResult.
void GVMccMonitor::queryCellInfoAndMcc(int telephonySlot) {
    const tel::SubscriptionContext context{telephonySlot};
    const std::optional<SimSlot> slot = slotFromContext(context);
    log().notice("regulatory,geo,mcc,queryQY,slot,%d", slot ? slotNumber(*slot) : -1);
    if (!fClient || !slot) {
        return;
    }
    std::weak_ptr<QYClientDelegate> delegate = fDelegate;
    fClient->copyCellInfo(
        context, [delegate, context](std::optional<platform::Value> info, std::optional<platform::ErrorValue>) {
            auto d = delegate.lock();
            if (d && info && d->fOnCellMonitorUpdateCb) {
                d->fOnCellMonitorUpdateCb(&context, &*info);
            }
        });
    // The last known code is asked for only when the current one is missing or came with an error,
    // so a usable current code is never followed by an older one from this query.
    const tel::MccAnswer current = fClient->copyMobileCountryCode(context);
    if (!handleMccQueryResult(*slot, current, false)) {
        log().notice("regulatory,CurrentMcc,cantObtain,error,%@", describe(current.error));
        const tel::MccAnswer lastKnown = fClient->copyLastKnownMobileCountryCode(context);
        if (!handleMccQueryResult(*slot, lastKnown, true)) {
            log().notice("regulatory,LastKnownMcc,cantObtain,error,%@", describe(lastKnown.error));
        }
    }
}

// Returns whether the answer was usable, not whether it was reported: the conversion happens later
// on the queue. A code that is present but empty counts as usable, so it also keeps the caller
// from asking for the last known one.
bool GVMccMonitor::handleMccQueryResult(SimSlot slot, const tel::MccAnswer &answer, bool isLastKnown) {
    log().notice("regulatory,%sMcc,slot,%d,mcc,%@,error,%@", isLastKnown ? "lastKnown" : "Current", slotNumber(slot),
                 describe(answer.mcc), describe(answer.error));
    if (!answer.mcc || answer.error) {
        return false;
    }
    std::weak_ptr<int> alive = fAlive;
    // The code is copied into the block because the answer belongs to the caller. The weak token
    // turns the block into a no-op if the monitor is destroyed before it runs.
    fQueue->async([this, alive, slot, mcc = *answer.mcc, isLastKnown] {
        if (alive.lock()) {
            processMcc(slot, mcc, isLastKnown);
        }
    });
    return true;
}

// Asks for the cells without the separate code queries. An unknown slot is still passed to the
// client, but its answer is refused in onCellMonitorUpdate.
void GVMccMonitor::queryCellInfo(int telephonySlot) {
    const tel::SubscriptionContext context{telephonySlot};
    const std::optional<SimSlot> slot = slotFromContext(context);
    log().notice("regulatory,geo,mcc,queryQY,slot,%d", slot ? slotNumber(*slot) : -1);
    if (!fClient) {
        return;
    }
    std::weak_ptr<QYClientDelegate> delegate = fDelegate;
    fClient->copyCellInfo(
        context, [delegate, context](std::optional<platform::Value> info, std::optional<platform::ErrorValue> error) {
            if (error) {
                log().error("regulatory,geo,mcc,copyCellInfo,error,%@", *error);
            }
            auto d = delegate.lock();
            if (d && info && d->fOnCellMonitorUpdateCb) {
                d->fOnCellMonitorUpdateCb(&context, &*info);
            }
        });
}

void GVMccMonitor::queryCellInfoOfBothSlots() {
    queryCellInfo(1);
    queryCellInfo(2);
}

// Decides between taking the new code and keeping the old country with a weaker claim.
void GVMccMonitor::onCellMonitorUpdate(const tel::SubscriptionContext &context, const platform::Value &info) {
    if (fAirplaneMode) {
        log().notice("regulatory,geo,mcc,processCellInfo,ignoreInAirplaneMode");
        return;
    }
    const std::optional<SimSlot> slot = slotFromContext(context);
    if (!slot) {
        log().error("regulatory,geo,mcc,onCellMonitorUpdate,invalidSimSlot");
        return;
    }
    const MccFromCellInfo mcc = mccFromCellInfo(&info);
    const std::string &current = fCurrentIsoFromMcc[*slot];
    // With nothing stored there is nothing to downgrade, so even an invalid code is processed: an
    // empty one becomes an empty ISO, and "000" goes through the normal conversion.
    if (mcc.valid || current.empty()) {
        log().notice("regulatory,geo,mcc,onCellMonitorUpdate,slot,%d,mccValid,%d,mcc,%s,fCurrentIsoFromMcc,%s,"
                     "usingTheseValuesFromQY",
                     slotNumber(*slot), mcc.valid, mcc.mcc, current);
        processMcc(*slot, mcc.mcc, false);
        return;
    }
    log().notice("regulatory,geo,mcc,onCellMonitorUpdate,slot,%d,mccValid,%d,mcc,%s,fCurrentIsoFromMcc,%s,"
                 "downgradingCurrentToLastKnown",
                 slotNumber(*slot), 0, mcc.mcc, current);
    // If slot Sim1 holds "US" and its update has no serving cell, "US" is reported with
    // isLastKnown true. The stored value stays, so further updates of that kind give the same
    // report and bubbleUp drops them.
    bubbleUp(*slot, current, true);
}

std::optional<GVMccMonitor::SimSlot> GVMccMonitor::slotFromContext(const tel::SubscriptionContext &context) {
    switch (context.slot) {
    case 1:
        return SimSlot::Sim1;
    case 2:
        return SimSlot::Sim2;
    default:
        return std::nullopt;
    }
}

// Walks the cells in order and stops at the first serving cell that yields a number. Malformed
// entries are logged and passed over, so one bad cell does not hide a good one after it.
GVMccMonitor::MccFromCellInfo GVMccMonitor::mccFromCellInfo(const platform::Value *info) {
    MccFromCellInfo result;
    const platform::Value *cells = info ? info->find(tel::kCellsKey) : nullptr;
    if (!cells || !cells->array()) {
        return result;
    }
    std::optional<platform::Value> taken;
    for (const platform::Value &cell : *cells->array()) {
        if (!cell.isDictionary()) {
            log().notice("lvalue cellDict is not of type VXDictionary");
            continue;
        }
        const platform::Value *type = cell.find(tel::kCellTypeKey);
        if (!type || !type->isString()) {
            log().notice("lvalue cellType is not of type VXString");
            continue;
        }
        if (*type->string() != tel::kCellTypeServing) {
            continue;
        }
        const platform::Value *mccRef = cell.find(tel::kCellMccKey);
        // A code of the wrong type is treated as absent, which still lets a CDMA cell offer its
        // derived list below.
        if (mccRef && !mccRef->isNumber()) {
            log().notice("lvalue mccRef is not of type VXNumber");
            mccRef = nullptr;
        }
        const platform::Value *rat = cell.find(tel::kCellRatKey);
        bool cdma = false;
        if (!rat || !rat->isString()) {
            log().notice("lvalue ratStr is not of type VXString");
        } else {
            cdma = isCdma(*rat->string());
        }
        if (mccRef) {
            const platform::Value *sid = cell.find(tel::kCellSidKey);
            const platform::Value *nid = cell.find(tel::kCellNidKey);
            // The sid and nid check needs a CDMA cell with both fields; in other cases the cell's
            // code is taken as it is.
            if (!cdma || !sid || !nid) {
                taken = *mccRef;
                break;
            }
            if (!sid->isNumber()) {
                log().notice("lvalue sid is not of type VXNumber");
                sid = nullptr;
            }
            if (!nid->isNumber()) {
                log().notice("lvalue nid is not of type VXNumber");
                taken = *mccRef;
                break;
            }
            const std::optional<int64_t> s = sid ? exactInteger(*sid) : std::nullopt;
            const std::optional<int64_t> n = exactInteger(*nid);
            // A CDMA cell whose sid and nid are both 0 is not believed, and the search moves to
            // the next cell. With sid 0 and nid 5 its code is taken.
            if (s && n && *s == 0 && *n == 0) {
                log().notice("regulatory,geo,mcc,cdmaRatWithInvalidContents,mcc,%@,sid,%d,nid,%d", *mccRef, 0, 0);
                continue;
            }
            taken = *mccRef;
            break;
        }
        // Reached when the serving cell has no numeric code of its own. Only the first entry of
        // the list is considered, and only for CDMA.
        const platform::Value *derived = cdma ? cell.find(tel::kCellDerivedMccListKey) : nullptr;
        if (!derived) {
            continue;
        }
        if (!derived->isArray()) {
            log().notice("lvalue derivedMccList is not of type VXArray");
            continue;
        }
        if (derived->array()->empty()) {
            continue;
        }
        const platform::Value &first = derived->array()->front();
        if (first.isNumber()) {
            taken = first;
            break;
        }
        log().notice("lvalue mccRef is not of type VXNumber");
    }
    log().notice("regulatory,geo,mcc,onCellMonitorUpdate,toMcc,finalMccRef,%@",
                 taken ? taken->description() : std::string("(null)"));
    if (!taken) {
        return result;
    }
    const std::optional<int64_t> value = exactInteger(*taken);
    // 310 or 310.0 becomes "310" and valid. 0 or 310.5 becomes "000" and stays invalid, which
    // onCellMonitorUpdate treats as a lost code if a country is stored.
    if (value && *value != 0) {
        result.mcc = std::to_string(*value);
        result.valid = true;
    } else {
        result.mcc = "000";
    }
    return result;
}

void GVMccMonitor::processMcc(SimSlot slot, const std::string &mcc, bool isLastKnown) {
    // Checked here as well as in onCellMonitorUpdate, because a block queued by
    // handleMccQueryResult can run after airplane mode has been switched on.
    if (fAirplaneMode) {
        log().notice("regulatory,geo,mcc,processMcc,ignoreInAirplaneMode");
        return;
    }
    std::string iso = mcc.empty() ? std::string() : getIsoFromMcc(mcc);
    // Stored before reporting and whatever isLastKnown says, since onCellMonitorUpdate later falls
    // back on this value. A failed conversion stores an empty string.
    fCurrentIsoFromMcc[slot] = iso;
    bubbleUp(slot, std::move(iso), isLastKnown);
}

std::string GVMccMonitor::getIsoFromMcc(const std::string &mcc) {
    if (auto it = fMccCache.find(mcc); it != fMccCache.end()) {
        log().notice("regulatory,geo,mcc,%s,isCountryCode,%s,fromCache", mcc, it->second);
        return it->second;
    }
    std::optional<std::string> iso = convertMccToIso(mcc);
    if (!iso) {
        return {}; // asked again next time
    }
    // An empty ISO that the server did return is cached too; only a failed lookup is left out.
    fMccCache[mcc] = *iso;
    return *iso;
}

std::optional<std::string> GVMccMonitor::convertMccToIso(const std::string &mcc) {
    // Read once and then kept for the monitor's lifetime, so a later change of the setting has no
    // effect on this object.
    if (!fTestMcc) {
        fTestMcc = fCompliance.getChannel5CountryTestMcc();
    }
    // Comes before the test code, so "901" keeps its own key even if the test code is also "901".
    // Neither special key needs the server connection.
    if (mcc == "901") {
        return std::string("_SPL::MCC::901");
    }
    if (!fTestMcc->empty() && *fTestMcc == mcc) {
        return std::string("_SPL::MCC::CH5ONLY");
    }
    return toCountryIso(mcc);
}

std::optional<std::string> GVMccMonitor::toCountryIso(const std::string &mcc) {
    if (mcc.empty()) {
        return std::string();
    }
    if (!fConnection) {
        log().error("regulatory,geo,mcc,toCountryIso,noConnection,mcc,%s", mcc);
        return std::nullopt;
    }
    const tel::IsoAnswer answer = fConnection->copyIsoForMcc(mcc);
    if (answer.domain != 0 || !answer.iso) {
        log().error("regulatory,geo,mcc,toCountryIso,_QYServerConnectionCopyISOForMCC failed,domain,%d,error,%d",
                    answer.domain, answer.error);
        return std::nullopt;
    }
    std::string iso = *answer.iso;
    // Upper case gives one spelling for later comparisons, so "us" becomes "US". The cast to
    // unsigned char is needed because toupper is undefined for negative char values.
    for (char &c : iso) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (iso.empty()) {
        log().notice("regulatory,geo,mcc,%s,countryCode,empty", mcc);
    } else {
        log().notice("regulatory,geo,mcc,%s,isCountryCode,%s", mcc, iso);
    }
    return iso;
}

void GVMccMonitor::bubbleUp(SimSlot slot, std::string iso, bool isLastKnown) {
    const bool simulateOos = fCompliance.isMccOutOfServiceTest();
    if (!fCallback) {
        return;
    }
    // The simulated outage replaces whatever was to be reported with an empty, current value, so
    // repeats are dropped by the comparison below. fCurrentIsoFromMcc keeps the real country.
    if (simulateOos) {
        iso.clear();
        isLastKnown = false;
    }
    const MccIsoUpdate &last = fLastReports[slot];
    // Both the ISO code and the flag must match: "US" current followed by "US" last known is a
    // change and goes out.
    if (last.valid && last.iso == iso && last.isLastKnown == isLastKnown) {
        log().notice("regulatory,geo,mcc,NotBubbledUp,slot,%d,mcc,%s,isLastKnown,%d,simulateOOS,%d", slotNumber(slot),
                     iso, isLastKnown, simulateOos);
        return;
    }
    log().notice("regulatory,geo,mcc,bubbledUp,slot,%d,mcc,%s,isLastKnown,%d,simulateOOS,%d", slotNumber(slot), iso,
                 isLastKnown, simulateOos);
    fCallback(slot, iso, isLastKnown);
    fLastReports[slot] = MccIsoUpdate{true, iso, isLastKnown};
}

void GVMccMonitor::setAirplaneMode(bool on) {
    if (fAirplaneMode == on) {
        log().notice("regulatory,geo,mcc,noChangeInAirplaneModeStatus,%d", on);
        return;
    }
    fAirplaneMode = on;
    if (on) {
        for (SimSlot slot : {SimSlot::Sim1, SimSlot::Sim2}) {
            // Forgetting the last report lets the first one after airplane mode go out even for
            // the same country, and clearing the ISO prevents a downgrade to the country from
            // before. Nothing is reported to the owner here.
            fLastReports[slot] = MccIsoUpdate{};
            fCurrentIsoFromMcc[slot].clear();
        }
        return;
    }
    // The flag is already off at this point; otherwise onCellMonitorUpdate would ignore the
    // answers.
    queryCellInfo(1);
    queryCellInfo(2);
}
