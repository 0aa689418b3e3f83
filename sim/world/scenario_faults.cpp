/*
 * Carries out one injected fault on the simulated chip or supervisor, and holds the table of fault
 * kinds with the arguments each accepts. The table and applyFault are tied only by the kind's
 * name, so a new kind needs both an entry and a branch. applyFault does not check ranges: its
 * narrowing casts rely on the bounds in the table having been enforced before. Some kinds act at
 * once through a direct call on the device, while others edit its fault settings through
 * updateFaults, where they stay until a later fault changes them.
 */
#include "scenario_faults.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "LumoSupervisorReport.h"
#include "sim/chip.h"
#include "sim/supervisor.h"

namespace sim {

namespace {

using Type = FaultArgument::Type;

// Held as int64_t, the type of the bounds, so that UINT32_MAX keeps its value instead of turning
// negative.
constexpr int64_t kU16 = UINT16_MAX;
constexpr int64_t kU32 = UINT32_MAX;
// Statuses may be negative, so their range is the whole signed 32-bit span.
constexpr int64_t kStatusMin = INT32_MIN;
constexpr int64_t kStatusMax = INT32_MAX;

// The table leaves both bounds at 0 for booleans, which have neither a range nor a length.
FaultArgument required(const char *name, Type type, int64_t min = 0, int64_t max = 0) {
    return {name, type, true, min, max};
}
FaultArgument optional(const char *name, Type type, int64_t min = 0, int64_t max = 0) {
    return {name, type, false, min, max};
}

// An absent argument gives the default, but one that is present and not a number throws. The range
// is not looked at here, and callers cast the result down to the width they need.
int64_t integer(const Fault &fault, const char *name, int64_t otherwise = 0) {
    auto it = fault.args.find(name);
    if (it == fault.args.end()) {
        return otherwise;
    }
    auto v = it->second.int64Value();
    if (!v) {
        throw std::invalid_argument(std::string("fault argument ") + name + " is not a number");
    }
    return *v;
}

// Unlike integer, a value of the wrong type does not throw: it gives the default, just as an
// absent one does.
bool boolean(const Fault &fault, const char *name, bool otherwise = false) {
    auto it = fault.args.find(name);
    return it == fault.args.end() ? otherwise : it->second.boolValue().value_or(otherwise);
}

// Gives the default both for an absent argument and for one that is not a string.
std::string text(const Fault &fault, const char *name, std::string otherwise = {}) {
    auto it = fault.args.find(name);
    return it == fault.args.end() || !it->second.string() ? otherwise : *it->second.string();
}

// Absent, not bytes and truly empty all come back as empty data. A caller for whom absence means
// something else has to ask has() first, as propertyRead does.
platform::Data bytes(const Fault &fault, const char *name) {
    auto it = fault.args.find(name);
    return it == fault.args.end() || !it->second.data() ? platform::Data{} : *it->second.data();
}

} // namespace

const std::vector<FaultKind> &faultKinds() {
    // Built on the first call. As the vector outlives static destruction, references to it and the
    // pointers findFaultKind hands out stay valid until the process ends.
    static const auto *kinds = new std::vector<FaultKind>{
        // never destroyed
        // Happenings of the chip.
        {"chipCrash",
         {optional("core", Type::Integer, 0, 1), optional("crashCode", Type::Integer, 0, kU32),
          optional("reason", Type::Text, 0, 256), optional("corrupted", Type::Boolean),
          optional("coreDumpBytes", Type::Integer, 0, 1 << 16)}},
        {"chipErrorReport", {required("code", Type::Integer, 0, kU32), optional("payload", Type::Bytes, 0, 4096)}},
        {"firmwareState", {required("state", Type::Integer, 0, kU32)}},
        {"firmwareLog", {required("text", Type::Text, 0, 4096)}},
        {"chipEvent", {required("bytes", Type::Bytes, 0, 4096)}},
        // Standing faults of the booter library and the chip.
        {"booterAllocateFails", {required("on", Type::Boolean)}},
        {"booterDestroyFails", {required("on", Type::Boolean)}},
        {"bootStatus", {required("status", Type::Integer, kStatusMin, kStatusMax)}},
        {"calibrationStatus", {required("status", Type::Integer, kStatusMin, kStatusMax)}},
        {"noUWBInitDone", {required("on", Type::Boolean)}},
        {"dropCalibrationEvents", {required("count", Type::Integer, 0, 1000)}},
        {"failedForward", {required("on", Type::Boolean)}},
        {"resetStatus", {required("status", Type::Integer, kStatusMin, kStatusMax)}},
        {"firmwareStateQuery",
         {optional("status", Type::Integer, kStatusMin, kStatusMax), optional("answer", Type::Integer, 0, 255)}},
        {"chipCommandRefused",
         {required("group", Type::Integer, 0, 15), required("messageId", Type::Integer, 0, 1023),
          required("status", Type::Integer, kStatusMin, kStatusMax)}},
        {"chipCommandAnswer",
         {required("group", Type::Integer, 0, 15), required("messageId", Type::Integer, 0, 1023),
          optional("status", Type::Integer, 0, kU16), optional("size", Type::Integer, 0, 4096),
          optional("configParameter", Type::Integer, 0, 255), optional("configWrite", Type::Integer, 1, kU32)}},
        // Standing faults of the supervisor.
        {"supervisorCommandRefused",
         {required("command", Type::Integer, 0, kU32), required("status", Type::Integer, kStatusMin, kStatusMax),
          optional("errorStatus", Type::Integer, 0, kU16), optional("errorSubtype", Type::Integer, 0, kU16)}},
        {"propertyRefused",
         {required("property", Type::Integer, 0, kU32), required("status", Type::Integer, kStatusMin, kStatusMax)}},
        {"propertyWriteRefused",
         {required("property", Type::Integer, 0, kU32), optional("write", Type::Integer, 1, kU32),
          required("status", Type::Integer, kStatusMin, kStatusMax)}},
        {"propertyRead", {required("property", Type::Integer, 0, kU32), optional("bytes", Type::Bytes, 0, 4096)}},
        {"supervisorOpenStatus", {required("status", Type::Integer, kStatusMin, kStatusMax)}},
        {"reportSize", {required("size", Type::Integer, 0, 4096)}},
        // Happenings of the supervisor.
        {"report", {required("bytes", Type::Bytes, 0, 4096)}},
        {"supervisorError",
         {required("status", Type::Integer, 0, kU16), optional("subtype", Type::Integer, 0, kU16),
          optional("arg1", Type::Integer, INT64_MIN, INT64_MAX),
          optional("arg2", Type::Integer, INT64_MIN, INT64_MAX)}},
    };
    return *kinds;
}

// The result points into the shared table, so the caller must not free it.
const FaultKind *findFaultKind(std::string_view name) {
    const auto &kinds = faultKinds();
    // With a string_view on the left this compares characters, not pointers. Names in the table
    // are unique, so the order of its entries does not affect the result.
    auto it = std::find_if(kinds.begin(), kinds.end(), [&](const FaultKind &k) { return name == k.name; });
    return it == kinds.end() ? nullptr : &*it;
}

namespace {

// Tests presence alone, whatever the value's type, for kinds where an absent argument differs from
// a zero or empty one.
bool has(const Fault &fault, const char *name) { return fault.args.count(name) != 0; }

// A setting that a zero status (or an absent answer) takes back.
template <class Map, class Key, class Value> void setOrClear(Map &map, const Key &key, bool clear, Value value) {
    if (clear) {
        // Erasing a key that was never set does nothing, so taking back a fault that is not
        // standing is harmless.
        map.erase(key);
    } else {
        // Overwrites an earlier entry, so the last fault for a key wins.
        map[key] = value;
    }
}

} // namespace

void applyFault(const Fault &fault, Chip &chip, Supervisor &supervisor) {
    const std::string &kind = fault.kind;
    // Read before the kind is known; kinds without a status get 0 and ignore it. A status that is
    // not a number therefore throws whatever the kind, before any device is touched.
    const auto status = static_cast<Status>(integer(fault, "status"));
    // The changes passed in capture locals of this call by reference, so updateFaults has to run
    // them before it returns.
    auto chipFaults = [&](const std::function<void(ChipFaults &)> &change) { chip.updateFaults(change); };
    auto supervisorFaults = [&](const std::function<void(SupervisorFaults &)> &change) {
        supervisor.updateFaults(change);
    };
    // Key of the two chipCommand kinds. The table's limits of 15 and 1023 fit the 8-bit and 16-bit
    // casts.
    const CommandId command{static_cast<uint8_t>(integer(fault, "group")),
                            static_cast<uint16_t>(integer(fault, "messageId"))};
    const auto property = static_cast<uint32_t>(integer(fault, "property"));

    if (kind == "chipCrash") {
        CrashLog log;
        log.core = static_cast<uint8_t>(integer(fault, "core", 0));
        // Without arguments the crash still has a code of 1 and a reason text, so a bare chipCrash
        // is a complete fault.
        log.crashCode = static_cast<uint32_t>(integer(fault, "crashCode", 1));
        log.reason = text(fault, "reason", "simulated crash");
        log.corrupted = boolean(fault, "corrupted");
        log.coreDump.resize(static_cast<size_t>(integer(fault, "coreDumpBytes", 0)));
        for (size_t i = 0; i < log.coreDump.size(); ++i) {
            // A recognisable pattern that repeats every 256 bytes: byte 255 is 0xFF, byte 256 is 0
            // again and byte 300 is 44.
            log.coreDump[i] = static_cast<uint8_t>(i);
        }
        chip.crash({log});
    } else if (kind == "chipErrorReport") {
        chip.reportError(static_cast<uint32_t>(integer(fault, "code")), bytes(fault, "payload"));
    } else if (kind == "firmwareState") {
        chip.reportFirmwareState(static_cast<uint32_t>(integer(fault, "state")));
    } else if (kind == "firmwareLog") {
        chip.appendFirmwareLog(text(fault, "text"));
    } else if (kind == "chipEvent") {
        chip.sendEvent(bytes(fault, "bytes"));
    } else if (kind == "booterAllocateFails") {
        // The same kind with on set to false takes the fault back; the other on/off kinds work
        // alike.
        chipFaults([&](ChipFaults &f) { f.allocateFails = boolean(fault, "on"); });
    } else if (kind == "booterDestroyFails") {
        chipFaults([&](ChipFaults &f) { f.destroyFails = boolean(fault, "on"); });
    } else if (kind == "bootStatus") {
        // Stored as given, so a later bootStatus simply replaces this one.
        chipFaults([&](ChipFaults &f) { f.bootStatus = status; });
    } else if (kind == "calibrationStatus") {
        chipFaults([&](ChipFaults &f) { f.calibrationStatus = status; });
    } else if (kind == "noUWBInitDone") {
        chipFaults([&](ChipFaults &f) { f.noUWBInitDone = boolean(fault, "on"); });
    } else if (kind == "dropCalibrationEvents") {
        // Sets the count rather than adding to it: two faults with count 3 leave 3, not 6.
        chipFaults([&](ChipFaults &f) { f.droppedCalibrationEvents = static_cast<unsigned>(integer(fault, "count")); });
    } else if (kind == "failedForward") {
        chipFaults([&](ChipFaults &f) { f.failedForward = boolean(fault, "on"); });
    } else if (kind == "resetStatus") {
        chipFaults([&](ChipFaults &f) { f.resetStatus = status; });
    } else if (kind == "firmwareStateQuery") {
        chipFaults([&](ChipFaults &f) {
            // Status and answer are replaced together. The old answer is dropped first, or a fault
            // without one would leave it standing; with no arguments at all, status becomes 0 and
            // no answer is set.
            f.firmwareStateStatus = status;
            f.firmwareStateAnswer.reset();
            if (has(fault, "answer")) {
                f.firmwareStateAnswer = static_cast<uint8_t>(integer(fault, "answer"));
            }
        });
    } else if (kind == "chipCommandRefused") {
        // Refusals are kept per command, so several can stand at once, and a zero status removes
        // just the one for this command.
        chipFaults([&](ChipFaults &f) { setOrClear(f.refusedCommands, command, status == 0, status); });
    } else if (kind == "chipCommandAnswer") {
        CommandAnswer answer;
        if (has(fault, "status")) {
            answer.status = static_cast<uint16_t>(integer(fault, "status"));
        }
        if (has(fault, "size")) {
            answer.size = static_cast<size_t>(integer(fault, "size"));
        }
        // configWrite is read only together with configParameter and then defaults to 1, the
        // lowest value the table allows.
        if (has(fault, "configParameter")) {
            answer.onlyConfigWrite = ConfigWrite{static_cast<uint8_t>(integer(fault, "configParameter")),
                                                 static_cast<unsigned>(integer(fault, "configWrite", 1))};
        }
        // With none of the three parts set there is nothing to answer, so the entry for this
        // command is erased.
        const bool clear = !answer.status && !answer.size && !answer.onlyConfigWrite;
        chipFaults([&](ChipFaults &f) { setOrClear(f.commandAnswers, command, clear, answer); });
    } else if (kind == "supervisorCommandRefused") {
        // The error status and subtype travel with the refusal, but status alone decides below
        // whether it is stored or removed.
        const CommandRefusal refusal{status, static_cast<uint16_t>(integer(fault, "errorStatus", 20)),
                                     static_cast<uint16_t>(integer(fault, "errorSubtype", 0))};
        supervisorFaults([&](SupervisorFaults &f) {
            setOrClear(f.refusedCommands, static_cast<uint32_t>(integer(fault, "command")), status == 0, refusal);
        });
    } else if (kind == "propertyRefused") {
        supervisorFaults([&](SupervisorFaults &f) { setOrClear(f.refusedProperties, property, status == 0, status); });
    } else if (kind == "propertyWriteRefused") {
        supervisorFaults([&](SupervisorFaults &f) {
            // One slot for all properties, unlike refusedProperties: a second fault replaces the
            // first even if it names another property.
            f.refusedPropertyWrite =
                PropertyWriteRefusal{property, static_cast<unsigned>(integer(fault, "write", 1)), status};
            // A zero status empties the slot, whichever property the fault names.
            if (status == 0) {
                f.refusedPropertyWrite.reset();
            }
        });
    } else if (kind == "propertyRead") {
        supervisorFaults([&](SupervisorFaults &f) {
            // Absence of the argument clears the entry, while bytes that are present but empty are
            // stored as an empty read.
            setOrClear(f.propertyReads, property, !has(fault, "bytes"), bytes(fault, "bytes"));
        });
    } else if (kind == "supervisorOpenStatus") {
        supervisorFaults([&](SupervisorFaults &f) { f.openStatus = status; });
    } else if (kind == "reportSize") {
        supervisorFaults([&](SupervisorFaults &f) { f.reportSize = static_cast<size_t>(integer(fault, "size")); });
    } else if (kind == "report") {
        // The bytes go out as given, without being wrapped in a packet.
        supervisor.sendReport(bytes(fault, "bytes"));
    } else if (kind == "supervisorError") {
        // Builds a real report packet around the error and sends it the way the report kind does,
        // so a scenario need not spell out the encoded bytes.
        AOPLumoError error;
        // Read again from the arguments because here the status is a 16-bit error field, not the
        // signed status taken at the top.
        error.status = static_cast<uint16_t>(integer(fault, "status"));
        error.subtype = static_cast<uint16_t>(integer(fault, "subtype"));
        error.arg1 = integer(fault, "arg1");
        error.arg2 = integer(fault, "arg2");
        LumoSupervisorReportPacket packet;
        packet.body = error;
        supervisor.sendReport(toByteVector(packet.encode()));
    } else {
        // Also reached by a kind that is in the table but has no branch above.
        throw std::invalid_argument("unknown fault kind " + kind);
    }
}

} // namespace sim
