/*
 * Weighs SIM country codes, grid-cell fixes, airplane mode and a stored area against each other
 * and reports the regulatory area that results. Code, fix and airplane updates change a candidate
 * and then normally run refreshCurrentGeoArea, which ranks the candidates and sends the state
 * machine a known or last-known event when the outcome differs. The state handlers report the area
 * and run the timed search for a fix. fCurrentArea joins the two halves: the arbitration writes it
 * before sending the event, and the handlers read it, or replace it with the backoff key when a
 * search or a wait runs out.
 */
#include "GVGeoMonitor.h"

#include "LumoLog.h"
#include "platform/assert.h"
#include "platform/clock.h"

namespace {

const platform::log::Channel &log() { return lumo::generalLog(); }

// Ranges from 0 to 2, higher meaning stricter: ch5 = 1 with ch9 = 0 gives 1, both zero gives 2.
// bestMccCandidate uses it to choose between two valid codes that are equally fresh.
int restrictionCount(const RegulatoryCountryParams &params) { return (params.ch5 == 0) + (params.ch9 == 0); }

} // namespace

// One instance serves the whole process, so an age written by one monitor's constructor or a value
// written by readSearchSettings holds for the other monitors too.
GVGeoMonitor::Settings &GVGeoMonitor::settings() {
    static auto *shared = new Settings(); // never destroyed: the queue may still run at exit
    return *shared;
}

// Also clears searchSettingsRead, so the search values are read again at the next event in the
// last-known state. The two ages are read only in the constructor, so an existing monitor
// continues with the default ages.
void GVGeoMonitor::resetSettings() { settings() = Settings{}; }

const char *GVGeoMonitor::stateName(State state) {
    switch (state) {
    case State::Init:
        return "Init";
    case State::RegulatoryAreaKnown:
        return "RegulatoryAreaKnown";
    case State::RegulatoryAreaLastKnown:
        return "RegulatoryAreaLastKnown";
    case State::Backoff:
        return "Backoff";
    }
    return "GVGeoMonitor::State::Unknown";
}

const char *GVGeoMonitor::eventName(Event event) {
    switch (event) {
    case Event::Enter:
        return "Enter";
    case Event::Exit:
        return "Exit";
    case Event::RegulatoryAreaKnown:
        return "RegulatoryAreaKnown";
    case Event::RegulatoryAreaLastKnown:
        return "RegulatoryAreaLastKnown";
    case Event::BackoffTimer:
        return "BackoffTimer";
    case Event::LocationAuthorized:
        return "LocationAuthorized";
    case Event::LocationNotAuthorized:
        return "LocationNotAuthorized";
    case Event::LocationAvailable:
        return "LocationAvailable";
    case Event::LocationQueryTimeout:
        return "LocationQueryTimeout";
    case Event::LocationRetry:
        return "LocationRetry";
    case Event::TriggerLocationRequest:
        return "TriggerLocationRequest";
    }
    return "GVGeoMonitor::Event::Unknown";
}

// The compliance object is captured by reference and must outlive both the returned factory and
// the monitors it makes. The download options are copied into the factory.
GVGeoMonitorFactory GVGeoMonitor::factory(LumoRegulatoryCompliance &compliance,
                                          GVRegulatoryFileManager::Options downloadOptions) {
    return [&compliance, downloadOptions](std::shared_ptr<platform::DispatchQueue> queue,
                                          GVGeoMonitoring::AreaCallback onArea) -> std::unique_ptr<GVGeoMonitoring> {
        return std::make_unique<GVGeoMonitor>(std::move(queue), std::move(onArea), compliance, downloadOptions);
    };
}

// The machine gets a shared pointer with an empty deleter, because it is a member of this object
// and must not own it. The handlers are set before start, so that no event can reach a state
// without one.
GVGeoMonitor::GVGeoMonitor(std::shared_ptr<platform::DispatchQueue> queue, CountryChangeCallback onCountryChange,
                           LumoRegulatoryCompliance &compliance, GVRegulatoryFileManager::Options downloadOptions)
    : fMachine("regulatory,geo,sm", std::shared_ptr<GVGeoMonitor>(this, [](GVGeoMonitor *) {})),
      fOnCountryChange(std::move(onCountryChange)), fQueue(queue), fCompliance(compliance) {
    fMccMonitor = std::make_unique<GVMccMonitor>(
        queue,
        [this](GVMccMonitor::SimSlot slot, const std::string &iso, bool isLastKnown) {
            processMcc(slot, iso, isLastKnown);
        },
        compliance);
    fLocationMonitor = std::make_unique<GVLocationMonitor>(
        queue,
        [this](const std::string &region, bool isLastKnown, double timestamp) {
            processLocation(region, isLastKnown, timestamp);
        },
        [this](bool authorized) { processLocationAuthorized(authorized); }, compliance, downloadOptions);
    // Loads the stored area before any source reports, so that the first processLocation can
    // already see whether a special area is in force.
    readStoredArea();

    double seconds = 0;
    if (fCompliance.getTestMccAge(seconds)) {
        settings().maxMccAge = seconds;
    }
    if (fCompliance.getTestLocationAge(seconds)) {
        settings().maxLocationAge = seconds;
    }
    log().notice("regulatory,geo,mon,maxMccAge,%.1f", settings().maxMccAge);
    log().notice("regulatory,geo,mon,maxLocationAge,%.1f", settings().maxLocationAge);

    fMachine.setStateHandler(State::Init, &GVGeoMonitor::onStateInit);
    fMachine.setStateHandler(State::RegulatoryAreaKnown, &GVGeoMonitor::onStateRegulatoryAreaKnown);
    fMachine.setStateHandler(State::RegulatoryAreaLastKnown, &GVGeoMonitor::onStateRegulatoryAreaLastKnown);
    fMachine.setStateHandler(State::Backoff, &GVGeoMonitor::onStateBackoff);
    fMachine.setCallbackQueue(queue);
    fMachine.start(State::Init);
    log().notice("regulatory,geo,sm,init");
}

GVGeoMonitor::~GVGeoMonitor() {
    // The sources go first because their callbacks capture this and reach the state machine and
    // the candidates.
    fLocationMonitor.reset();
    fMccMonitor.reset();
    fBackoffAssertion.reset();
}

// Ticks are divided by 1e9 to give seconds, the unit of the maximum ages. Fix timestamps are
// subtracted from this value, so they must come from the same clock.
double GVGeoMonitor::now() const { return static_cast<double>(platform::clock::continuousTicks()) / 1e9; }

double GVGeoMonitor::locationAge() const { return fLocation.iso.empty() ? 0 : now() - fLocation.timestamp; }

// ---- what the provider calls ----

bool GVGeoMonitor::startMonitoring() {
    const bool mcc = fMccMonitor->startMonitoring();
    log().notice("regulatory,geo,monitor,fMccMonitor startMonitoring done, success, %d", mcc);
    // The location source is left unstarted when the country code source fails.
    // GVLocationMonitor::startMonitoring returns true once its request is posted, so a true result
    // does not mean that fixes are arriving.
    if (!mcc) {
        return false;
    }
    const bool location = fLocationMonitor->startMonitoring();
    log().notice("regulatory,geo,monitor,fLocationMonitor startMonitoring done, success, %d", location);
    return location;
}

void GVGeoMonitor::processAirplaneMode(bool on) {
    // The optional is empty until the first report, and an empty optional equals neither value. A
    // first report of "off" therefore passes this check and clears an airplane area left in the
    // store.
    if (fAirplaneMode == on) {
        return;
    }
    fAirplaneMode = on;
    if (on) {
        log().notice("regulatory,geo,monitor,processAirplaneMode,clearStoredRegionAndMccs");
        // The area is written to the store and not just to fStoredArea, because the refresh below
        // reads the store again. The country codes are dropped so that codes from before the
        // flight cannot count once the mode ends.
        setStoredRegulatoryArea(kAreaAirplane);
        fMcc[0] = MccGeoInfo{};
        fMcc[1] = MccGeoInfo{};
    } else {
        if (fStoredArea == kAreaAirplane) {
            clearStoredRegulatoryArea();
        }
        log().notice("regulatory,geo,mon,airplaneOff,queryQYCellInfo");
    }
    fMccMonitor->setAirplaneMode(on);
    // Must come after fAirplaneMode and the store are updated, since the arbitration reads both.
    refreshCurrentGeoArea();
}

void GVGeoMonitor::refreshAndTriggerLocation() {
    refreshCurrentGeoArea();
    processTriggerLocation();
}

void GVGeoMonitor::processTriggerLocation() {
    log().notice("regulatory,geo,processTriggerLocation");
    fMachine.handleEvent(Event::TriggerLocationRequest);
}

void GVGeoMonitor::forwardTestMcc(const std::string &mcc) {
    log().notice("regulatory,geo,monitor,forwardTestMcc,%s", mcc);
    // Goes through the country code monitor instead of straight to processMcc here, as that
    // monitor's callback is what delivers ISO codes. The false marks the code as current.
    fMccMonitor->processMcc(GVMccMonitor::SimSlot::Sim1, mcc, false);
}

// ---- the sources ----

void GVGeoMonitor::processMcc(GVMccMonitor::SimSlot simSlot, const std::string &iso, bool isLastKnown) {
    const int slot = static_cast<int>(simSlot) & 1;
    MccGeoInfo &candidate = fMcc[slot];
    if (fAirplaneMode == true) {
        log().notice("regulatory,geo,monitor,procesMcc,slot,%d,new,%s,%d,past,%s,%d,skip MCC update in airplane mode",
                     slot, iso, isLastKnown, candidate.iso, candidate.isLastKnown);
        return;
    }
    log().notice("regulatory,geo,monitor,procesMcc,slot,%d,new,%s,%d,past,%s,%d", slot, iso, isLastKnown, candidate.iso,
                 candidate.isLastKnown);
    // A code that turns last known keeps the moment it turned.
    if (!isLastKnown || !candidate.isLastKnown) {
        // With the default maximum age of 600, a code that turns last known at 1000 stays recent
        // until just before 1600. A repeated last-known report at 1200 does not extend that, while
        // a current report stamps the time anew.
        candidate.timestamp = now();
    }
    candidate.iso = iso;
    candidate.isLastKnown = isLastKnown;
    refreshCurrentGeoArea();
}

void GVGeoMonitor::processLocation(const std::string &region, bool isLastKnown, double timestamp) {
    log().notice("regulatory,geo,monitor,processLocation,%s,isLastKnown,%d,ts,%.2f", region, isLastKnown, timestamp);
    // A repeat of the same region with no search under way changes nothing but the age, so the
    // arbitration is skipped. During a search the fix must go on to the refresh, which sends the
    // LocationAvailable event that ends the search.
    if (region == fLocation.iso && isLocationRecent() && !fIsLocationMonitoringUpgraded && !fIsLocationNeeded) {
        fLocation.timestamp = timestamp;
        return;
    }
    fLocation.iso = region;
    fLocation.timestamp = timestamp;
    if (region != kRegionRestricted && isSpecialRegion(fStoredArea)) {
        log().notice("regulatory,geo,monitor,processLocation,clearStoredSpecialRegion");
        // A fix outside any restricted cell ends a special area, but never airplane mode's own.
        if (!(fStoredArea == kAreaAirplane && fAirplaneMode == true)) {
            clearStoredRegulatoryArea();
        }
    }
    refreshCurrentGeoArea();
}

void GVGeoMonitor::processLocationAuthorized(bool authorized) {
    log().notice("regulatory,geo,processLocationAuthorized,%d", authorized);
    fMachine.handleEvent(authorized ? Event::LocationAuthorized : Event::LocationNotAuthorized);
}

// ---- the arbitration ----

bool GVGeoMonitor::isLocationRecent() const {
    // The limit is exclusive: with the default of 1800, a fix aged 1799 is recent and one aged
    // 1800 is not.
    return !fLocation.iso.empty() && now() - fLocation.timestamp < settings().maxLocationAge;
}

bool GVGeoMonitor::isMccRecent(int slot) const {
    const MccGeoInfo &c = fMcc[slot & 1];
    // A current code is recent whatever its timestamp says; the age limit applies only after it
    // has turned last known.
    return !c.iso.empty() && (!c.isLastKnown || now() - c.timestamp < settings().maxMccAge);
}

bool GVGeoMonitor::isSpecialRegion(const std::string &area) {
    for (const char *special : {kAreaAirplane, kAreaBackoff, kRegionRestricted, "_SPL::MCC::901", "_SPL::POLY::JPSS",
                                "_SPL::RM::USCW", kAreaInvalid}) {
        if (area == special) {
            return true;
        }
    }
    return false;
}

GVGeoMonitor::BestMcc GVGeoMonitor::bestMccCandidate() {
    BestMcc best;
    bool valid[2] = {false, false}, recent[2] = {false, false};
    RegulatoryCountryParams params[2];
    for (int slot = 0; slot < 2; ++slot) {
        const MccGeoInfo &c = fMcc[slot];
        // A code counts only if the compliance data has parameters for it. An unknown code is
        // neither valid nor recent, so it cannot hide a usable code in the other slot.
        valid[slot] = !c.iso.empty() && fCompliance.getRegulatoryCountryParams(c.iso, params[slot]);
        recent[slot] = valid[slot] && isMccRecent(slot);
        log().notice("regulatory,geo,monitor,refreshCurrentGeoArea,candidate,%s,valid,%d,value,%s,age,%.2f,current,%d,"
                     "recent,%d",
                     slot == 0 ? "mcc1Iso" : "mcc2Iso", valid[slot], c.iso, c.iso.empty() ? 0.0 : now() - c.timestamp,
                     !c.isLastKnown, recent[slot]);
    }
    // Freshness outranks strictness: a recent code wins over an old one even if the old country
    // has more restrictions.
    if (valid[0] && valid[1] && recent[0] != recent[1]) {
        best.iso = recent[0] ? fMcc[0].iso : fMcc[1].iso;
        log().notice("regulatory,geo,monitor,refreshCurrentGeoArea,bestMccCandidate,oneIsValidOtherIsnt,chosen,%s",
                     best.iso);
    } else if (valid[0] && valid[1]) {
        const int count0 = restrictionCount(params[0]), count1 = restrictionCount(params[1]);
        // The stricter country wins, so counts of 2 and 1 choose slot 0. Equal counts choose slot
        // 1, because the comparison is strict.
        best.iso = count0 > count1 ? fMcc[0].iso : fMcc[1].iso;
        log().notice("regulatory,geo,monitor,refreshCurrentGeoArea,bestMccCandidate,%s,reason,restrictionCount,"
                     "mcc1Count,%d,mcc2Count,%d,chosen",
                     fMcc[0].iso, count0, count1);
    } else {
        // With neither code valid this yields slot 1's code, which may be empty or unknown. The
        // caller must check the valid or recent flags before using best.iso.
        best.iso = valid[0] ? fMcc[0].iso : fMcc[1].iso;
        log().notice("regulatory,geo,monitor,refreshCurrentGeoArea,bestMccCandidate,%s,reason,oneOrBothMccInvalid",
                     best.iso);
    }
    best.valid0 = valid[0];
    best.recent0 = recent[0];
    best.valid1 = valid[1];
    best.recent1 = recent[1];
    return best;
}

void GVGeoMonitor::readStoredArea() {
    std::string area;
    RegulatoryAreaStatus status = RegulatoryAreaStatus::Available;
    if (!fCompliance.getRegulatoryArea(area, status)) {
        log().notice("regulatory,geo,mon,refreshCurentGeoArea,cannotGetStoredParams");
        // The invalid key is not empty, so it takes the stored-area branch of the arbitration
        // ahead of an old country code. An empty string lets that code through.
        area = status == RegulatoryAreaStatus::Damaged ? kAreaInvalid : "";
    }
    fStoredArea = area;
}

void GVGeoMonitor::refreshCurrentGeoArea() {
    const BestMcc best = bestMccCandidate();
    // Sent on each refresh with a recent fix, before the area is chosen, so a running search ends
    // even when the fix leads to no change of area.
    if (isLocationRecent()) {
        processLocationAvailable();
    }
    readStoredArea();
    // Airplane mode's area never outlives airplane mode, also when it was read only now.
    if (fStoredArea == kAreaAirplane && fAirplaneMode == false) {
        clearStoredRegulatoryArea();
    }
    log().notice("regulatory,geo,monitor,refreshCurrentGeoArea,candidate,stored,%s", fStoredArea);
    log().notice("regulatory,geo,monitor,refreshCurrentGeoArea,candidate,location,%s,age,%.2f", fLocation.iso,
                 locationAge());

    std::string area;
    bool known = false;
    if (fStoredArea == kAreaAirplane) {
        area = fStoredArea;
        known = true;
        log().notice("regulatory,geo,monitor,refreshCurrentGeoArea,chosenCandidate,airplaneMode");
    } else if (best.recent0 || best.recent1) {
        area = best.iso;
        known = true;
        log().notice("regulatory,geo,monitor,refreshCurrentGeoArea,chosenCandidate,currentMcc,isoCode,%s", area);
    } else if (isLocationRecent() && fLocation.iso == kRegionRestricted) {
        area = fLocation.iso;
        known = true;
        log().notice("regulatory,geo,monitor,refreshCurrentGeoArea,chosenCandidate,recentLocation,isoCode,%s,age,%.2f",
                     area, locationAge());
    } else if (!fStoredArea.empty()) {
        area = fStoredArea;
        log().notice("regulatory,geo,monitor,refreshCurrentGeoArea,chosenCandidate,lastStored,isoCode,%s", area);
    } else if (best.valid0 || best.valid1) {
        area = best.iso;
        log().notice("regulatory,geo,monitor,refreshCurrentGeoArea,chosenCandidate,lastKnownMcc,isoCode,%s", area);
    }

    // fIsValid lets the first refresh through even when it finds no area, since an empty area that
    // is not known equals the initial values. Without it the machine could stay in Init.
    if (fIsValid && area == fCurrentArea && known == fIsKnown) {
        log().notice("regulatory,geo,monitor,refreshCurrentGeoArea,noEffectiveChange");
        return;
    }
    fCurrentArea = area;
    fIsKnown = known;
    fIsValid = true;
    if (known) {
        processRegulatoryAreaKnown();
    } else {
        processRegulatoryAreaLastKnown();
    }
}

void GVGeoMonitor::processRegulatoryAreaKnown() {
    log().notice("regulatory,geo,monitor,processRegulatoryAreaKnown,%s", fCurrentArea);
    fMachine.handleEvent(Event::RegulatoryAreaKnown);
}

void GVGeoMonitor::processRegulatoryAreaLastKnown() {
    log().notice("regulatory,geo,monitor,processRegulatoryAreaLastKnown,%s", fCurrentArea);
    fMachine.handleEvent(Event::RegulatoryAreaLastKnown);
}

void GVGeoMonitor::processLocationAvailable() {
    log().notice("regulatory,geo,monitor,processLocationAvailable");
    fMachine.handleEvent(Event::LocationAvailable);
}

// ---- the stored area ----

void GVGeoMonitor::setStoredRegulatoryArea(const std::string &area) {
    fStoredArea = area;
    log().notice("regulatory,geo,monitor,setStoredRegulatoryArea,%s", area);
    fCompliance.setRegulatoryArea(area);
}

void GVGeoMonitor::clearStoredRegulatoryArea() {
    log().notice("regulatory,geo,monitor,clearStoredRegulatoryArea,%s", fStoredArea);
    fStoredArea.clear();
    fCompliance.setRegulatoryArea("");
}

// ---- the search ----

void GVGeoMonitor::setIsLocationNeeded() {
    // The flag is left as it was when a recent fix exists, so callers have to look at
    // fIsLocationNeeded afterwards to learn whether a search is wanted.
    if (isLocationRecent()) {
        log().notice("regulatory,geo,mon,setIsLocationNeeded,locationIsRecent,iso,%s,age,%.2f,skipped", fLocation.iso,
                     locationAge());
        return;
    }
    fIsLocationNeeded = true;
    log().notice("regulatory,geo,mon,setIsLocationNeeded,locationIsEmptyOrStale,iso,%s,age,%.2f,done", fLocation.iso,
                 locationAge());
}

void GVGeoMonitor::clearIsLocationNeeded() {
    log().notice("regulatory,geo,mon,clearIsLocationNeeded,locationIsEmptyOrStale,iso,%s,age,%.2f,needsRefresh",
                 fLocation.iso, locationAge());
    fIsLocationNeeded = false;
}

void GVGeoMonitor::startLocationMonitoringIfNeeded() {
    if (!fIsLocationNeeded) {
        log().notice("regulatory,geo,gm,mon,locationMonitoringNotNeeded,NotStarting");
        return;
    }
    log().notice("regulatory,geo,gm,mon,locationMonitoringNeeded,starting");
    fLocationMonitor->upgradeMonitoring();
    fIsLocationMonitoringUpgraded = true;
}

void GVGeoMonitor::stopLocationMonitoring() {
    log().notice("regulatory,geo,gm,mon,locationMonitoringStopped");
    fLocationMonitor->downgradeMonitoring();
    fIsLocationMonitoringUpgraded = false;
}

void GVGeoMonitor::startLocationQuery() {
    startLocationMonitoringIfNeeded();
    // Each new search starts with the full number of retries. The timeout is set even if
    // monitoring was not upgraded, so callers check fIsLocationNeeded first.
    fLocationRetriesLeft = settings().maxRetries;
    fMachine.setTimeoutEvent(Event::LocationQueryTimeout, settings().locationTimeout);
}

void GVGeoMonitor::reportRegulatoryArea(const std::string &area) {
    // Entering a state and repeated area events both end up here, so the comparison keeps the
    // callback to real changes. An empty area is passed on only after a non-empty one was
    // reported.
    if (area == fLastReportedArea) {
        return;
    }
    fLastReportedArea = area;
    if (fOnCountryChange) {
        fOnCountryChange(area);
    }
}

void GVGeoMonitor::takeBackoffAssertion() {
    fBackoffAssertion = std::make_unique<Lumo::LumoSystemAssertion>("RegulatoryBackoffAssertion", false, true);
    if (!fBackoffAssertion) {
        log().error("GVGeoMonitor failed to take assertion during backoff period, aborting ostrand");
        platform::abortWithReason("GVGeoMonitor failed to take assertion during backoff period, aborting ostrand");
    }
}

void GVGeoMonitor::readSearchSettings() {
    Settings &s = settings();
    if (s.searchSettingsRead) {
        return;
    }
    s.searchSettingsRead = true;
    int32_t timeout = 0, interval = 0, retries = 0;
    if (fCompliance.getTestLocationTimeouts(timeout, interval, retries)) {
        s.locationTimeout = timeout;
        s.queryInterval = interval;
        s.maxRetries = retries;
    }
    log().notice("regulatory,defaults,locationTimeout,%d,queryInterval,%d,maxRetries,%d", s.locationTimeout,
                 s.queryInterval, s.maxRetries);
}

// ---- the states ----

GVGeoMonitor::State GVGeoMonitor::onStateInit(Event event) {
    switch (event) {
    case Event::RegulatoryAreaKnown:
        return State::RegulatoryAreaKnown;
    case Event::RegulatoryAreaLastKnown:
        // Set before the transition, because entering the last-known state starts a query only if
        // the flag is already set.
        setIsLocationNeeded();
        return State::RegulatoryAreaLastKnown;
    default:
        return State::Init;
    }
}

GVGeoMonitor::State GVGeoMonitor::onStateRegulatoryAreaKnown(Event event) {
    switch (event) {
    case Event::Enter:
        reportRegulatoryArea(fCurrentArea);
        // The flag is clear from here on, so a later fall back to the last-known state starts no
        // search by itself; that takes a TriggerLocationRequest.
        clearIsLocationNeeded();
        break;
    case Event::RegulatoryAreaKnown:
        reportRegulatoryArea(fCurrentArea);
        break;
    case Event::RegulatoryAreaLastKnown:
        return State::RegulatoryAreaLastKnown;
    default:
        break;
    }
    return State::RegulatoryAreaKnown;
}

GVGeoMonitor::State GVGeoMonitor::onStateRegulatoryAreaLastKnown(Event event) {
    // Read before the switch because Enter already uses the timeout and the retry count. Later
    // calls return at once.
    readSearchSettings();
    const Settings &s = settings();
    switch (event) {
    case Event::Enter:
        takeBackoffAssertion();
        reportRegulatoryArea(fCurrentArea);
        if (fIsLocationNeeded) {
            startLocationQuery();
        }
        break;
    case Event::Exit:
        // Every way out passes here, so neither timer can fire into the next state and the higher
        // accuracy does not outlast the search.
        stopLocationMonitoring();
        fMachine.cancelTimeoutEvent(Event::LocationQueryTimeout);
        fMachine.cancelTimeoutEvent(Event::LocationRetry);
        clearIsLocationNeeded();
        fBackoffAssertion.reset();
        break;
    case Event::RegulatoryAreaKnown:
        return State::RegulatoryAreaKnown;
    case Event::RegulatoryAreaLastKnown:
        reportRegulatoryArea(fCurrentArea);
        break;
    case Event::LocationNotAuthorized:
        // Backoff is entered only when a search was wanted. Otherwise missing authorization
        // changes nothing here.
        return fIsLocationNeeded ? State::Backoff : State::RegulatoryAreaLastKnown;
    case Event::LocationAvailable:
        // The machine stays in this state, since a fix alone does not make an area known; the
        // refresh that sent this event decides that next. Either timer may be pending, so both are
        // cancelled.
        stopLocationMonitoring();
        fLocationRetriesLeft = s.maxRetries;
        fMachine.cancelTimeoutEvent(Event::LocationQueryTimeout);
        fMachine.cancelTimeoutEvent(Event::LocationRetry);
        clearIsLocationNeeded();
        break;
    case Event::LocationQueryTimeout:
        stopLocationMonitoring();
        // The first query plus 8 retries make 9 queries by default. With a timeout of 300 and an
        // interval of 600, giving up takes 9 * 300 + 8 * 600 = 7500 in timer units, unless a
        // trigger refills the count.
        if (fLocationRetriesLeft > 0) {
            --fLocationRetriesLeft;
            fMachine.setTimeoutEvent(Event::LocationRetry, s.queryInterval);
            break;
        }
        fLocationRetriesLeft = s.maxRetries;
        // Set before the transition, because entering the known state reports fCurrentArea.
        // fIsKnown is left alone, so the next refresh compares its result with the backoff key.
        fCurrentArea = kAreaBackoff;
        return State::RegulatoryAreaKnown;
    case Event::LocationRetry:
        log().notice("regulatory,geo,sm,retryLocation,total,%d,left,%d", s.maxRetries, fLocationRetriesLeft);
        startLocationMonitoringIfNeeded();
        fMachine.setTimeoutEvent(Event::LocationQueryTimeout, s.locationTimeout);
        break;
    case Event::TriggerLocationRequest:
        // A search already under way keeps its timers and only gets its retries back, so frequent
        // triggers cannot postpone the current timeout.
        if (fIsLocationNeeded) {
            fLocationRetriesLeft = s.maxRetries;
            log().notice("regulatory,geo,sm,extendRetriesBackToCount,%d", fLocationRetriesLeft);
            break;
        }
        setIsLocationNeeded();
        if (fIsLocationNeeded) {
            startLocationQuery();
        }
        break;
    default:
        break;
    }
    return State::RegulatoryAreaLastKnown;
}

// Waits for authorization with a time limit. A known area ends the wait, while a last-known one is
// ignored and not reported. When the timer fires, the backoff key is reported through the known
// state.
GVGeoMonitor::State GVGeoMonitor::onStateBackoff(Event event) {
    switch (event) {
    case Event::Enter: {
        takeBackoffAssertion();
        // 3600 is passed as the default too, so the wait has a definite length when no other
        // duration is configured.
        int32_t duration = 3600;
        fCompliance.getBackoffDuration(duration, 3600);
        log().notice("regulatory,geo,sm,timeoutValueForBackoff,%d", duration);
        fMachine.setTimeoutEvent(Event::BackoffTimer, duration);
        break;
    }
    case Event::Exit:
        fMachine.cancelTimeoutEvent(Event::BackoffTimer);
        fBackoffAssertion.reset();
        break;
    case Event::RegulatoryAreaKnown:
        return State::RegulatoryAreaKnown;
    case Event::BackoffTimer:
        fCurrentArea = kAreaBackoff;
        return State::RegulatoryAreaKnown;
    case Event::LocationAuthorized:
        // Marks the search as wanted again, since leaving the last-known state cleared the flag.
        // With a recent fix it stays clear and no query starts.
        setIsLocationNeeded();
        return State::RegulatoryAreaLastKnown;
    default:
        break;
    }
    return State::Backoff;
}
