// The supervisor link: commands and properties with their state gates, the controller's own
// supervisor traffic, the check-in timer, reports to the owner, and the diagnostic queries.
#include "GVLumo.h"

#include "LumoLog.h"
#include "platform/analytics.h"
#include "platform/assert.h"
#include "platform/format.h"

namespace {

const platform::log::Channel &log() { return lumo::generalLog(); }

constexpr uint32_t kReportTracePoint = 0x2B730004;

// The enum is scoped and does not convert by itself, so the %u in the log line needs this cast.
uint32_t raw(LumoSupervisorCommandType type) { return static_cast<uint32_t>(type); }

} // namespace

// The gate for commands and property access from outside: open in PrepareForService and Ready,
// closed in the other states. The state is read once into a local, so both comparisons judge the
// same value.
bool GVLumo::readyForCommunication() const {
    const State state = fCurrentState;
    return state == State::PrepareForService || state == State::Ready;
}

// The path without a state gate, which the controller's own reset, goodbye and check-in traffic
// takes. A failure is logged here with the command's number and returned, so callers add a log
// line only to say what the failure meant to them.
bool GVLumo::sendSupervisorCommand(LumoSupervisorCommandType type, const std::vector<uint8_t> &payload,
                                   std::vector<uint8_t> &out) {
    const bool sent = fSupervisorInterface.sendCommandToLumo(type, payload, out);
    if (!sent) {
        log().error("GVLumo failed to send command (%u) to AOPLumo", raw(type));
    }
    return sent;
}

// For commands without a payload whose answer nobody reads: the reply goes into a local and is
// dropped.
bool GVLumo::sendSupervisorCommand(LumoSupervisorCommandType type) {
    std::vector<uint8_t> out;
    return sendSupervisorCommand(type, {}, out);
}

// Hello and GetPowerStats also pass while the chip is Off. GetPowerStats in Off is therefore sent,
// while CheckIn in Off returns false with nothing sent and `out` untouched.
bool GVLumo::sendCommand(LumoSupervisorCommandType type, const std::vector<uint8_t> &payload,
                         std::vector<uint8_t> &out) {
    const bool diagnostic =
        type == LumoSupervisorCommandType::Hello || type == LumoSupervisorCommandType::GetPowerStats;
    if (readyForCommunication() || (diagnostic && fCurrentState == State::Off)) {
        return sendSupervisorCommand(type, payload, out);
    }
    log().error("Tried to send command to lumo, but not ready for comms.");
    return false;
}

// False stands for both a closed gate and a write the interface failed; only the closed gate is
// logged here.
bool GVLumo::setProperty(LumoSupervisorPropertyType type, const std::vector<uint8_t> &value) {
    if (!readyForCommunication()) {
        log().error("Tried to set lumo property, but not ready for comms.");
        return false;
    }
    return fSupervisorInterface.setLumoProperty(type, value);
}

// With the gate closed `out` keeps whatever the caller had in it, so the result must be checked
// before it is read.
bool GVLumo::getProperty(LumoSupervisorPropertyType type, std::vector<uint8_t> &out) {
    if (!readyForCommunication()) {
        log().error("Tried to get lumo property, but not ready for comms.");
        return false;
    }
    return fSupervisorInterface.getLumoProperty(type, out);
}

// Shared by the ownership and sleep methods. It goes straight to the interface rather than through
// setProperty, so these flags can be written in states where setProperty refuses. The name serves
// the log alone.
bool GVLumo::writeFlag(const char *name, LumoSupervisorPropertyType property, bool value) {
    log().notice("GVLumo: %s", name);
    return fSupervisorInterface.setLumoProperty(property, flagPayload(value));
}

bool GVLumo::assertUWBCommsOwnership() {
    return writeFlag("assertUWBCommsOwnership", LumoSupervisorPropertyType::UWBCommsOwnership, true);
}

bool GVLumo::deassertUWBCommsOwnership() {
    return writeFlag("deassertUWBCommsOwnership", LumoSupervisorPropertyType::UWBCommsOwnership, false);
}

// Allowing and disallowing sleep write the same ChipSleep property: true permits it, false forbids
// it.
bool GVLumo::allowLumoSleep() { return writeFlag("allowLumoSleep", LumoSupervisorPropertyType::ChipSleep, true); }

bool GVLumo::disallowLumoSleep() {
    return writeFlag("disallowLumoSleep", LumoSupervisorPropertyType::ChipSleep, false);
}

// False covers a failed read, a value that is not one byte long and a byte of 0, so it means "not
// known to be pushed". A single byte 0x02 gives true. There is no state gate here.
bool GVLumo::hasCalDataBeenPushed() {
    std::vector<uint8_t> value;
    bool pushed = false;
    if (!fSupervisorInterface.getLumoProperty(LumoSupervisorPropertyType::CalDataPushed, value)) {
        log().error("Failed to get CalDataPushed property");
    } else if (value.size() != 1) {
        log().error("CalDataPushed property has unexpected size %zu", value.size());
    } else {
        pushed = value[0] != 0;
    }
    log().notice("GVLumo: hasCalDataBeenPushed %u", pushed ? 1u : 0u);
    return pushed;
}

bool GVLumo::resetSupervisorJobs() {
    log().notice("GVLumo: resetSupervisorJobs");
    // The owner's event goes out before the command, so it is posted even when the command then
    // fails. sendHostGoodbye differs: it posts the same event only after a successful send.
    postStateEvent(LumoState::AOPJobsReset);
    const bool reset = sendSupervisorCommand(LumoSupervisorCommandType::ResetSupervisorJobs);
    if (!reset) {
        log().error("Failed to reset supervisor jobs");
    }
    return reset;
}

bool GVLumo::sendHostGoodbye() {
    log().notice("GVLumo: sendHostGoodbye");
    const bool sent = sendSupervisorCommand(LumoSupervisorCommandType::HostGoodbye);
    if (sent) {
        postStateEvent(LumoState::AOPJobsReset);
    } else {
        log().error("GVLumo: failed to send a APGoodbye command.");
    }
    return sent;
}

// Restarts cleanly when a timer is already held: the old one is cancelled and dropped first, so
// two check-in timers never run side by side.
void GVLumo::startSupervisorCheckInTimer() {
    log().notice("GVLumo: starting LumoSupervisor check in timer.");
    if (fCheckInTimer) {
        fCheckInTimer->cancel();
        fCheckInTimer.reset();
    }
    // An empty timer source and a source that returns null end alike, in the abort below: the
    // controller does not go on without its check-ins.
    fCheckInTimer = fOptions.timers ? fOptions.timers(fDispatchQueue) : nullptr;
    if (!fCheckInTimer) {
        log().error("GVLumo: Failed to create LumoSupervisor check in timer.");
        platform::abortWithReason("GVLumo: Failed to create LumoSupervisor check in timer.");
    }
    // A start of zero makes the first check-in due as soon as the timer resumes; later ones follow
    // every checkInInterval. The timer comes suspended, so it cannot fire before the handler below
    // is set and resume() is called.
    fCheckInTimer->schedule(platform::Nanoseconds::zero(), fOptions.checkInInterval, fOptions.checkInLeeway);
    // The handler holds a raw `this`, so it must look at the alive token before touching a member.
    // A fire after the token has expired does nothing.
    fCheckInTimer->setHandler([this, alive = fAliveToken] {
        if (!alive.lock()) {
            return;
        }
        log().debug("GVLumo: LumoSupervisor check in timer fired.");
        // This send has no state gate, so check-ins go out in any state, and a single failed one
        // aborts the process.
        if (!sendSupervisorCommand(LumoSupervisorCommandType::CheckIn)) {
            log().error("GVLumo: Failed to check in with LumoSupervisor.");
            platform::abortWithReason("GVLumo: Failed to check in with LumoSupervisor.");
        }
    });
    fCheckInTimer->resume();
}

// May be called with no timer held. Dropping the pointer as well as cancelling leaves the next
// start to make a fresh timer.
void GVLumo::cancelSupervisorCheckInTimer() {
    log().notice("GVLumo: canceling LumoSupervisor checkin timer.");
    if (fCheckInTimer) {
        fCheckInTimer->cancel();
        fCheckInTimer.reset();
    }
}

void GVLumo::_startReceivingHIDEvents() {
    log().notice("GVLumo: _startReceivingHIDEvents");
    fSupervisorInterface.startReceivingHIDEvents();
}

void GVLumo::_stopReceivingHIDEvents() {
    log().notice("GVLumo: _stopReceivingHIDEvents");
    fSupervisorInterface.stopReceivingHIDEvents();
}

// The length is checked before decoding, and a report of any other size is dropped with a log
// line. The owner's handler runs inside this call, on the caller's thread, and gets the event's
// own timestamp beside the decoded packet.
void GVLumo::handleSupervisorReport(const GVLumoHIDEventDataRaw &event) {
    platform::trace(kReportTracePoint, 0, 0, 0, 0);
    const size_t size = event.data.size();
    if (size != LumoSupervisorReportPacket::kSize) {
        log().error("event.data.size() [%lu] != sizeof(LumoSupervisorReportPacket) [%lu]", size,
                    LumoSupervisorReportPacket::kSize);
        return;
    }
    log().debug("event.data.size() = [%lu], sizeof(LumoSupervisorReportPacket) = [%lu]", size,
                LumoSupervisorReportPacket::kSize);
    // The record carries the packet decoded; one the codec refuses is dropped with its log line.
    auto packet = LumoSupervisorReportPacket::decode(event.data);
    if (!packet) {
        return;
    }
    fLumoReportHandler(LumoSupervisorReport{event.timestamp, std::move(*packet)});
}

bool GVLumo::setLumoConnectionlessMacAddress(const std::array<uint8_t, 8> &address) {
    if (!readyForCommunication()) {
        log().error("Called setLumoConnectionlessMacAddress but but not ready for comms.");
        return false;
    }
    // The log text shows the bytes last to first: 01 02 03 04 05 06 07 08 is logged as
    // 0x0807060504030201. The property payload is built from the array as given, not from this
    // text.
    std::string text = "0x";
    for (auto byte = address.rbegin(); byte != address.rend(); ++byte) {
        text += platform::format("%02x", *byte);
    }
    log().notice("GVLumo::setLumoConnectionlessMacAddress: %s", text);
    return setProperty(LumoSupervisorPropertyType::ConnectionlessMacAddress, macAddressPayload(address));
}

// The query's result decides only whether a line is logged. The answer is what the query left in
// `failed`, so it stays false when nothing was written.
bool GVLumo::hasFailedLumoUpdate() {
    bool failed = false;
    if (!fLumoCommMgr.getFailForwardState(failed)) {
        log().error("failed to determine firmware update status");
    }
    return failed;
}

// Null means no chip, a state other than Ready or Off, or a failed query; the log tells them
// apart. PrepareForService is refused here although commands are allowed in it.
std::unique_ptr<platform::Value> GVLumo::getPreflightInfo() {
    if (!fLumoCommMgr.isChipPresent()) {
        log().error("Called getPreflightInfo but there is no chip");
        return nullptr;
    }
    const State state = fCurrentState;
    if (state != State::Ready && state != State::Off) {
        log().error("Called getPreflightInfo but not in a compatible state: %s", stateName(state));
        return nullptr;
    }
    auto info = fLumoCommMgr.getPreflightInfo();
    if (!info) {
        log().error("fLumoCommMgr.getPreflightInfo() failed");
    }
    return info;
}

// Takes the same two states as getPreflightInfo, but does not ask first whether a chip is present.
bool GVLumo::getChipInfo(Lumo::LumoChipInfo &info) {
    const State state = fCurrentState;
    if (state != State::Ready && state != State::Off) {
        log().error("Called getChipInfo but in state: [%s]", stateName(state));
        return false;
    }
    return fLumoCommMgr.getChipInfo(&info);
}

void GVLumo::refreshConfiguration() {
    log().notice("regulatory,refreshConfiguration()");
    // The event goes through post(), the way onto the controller's queue, so the caller does not
    // run the state machine itself.
    post([this] { setState(Event::Configure); });
}
