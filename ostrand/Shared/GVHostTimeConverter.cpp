/*
 * Maps a time on one host clock to the other by keeping two samples, start and end, between which
 * the offset of the clocks has held. Each conversion first calls updateTimes, which stretches,
 * moves or restarts this window with a fresh sample. It then answers only for a target inside the
 * window, ends included, by applying the end sample's offset. The constructor takes the first
 * sample, so normally the first conversion supplies the second one and completes the window.
 */
#include "GVHostTimeConverter.h"

#include <cmath>

#include "GVCommon.h"
#include "LumoLog.h"

namespace {

constexpr double kMaxOffsetDriftSec = 1e-6;

} // namespace

GVHostTimeConverter::GVHostTimeConverter() {
    lumo::generalLog().debug("GVHostTimeConverter constructor:");
    updateTimes();
}

// Sleep advances only the continuous clock, so a sleep between the samples shows up as a changed
// difference: 30 s asleep gives a drift of 30 s in size. A drift of exactly the limit still counts
// as consistent, and an invalid sample matches nothing.
bool GVHostTimeConverter::offsetsConsistent(const Times &a, const Times &b) {
    if (!a.valid || !b.valid) {
        return false;
    }
    const double drift = (a.hostAbsTimeSec - a.hostContTimeSec) - (b.hostAbsTimeSec - b.hostContTimeSec);
    return !(std::fabs(drift) > kMaxOffsetDriftSec);
}

void GVHostTimeConverter::updateTimes() {
    const auto &log = lumo::generalLog();
    log.debug("GVHostTimeConverter::updateTimes");
    Times newTimes;
    double wallClockSec = 0;
    // Without a new sample the window stays as it was, so a conversion can still succeed for
    // targets up to the last good sample.
    if (!GVCommonGetHostTimes(&wallClockSec, &newTimes.hostAbsTimeSec, &newTimes.hostContTimeSec)) {
        return;
    }
    newTimes.valid = true;

    // The usual case: the start stays put and the window grows up to now.
    if (fStartTimes.valid && offsetsConsistent(fStartTimes, newTimes)) {
        log.debug("updateTimes: offsetsConsistent(fStartTimes, newTimes); setting fEndTimes = newTimes");
        fEndTimes = newTimes;
    } else if (fEndTimes.valid && offsetsConsistent(fEndTimes, newTimes)) {
        log.debug("updateTimes: offsetsConsistent(fEndTimes, newTimes); setting fStartTimes = fEndTimes and "
                  "fEndTimes = newTimes");
        // Reached when small drifts add up. With offsets of 0, 0.8 and 1.6 microseconds, the third
        // sample is too far from the first but not from the second, so the window now begins at
        // the second. The old end must be saved as the start before it is overwritten.
        fStartTimes = fEndTimes;
        fEndTimes = newTimes;
    } else {
        log.debug("updateTimes: offsets missing or inconsistent; setting fStartTimes = newTimes and fEndTimes = "
                  "invalid");
        // The offset has jumped, or there is no earlier sample. The conversion that led here
        // returns nothing; a later one can succeed for targets from this sample on.
        fStartTimes = newTimes;
        fEndTimes = Times{};
    }

    if (fStartTimes.valid) {
        log.debug("GVHostTimeConverter: startAbs: %.9f", fStartTimes.hostAbsTimeSec);
        log.debug("GVHostTimeConverter: startCont: %.9f", fStartTimes.hostContTimeSec);
    } else {
        log.debug("GVHostTimeConverter: startTimes invalid");
    }
    if (fEndTimes.valid) {
        log.debug("GVHostTimeConverter: endAbs: %.9f", fEndTimes.hostAbsTimeSec);
        log.debug("GVHostTimeConverter: endCont: %.9f", fEndTimes.hostContTimeSec);
    } else {
        log.debug("GVHostTimeConverter: endTimes invalid");
    }
}

std::optional<double> GVHostTimeConverter::getHostContinuousTimeSec(double hostAbsTimeSec) {
    const auto &log = lumo::generalLog();
    log.debug("GVHostTimeConverter::getHostContinuousTimeSec(%.9f):", hostAbsTimeSec);
    updateTimes();
    if (!fStartTimes.valid || !fEndTimes.valid) {
        log.notice("getHostContinuousTimeSec: start/end times not valid");
        return std::nullopt;
    }
    // The upper bound is the sample just taken, or the last good one, so a target in the future is
    // refused.
    if (fStartTimes.hostAbsTimeSec <= hostAbsTimeSec && hostAbsTimeSec <= fEndTimes.hostAbsTimeSec) {
        log.debug("getHostContinuousTimeSec: Order OK: startAbs %.9f targetAbs %.9f endAbs %.9f",
                  fStartTimes.hostAbsTimeSec, hostAbsTimeSec, fEndTimes.hostAbsTimeSec);
        // With samples of 100 absolute / 150 continuous and 110 / 160, the offset is 50 and a
        // target of 105 gives 155.
        const double offset = fEndTimes.hostContTimeSec - fEndTimes.hostAbsTimeSec;
        const double hostCont = hostAbsTimeSec + offset;
        log.debug("getHostContinuousTimeSec: offset %.9f hostCont %.9f", offset, hostCont);
        return hostCont;
    }
    log.notice("getHostContinuousTimeSec: Order not OK: startAbs %.9f targetAbs %.9f endAbs %.9f",
               fStartTimes.hostAbsTimeSec, hostAbsTimeSec, fEndTimes.hostAbsTimeSec);
    return std::nullopt;
}

std::optional<double> GVHostTimeConverter::getHostAbsoluteTimeSec(double hostContTimeSec) {
    const auto &log = lumo::generalLog();
    log.debug("GVHostTimeConverter::getHostAbsoluteTimeSec(%.9f):", hostContTimeSec);
    updateTimes();
    if (!fStartTimes.valid || !fEndTimes.valid) {
        log.notice("getHostAbsoluteTimeSec: start/end times not valid");
        return std::nullopt;
    }
    // The same window, tested on the continuous clock; with the samples 100/150 and 110/160, a
    // target of 155 gives 105.
    if (fStartTimes.hostContTimeSec <= hostContTimeSec && hostContTimeSec <= fEndTimes.hostContTimeSec) {
        log.debug("getHostAbsoluteTimeSec: Order OK: startCont %.9f targetCont %.9f endCont %.9f",
                  fStartTimes.hostContTimeSec, hostContTimeSec, fEndTimes.hostContTimeSec);
        const double offset = fEndTimes.hostContTimeSec - fEndTimes.hostAbsTimeSec;
        const double hostAbs = hostContTimeSec - offset;
        log.debug("getHostAbsoluteTimeSec: offset %.9f hostAbs %.9f", offset, hostAbs);
        return hostAbs;
    }
    log.notice("getHostAbsoluteTimeSec: Order not OK: startCont %.9f targetCont %.9f endCont %.9f",
               fStartTimes.hostContTimeSec, hostContTimeSec, fEndTimes.hostContTimeSec);
    return std::nullopt;
}
