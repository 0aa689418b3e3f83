/*
 * Plays the supervisor that stands between the daemon and the chip: clients open a registered
 * service, read and write properties and send job commands. A call passes from Handler to
 * callMethod and on to command and jobCommand. Its status comes back directly, while hello, power
 * and job results leave as reports through a HID service on the supervisor's queue. Jobs, faults
 * and the cycle source live in Shared, which queued blocks and timers use instead of the
 * Supervisor, so they can outlast it. One mutex, the one in Shared, guards that state and the
 * supervisor's own fields.
 */
#include "sim/supervisor.h"

#include <algorithm>
#include <array>
#include <exception>

#include "LumoSupervisorCommands.h"
#include "LumoSupervisorReport.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "sim/chip.h"
#include "wire.h"

namespace sim {

namespace {

using platform::registry::kBadArgument;
using platform::registry::kError;
using platform::registry::kNotFound;
using platform::registry::kSuccess;
using platform::registry::kUnsupported;

const platform::log::Channel &channel() {
    static const auto *instance =
        new platform::log::Channel("com.quenta.ostrand.sim", "supervisor"); // never destroyed: queues log at exit
    return *instance;
}

// Job statuses of the request-status report.
constexpr uint8_t kJobStarted = 1;
constexpr uint8_t kJobStopped = 2;
constexpr uint8_t kRangingStarted = 3;
constexpr uint8_t kRangingStopped = 4;
constexpr uint8_t kRequestInvalidated = 5;

// What each job command does to a job in each state, and the statuses it reports, in order.
// A command in a state the table does not list is refused. A create reports nothing: the
// daemon's scheduler reports the acceptance itself.
enum class JobState { None, Created, Running };
// One permitted transition. jobCommand looks up the row by command and current state, emits its
// statuses and moves the job to the new state.
struct JobStep {
    LumoSupervisorCommandType command;
    JobState from;
    JobState to;
    std::array<uint8_t, 3> statuses; // 0 ends the list
};
// Cancelling a running job, for example, reports 4, 2 and 5 and then removes the job, while
// cancelling one that was only created reports 5 alone.
constexpr JobStep kJobSteps[] = {
    {LumoSupervisorCommandType::CreateRequest, JobState::None, JobState::Created, {}},
    {LumoSupervisorCommandType::StartRequest, JobState::Created, JobState::Running, {kJobStarted, kRangingStarted}},
    {LumoSupervisorCommandType::StopRequest, JobState::Running, JobState::Created, {kRangingStopped, kJobStopped}},
    {LumoSupervisorCommandType::CancelRequest,
     JobState::Running,
     JobState::None,
     {kRangingStopped, kJobStopped, kRequestInvalidated}},
    {LumoSupervisorCommandType::CancelRequest, JobState::Created, JobState::None, {kRequestInvalidated}},
};

// The create packet: the header of the job and its commands, each command a 16-byte prefix, the
// chip's header word and its payload.
constexpr size_t kSessionTypeOffset = 2;
constexpr size_t kJobTypeOffset = 6;
constexpr size_t kTriggerOffset = 7;
constexpr size_t kReservedOffset = 8;
constexpr size_t kChainedCountOffset = 22;
constexpr size_t kChainedEntries = 23;
constexpr size_t kChainedEntrySize = 88;
constexpr size_t kChainedCommand = 24; // within an entry
// The job's own command follows the chained entries: 23 + 2 * 88 = 199. That puts its header word
// at 215 and its payload at 219. Changing the entry size or the number of entries means changing
// this too.
constexpr size_t kOwnCommand = 199;
constexpr size_t kCommandPrefix = 16;
constexpr size_t kCommandHeader = kOwnCommand + kCommandPrefix;
constexpr size_t kCommandPayload = kCommandHeader + 4;
// The low ten bits of the header word 0x4010, as intervalOf extracts them.
constexpr uint16_t kPeerToPeerCommand = 16;
constexpr size_t kMaxChained = 2;

// Each kind of job, with the session type, command and trigger configurations that go with it.
struct JobKind {
    uint8_t jobType;
    uint32_t sessionType;
    uint32_t commandWord;
    std::array<uint8_t, 2> triggers; // initiator, responder
    size_t maxChained;
};
// createPacketFault finds the row by job type and holds the rest of the packet to it. The last two
// rows differ only in job type and in how many chained commands they allow.
constexpr JobKind kJobKinds[] = {
    {1, 20, 0x4011, {0, 1}, 0},           // point-to-share
    {2, 19, 0x4013, {2, 3}, 0},           // IB2
    {0, 17, 0x4010, {4, 4}, 0},           // peer-to-peer
    {3, 17, 0x4010, {4, 4}, kMaxChained}, // multi-session peer-to-peer
};

// The first field of a create packet that is not as the daemon's packet builder lays it out:
// its offset and the value found there.
std::optional<std::pair<size_t, uint64_t>> createPacketFault(const std::vector<uint8_t> &packet) {
    // The packet must already have the full create size, since the fields are read at fixed
    // offsets; jobCommand checks that first. The checks stop at the first mismatch, so their order
    // decides which field is reported.
    const uint8_t jobType = packet[kJobTypeOffset];
    const JobKind *kind = nullptr;
    for (const JobKind &k : kJobKinds) {
        if (k.jobType == jobType) {
            kind = &k;
        }
    }
    // Without a known job type there is nothing to compare the other fields with.
    if (kind == nullptr) {
        return std::pair{kJobTypeOffset, jobType};
    }
    const uint32_t sessionType = wire::get<uint32_t>(packet, kSessionTypeOffset);
    if (sessionType != kind->sessionType) {
        return std::pair{kSessionTypeOffset, sessionType};
    }
    const uint8_t trigger = packet[kTriggerOffset];
    // Either role's trigger will do; the packet is not checked for which role it has.
    if (trigger != kind->triggers[0] && trigger != kind->triggers[1]) {
        return std::pair{kTriggerOffset, trigger};
    }
    if (packet[kReservedOffset] != 0) {
        return std::pair{kReservedOffset, packet[kReservedOffset]};
    }
    const uint32_t word = wire::get<uint32_t>(packet, kCommandHeader);
    if (word != kind->commandWord) {
        return std::pair{kCommandHeader, word};
    }
    // Kinds with a maximum of zero must have a count of zero, and the loop below then requires
    // both entries to be blank.
    const size_t chained = packet[kChainedCountOffset];
    if (chained > kind->maxChained) {
        return std::pair{kChainedCountOffset, chained};
    }
    // Both slots are visited whatever the count. With a count of 1, the first entry starts at 23
    // and must hold 0x4010 at 23 + 24 + 16 = 63, and the second, bytes 111 to 198, must be zero.
    for (size_t i = 0; i < kMaxChained; ++i) {
        const size_t entry = kChainedEntries + i * kChainedEntrySize;
        if (i >= chained) {
            for (size_t offset = entry; offset < entry + kChainedEntrySize; ++offset) {
                if (packet[offset] != 0) {
                    return std::pair{offset, packet[offset]}; // an absent entry is all zero
                }
            }
            continue;
        }
        const size_t header = entry + kChainedCommand + kCommandPrefix;
        const uint32_t chainedWord = wire::get<uint32_t>(packet, header);
        if (chainedWord != 0x4010) {
            return std::pair{header, chainedWord};
        }
    }
    return std::nullopt;
}

// The beacon allow-list: an identifier kind, a count and 25 six-byte slots, unused ones zero.
constexpr size_t kAllowListCountOffset = 4;
constexpr size_t kAllowListSlots = 12;
constexpr size_t kAllowListSlotSize = 6;

// The value must already have the size of the property, as callMethod checks before calling this.
bool validAllowList(const std::vector<uint8_t> &value) {
    const uint32_t kind = wire::get<uint32_t>(value, 0);
    const uint64_t count = wire::get<uint64_t>(value, kAllowListCountOffset);
    // The count has to be bounded before it is used below, or the start of the scan could lie
    // beyond the end of the value.
    if (kind > 1 || count > BeaconAllowListPacket::kMaxBeacons) {
        return false;
    }
    // Only the slots after the used ones are checked. A count of 3 makes the scan start at 12 + 3
    // * 6 = 30.
    return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(kAllowListSlots + count * kAllowListSlotSize),
                       value.end(), [](uint8_t byte) { return byte == 0; });
}

// Encodes the details that accompany a failed command in its output buffer. The meaning of the
// arguments depends on the caller: a command type, a ticket, a pair of sizes, or a field's offset
// and value.
std::vector<uint8_t> errorRecord(AOPLumoErrorStatus status, AOPLumoErrorSubtype subtype, int64_t arg1 = 0,
                                 int64_t arg2 = 0) {
    AOPLumoError error;
    error.status = static_cast<uint16_t>(status);
    error.subtype = static_cast<uint16_t>(subtype);
    error.arg1 = arg1;
    error.arg2 = arg2;
    return toByteVector(error.encode());
}

// The size of each property's value.
std::optional<size_t> propertySize(uint32_t type) {
    // An empty result marks a type as unknown, which callMethod answers with kUnsupported. The
    // constructor dereferences the result unchecked for the types it sets up, so each of those
    // needs a case here.
    switch (static_cast<LumoSupervisorPropertyType>(type)) {
    case LumoSupervisorPropertyType::UWBCommsOwnership:
    case LumoSupervisorPropertyType::ChipSleep:
    case LumoSupervisorPropertyType::CalDataPushed:
        return 1;
    case LumoSupervisorPropertyType::BeaconAllowList:
        return BeaconAllowListPacket::kSize;
    case LumoSupervisorPropertyType::ConnectionlessMacAddress:
        return 8;
    }
    return std::nullopt;
}

uint32_t intervalOf(const std::vector<uint8_t> &createPacket) {
    // The payload layout depends on the message. 0x4010 & 0x3FF is 16, so the interval is read at
    // 219 + 34 = 253; 0x4011 gives 17 and the interval is read at 219 + 12 = 231.
    const uint16_t messageId = wire::get<uint32_t>(createPacket, kCommandHeader) & 0x3FF;
    return messageId == kPeerToPeerCommand ? wire::get<uint16_t>(createPacket, kCommandPayload + 34)
                                           : wire::get<uint16_t>(createPacket, kCommandPayload + 12);
}

} // namespace

// One open connection. It does not keep the supervisor alive: once that is gone, calls fail.
class Supervisor::Handler : public platform::registry::UserClientHandler {
public:
    explicit Handler(std::weak_ptr<Supervisor> owner) : fOwner(std::move(owner)) {}
    ~Handler() override {
        // Undoes the increment made when the connection was opened. The lock is declared inside
        // the scope of owner and so is released first, which matters if this is the last
        // reference: the supervisor's destructor takes the same mutex.
        if (auto owner = fOwner.lock()) {
            std::lock_guard<std::mutex> lock(owner->fMutex);
            --owner->fOpenConnections;
        }
    }

    Status callMethod(uint32_t selector, std::span<const uint64_t> scalarInput, std::span<const uint8_t> structInput,
                      std::vector<uint8_t> &structOutput, size_t /*structOutputCapacity*/) override {
        auto owner = fOwner.lock();
        if (!owner) {
            return platform::registry::kNotOpen;
        }
        // The one scalar is the command or property type; everything else travels in the struct
        // input.
        if (scalarInput.size() != 1) {
            return kBadArgument;
        }
        // Exceptions thrown while a call is handled become kError here, so that they don't pass
        // into the registry's code.
        try {
            return owner->callMethod(selector, scalarInput[0], {structInput.begin(), structInput.end()}, structOutput);
        } catch (const std::exception &e) {
            channel().error("supervisor call failed: %s", e.what());
            return kError;
        }
    }

private:
    std::weak_ptr<Supervisor> fOwner;
};

// fMutex is a reference to the mutex inside Shared, so fShared has to be initialised before it.
// Code that holds only Shared, such as dispatchNow and runCycle, locks the very same mutex.
Supervisor::Supervisor(std::shared_ptr<Chip> chip)
    : fChip(std::move(chip)), fQueue(platform::DispatchQueue::create("com.quenta.ostrand.sim.supervisor")),
      fShared(std::make_shared<Shared>()), fMutex(fShared->mutex) {
    fShared->service = platform::hid::Service::create({{platform::hid::kPrimaryUsagePageKey, platform::Value(0xFF00)},
                                                       {platform::hid::kPrimaryUsageKey, platform::Value(0x1B)}});
    // Every supported property starts as zeros of its proper size, so a read before the first
    // write still returns a value of the right length.
    for (uint32_t type : {209u, 210u, 211u, 212u, 213u}) {
        fProperties[type] = std::vector<uint8_t>(*propertySize(type), 0);
    }
}

std::shared_ptr<Supervisor> Supervisor::create(std::shared_ptr<Chip> chip) {
    std::shared_ptr<Supervisor> supervisor(new Supervisor(std::move(chip)));
    platform::registry::ServiceDescription description;
    description.name = "lumo-supervisor";
    description.className = "QuentaSPUInterface";
    // The registry's callback holds only a weak pointer, so registration does not keep the
    // supervisor alive. An open that comes after its destruction gets kNotOpen.
    std::weak_ptr<Supervisor> weak = supervisor;
    description.openUserClient = [weak](uint32_t type,
                                        Status &status) -> std::unique_ptr<platform::registry::UserClientHandler> {
        auto owner = weak.lock();
        if (!owner) {
            status = platform::registry::kNotOpen;
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(owner->fMutex);
        // Only connection type 0 exists. For that type the configured fault can refuse the open,
        // and a refused open is not counted.
        status = type == 0 ? owner->fShared->faults.openStatus : kUnsupported;
        if (status != kSuccess) {
            return nullptr;
        }
        // Counted under the lock, and counted down again by the Handler's destructor.
        ++owner->fOpenConnections;
        return std::make_unique<Handler>(weak);
    };
    supervisor->fRegistration = platform::registry::registerService(std::move(description));
    return supervisor;
}

Supervisor::~Supervisor() {
    if (fChip) {
        // The chip is told before the lock is taken, and does not stay marked as owned by a
        // supervisor that no longer exists.
        fChip->setSupervisorOwnership(false);
    }
    std::lock_guard<std::mutex> lock(fMutex);
    // A firing that is already under way stays valid, because runCycle works on Shared and not on
    // this object.
    for (auto &[ticket, timer] : fCycleTimers) {
        timer->cancel();
    }
}

void Supervisor::setCycleSource(std::shared_ptr<CycleSource> source) {
    std::lock_guard<std::mutex> lock(fMutex);
    // startCycles makes a timer only if a source is present, so a job started without one stays
    // without cycles until it is stopped and started again. Jobs with a timer use the new source
    // from their next cycle, and skip cycles while it is null.
    fShared->cycleSource = std::move(source);
}

SupervisorFaults Supervisor::faults() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fShared->faults;
}

void Supervisor::updateFaults(const std::function<void(SupervisorFaults &)> &change) {
    std::lock_guard<std::mutex> lock(fMutex);
    // The callback runs with the lock held, so calling a locking method of this object from it
    // would deadlock.
    change(fShared->faults);
}

void Supervisor::sendReport(std::vector<uint8_t> bytes) { emit(std::move(bytes)); }

std::optional<Supervisor::Job> Supervisor::job(uint16_t ticketId) const {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fShared->jobs.find(ticketId);
    // Returns a copy, which does not follow later changes to the job.
    return it == fShared->jobs.end() ? std::nullopt : std::optional<Job>(it->second);
}

size_t Supervisor::jobCount() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fShared->jobs.size();
}

std::optional<std::vector<uint8_t>> Supervisor::property(uint32_t type) const {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fProperties.find(type);
    return it == fProperties.end() ? std::nullopt : std::optional<std::vector<uint8_t>>(it->second);
}

std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Supervisor::propertyWrites() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return {fPropertyWrites.begin(), fPropertyWrites.end()};
}

std::vector<uint32_t> Supervisor::commandsReceived() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return {fCommands.begin(), fCommands.end()};
}

size_t Supervisor::openConnections() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fOpenConnections;
}

void Supervisor::drain() {
    // The empty block has its turn after the reports already queued, so they have been dispatched
    // when this returns. Calling it from the supervisor's own queue would wait for itself.
    fQueue->sync([] {});
}

// Takes no lock, so jobCommand can call it while holding the mutex. The block captures Shared and
// not this, so a report queued before the supervisor is destroyed can still go out.
void Supervisor::emit(std::vector<uint8_t> report) {
    // From the supervisor's own queue, so that no report leaves while a command call runs.
    fQueue->async(
        [shared = fShared, report = std::move(report)]() mutable { dispatchNow(*shared, std::move(report)); });
}

// On the supervisor's queue.
void Supervisor::dispatchNow(Shared &shared, std::vector<uint8_t> report) {
    {
        // jobCommand holds this mutex while it queues statuses, so their dispatch waits here until
        // the job's new state is in place.
        std::lock_guard<std::mutex> lock(shared.mutex);
        // A configured size other than zero cuts the report short or pads it with zeros, which
        // lets a test send reports of the wrong length.
        if (shared.faults.reportSize != 0) {
            report.resize(shared.faults.reportSize, 0);
        }
    }
    // Sent after the lock is released, and stamped with the time of dispatch rather than the time
    // it was queued.
    shared.service->dispatch({platform::clock::absoluteTicks(), std::move(report)});
}

void Supervisor::statusReport(uint16_t ticketId, uint8_t jobStatus) {
    AOPLumoStatusUpdate update;
    update.ticketId = ticketId;
    update.jobStatus = jobStatus;
    LumoSupervisorReportPacket packet;
    packet.body = update;
    emit(toByteVector(packet.encode()));
}

Status Supervisor::callMethod(uint32_t selector, uint64_t type64, const std::vector<uint8_t> &input,
                              std::vector<uint8_t> &output) {
    const auto type = static_cast<uint32_t>(type64);
    // Branches off before the lock is taken, because command locks the mutex itself.
    if (selector == kCommand) {
        return command(type, input, output);
    }
    if (selector != kSetProperty && selector != kGetProperty) {
        return kUnsupported;
    }
    std::lock_guard<std::mutex> lock(fMutex);
    const SupervisorFaults &faults = fShared->faults;
    // A refused property fails for reads and writes alike, and before its type or size is looked
    // at.
    auto refused = faults.refusedProperties.find(type);
    if (refused != faults.refusedProperties.end()) {
        return refused->second;
    }
    const auto size = propertySize(type);
    // The lookups use the low 32 bits, so the full value is tested as well: 0x1000000D1 would
    // otherwise pass as 209.
    if (!size || type64 > UINT32_MAX) {
        return kUnsupported;
    }
    if (selector == kGetProperty) {
        // A configured read replaces the answer only; the stored value stays as it was and shows
        // again once the fault is removed.
        auto bent = faults.propertyReads.find(type);
        output = bent != faults.propertyReads.end() ? bent->second : fProperties[type];
        return kSuccess;
    }
    // Attempts are counted from 1 for each type, including those rejected further down for size or
    // content. With nth set to 2, the first write goes through to the checks, the second gets the
    // configured status and the third goes through again.
    const unsigned nth = ++fPropertyWriteCounts[type];
    if (faults.refusedPropertyWrite && faults.refusedPropertyWrite->property == type &&
        faults.refusedPropertyWrite->nth == nth) {
        return faults.refusedPropertyWrite->status;
    }
    // This must precede the allow-list check, which reads at fixed offsets.
    if (input.size() != *size) {
        return kBadArgument;
    }
    const auto property = static_cast<LumoSupervisorPropertyType>(type);
    if (property == LumoSupervisorPropertyType::BeaconAllowList && !validAllowList(input)) {
        return kBadArgument;
    }
    fProperties[type] = input;
    // Only accepted writes enter the history, and the oldest entry is dropped once it exceeds
    // kCommandHistory.
    fPropertyWrites.emplace_back(type, input);
    if (fPropertyWrites.size() > kCommandHistory) {
        fPropertyWrites.pop_front();
    }
    if (property == LumoSupervisorPropertyType::UWBCommsOwnership && fChip) {
        // Any value other than 1 gives up ownership. The chip is called with fMutex held, so it
        // must not call back into a locking method of this object from here.
        fChip->setSupervisorOwnership(input[0] == 1);
    }
    return kSuccess;
}

Status Supervisor::command(uint32_t type, const std::vector<uint8_t> &input, std::vector<uint8_t> &output) {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Recorded before any check, so the history also holds refused and unknown commands. The
        // block ends the lock's scope because jobCommand takes the same mutex again.
        fCommands.push_back(type);
        if (fCommands.size() > kCommandHistory) {
            fCommands.pop_front();
        }
        auto refused = fShared->faults.refusedCommands.find(type);
        // A configured refusal wins over the command's own handling, so the job table stays
        // untouched and no report is sent.
        if (refused != fShared->faults.refusedCommands.end()) {
            output = errorRecord(static_cast<AOPLumoErrorStatus>(refused->second.errorStatus),
                                 static_cast<AOPLumoErrorSubtype>(refused->second.errorSubtype), type);
            return refused->second.status;
        }
    }
    switch (static_cast<LumoSupervisorCommandType>(type)) {
    case LumoSupervisorCommandType::CreateRequest:
    case LumoSupervisorCommandType::StartRequest:
    case LumoSupervisorCommandType::StopRequest:
    case LumoSupervisorCommandType::CancelRequest:
        return jobCommand(type, input, output);
    case LumoSupervisorCommandType::Hello:
    case LumoSupervisorCommandType::GetPowerStats: {
        // Both commands are answered by the chip, so without one running there is nothing to
        // report and the call fails.
        if (!fChip || fChip->firmwareState() != FirmwareState::Running) {
            output = errorRecord(AOPLumoErrorStatus::LumoNotResponding, AOPLumoErrorSubtype::Undefined, type);
            return kError;
        }
        LumoSupervisorReportPacket packet;
        if (type == static_cast<uint32_t>(LumoSupervisorCommandType::Hello)) {
            AOPLumoHelloResponse hello;
            const auto message = fChip->helloResponse();
            // The chip's message goes in behind room for the supervisor's prefix, whose bytes stay
            // as the response was constructed. The caller gets only a status; the response itself
            // arrives as a report.
            std::copy(message.begin(), message.end(), hello.chipMessage.begin() + kSupervisorPrefixSize);
            packet.body = hello;
        } else {
            AOPLumoPowerStatsResponse stats;
            const auto message = fChip->powerStatsMessage();
            std::copy(message.begin(), message.end(), stats.chipMessage.begin() + kSupervisorPrefixSize);
            packet.body = stats;
        }
        emit(toByteVector(packet.encode()));
        return kSuccess;
    }
    case LumoSupervisorCommandType::ResetSupervisorJobs:
    case LumoSupervisorCommandType::HostGoodbye: {
        std::lock_guard<std::mutex> lock(fMutex);
        // stopCycles erases from the timer map and not from the jobs, so the loop's iterators stay
        // valid. The jobs disappear without any status reports, unlike those cancelled one by one.
        for (const auto &[ticket, job] : fShared->jobs) {
            stopCycles(ticket);
        }
        fShared->jobs.clear();
        return kSuccess;
    }
    case LumoSupervisorCommandType::CheckIn:
        return kSuccess;
    }
    // Command types without a case above end here, with the type itself in the error record.
    output = errorRecord(AOPLumoErrorStatus::ServiceRequestValidationError, AOPLumoErrorSubtype::InvalidType, type);
    return kUnsupported;
}

Status Supervisor::jobCommand(uint32_t type, const std::vector<uint8_t> &input, std::vector<uint8_t> &output) {
    const auto command = static_cast<LumoSupervisorCommandType>(type);
    // A stop or cancel carries just the two-byte ticket. Exact sizes are required, so the reads at
    // fixed offsets below stay inside the input.
    const size_t expected = command == LumoSupervisorCommandType::CreateRequest  ? kCreatePacketSize
                            : command == LumoSupervisorCommandType::StartRequest ? kTriggerSize
                                                                                 : 2;
    if (input.size() != expected) {
        output = errorRecord(AOPLumoErrorStatus::InvalidInputBufferSize, AOPLumoErrorSubtype::UnexpectedPayloadSize,
                             static_cast<int64_t>(input.size()), static_cast<int64_t>(expected));
        return kBadArgument;
    }
    if (command == LumoSupervisorCommandType::CreateRequest) {
        if (auto fault = createPacketFault(input)) {
            channel().error("create packet refused: field at %zu holds 0x%llx", fault->first, fault->second);
            // The record names the offending field and what it held: a job type of 9 gives the
            // arguments 6 and 9.
            output = errorRecord(AOPLumoErrorStatus::ServiceRequestValidationError, AOPLumoErrorSubtype::InvalidType,
                                 static_cast<int64_t>(fault->first), static_cast<int64_t>(fault->second));
            return kBadArgument;
        }
    }
    // All four job commands begin with the ticket.
    const uint16_t ticket = wire::get<uint16_t>(input, 0);
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fShared->jobs.find(ticket);
    // The state is not stored but derived: no entry means None, and otherwise the ranging flag
    // separates Running from Created.
    const JobState state = it == fShared->jobs.end() ? JobState::None
                           : it->second.ranging      ? JobState::Running
                                                     : JobState::Created;
    const JobStep *step = nullptr;
    for (const JobStep &s : kJobSteps) {
        if (s.command == command && s.from == state) {
            step = &s;
        }
    }
    // Starting an unknown ticket gives FailedToStartJob with NotFound and returns kNotFound.
    // Starting one already running gives the same status with Undefined and returns kError.
    if (step == nullptr) {
        const auto status = command == LumoSupervisorCommandType::CreateRequest  ? AOPLumoErrorStatus::FailedToCreateJob
                            : command == LumoSupervisorCommandType::StartRequest ? AOPLumoErrorStatus::FailedToStartJob
                            : command == LumoSupervisorCommandType::StopRequest  ? AOPLumoErrorStatus::FailedToStopJob
                                                                                : AOPLumoErrorStatus::FailedToRemoveJob;
        const auto subtype = state == JobState::None ? AOPLumoErrorSubtype::NotFound : AOPLumoErrorSubtype::Undefined;
        output = errorRecord(status, subtype, ticket);
        return state == JobState::None ? kNotFound : kError;
    }
    if (step->from == JobState::Running) {
        stopCycles(ticket); // in the same hold that ends the ranging
    }
    if (command == LumoSupervisorCommandType::CreateRequest) {
        Job job;
        job.ticketId = ticket;
        job.createPacket = input;
        job.intervalMs = intervalOf(input);
        // The table allows a create only for a ticket without an entry, so this does insert. The
        // iterator has to be replaced, as it pointed at the end and is used again below.
        it = fShared->jobs.emplace(ticket, std::move(job)).first;
    } else if (command == LumoSupervisorCommandType::StartRequest) {
        // Each start stores its own trigger, so a job that was stopped can be started again with
        // another one.
        it->second.trigger = input;
    }
    for (uint8_t status : step->statuses) {
        if (status != 0) {
            statusReport(ticket, status);
        }
    }
    // Only a cancel ends in None. A stopped job keeps its entry with its create packet and cycle
    // count, so a restart carries on counting from there.
    if (step->to == JobState::None) {
        fShared->jobs.erase(it);
    } else {
        it->second.ranging = step->to == JobState::Running;
        if (it->second.ranging) {
            // Its statuses are queued already, so that no cycle's report can go first.
            startCycles(it->second);
        }
    }
    return kSuccess;
}

// Called with the lock held.
void Supervisor::startCycles(Job &job) {
    // The job still counts as running when no timer is made; it just produces no cycle reports.
    // The last condition keeps a ticket from having two timers.
    if (!fShared->cycleSource || job.intervalMs == 0 || fCycleTimers.count(job.ticketId) != 0) {
        return;
    }
    auto timer = platform::DispatchTimer::create(fQueue);
    // The timer holds Shared only weakly, so a firing after everything else has let go of it does
    // nothing.
    std::weak_ptr<Shared> weak = fShared;
    const uint16_t ticket = job.ticketId;
    timer->setHandler([weak, ticket] {
        if (auto shared = weak.lock()) {
            runCycle(shared, ticket);
        }
    });
    const auto interval = std::chrono::milliseconds(job.intervalMs);
    // The first cycle comes one full interval after the start: a job with 100 ms has its cycles at
    // about 100, 200 and 300 ms.
    timer->schedule(interval, interval, std::chrono::milliseconds(1));
    timer->resume();
    // The map entry is what stopCycles and the destructor use to find and cancel the timer.
    fCycleTimers[ticket] = std::move(timer);
}

// Called with the lock held, in the same hold that ends the job's ranging: released in between,
// a start from another connection would find the old timer, keep it, and lose it here.
void Supervisor::stopCycles(uint16_t ticketId) {
    auto it = fCycleTimers.find(ticketId);
    if (it == fCycleTimers.end()) {
        return;
    }
    it->second->cancel();
    fCycleTimers.erase(it);
}

void Supervisor::runCycle(const std::shared_ptr<Shared> &shared, uint16_t ticketId) {
    Job job;
    std::shared_ptr<CycleSource> source;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        auto it = shared->jobs.find(ticketId);
        // Checked again at each firing, since one that was already due can arrive after the job
        // was stopped or removed.
        if (it == shared->jobs.end() || !it->second.ranging || !shared->cycleSource) {
            return;
        }
        // Copied before the increment, so the source is given a number that starts at 0: the first
        // cycle passes 0 and leaves 1 in the table.
        job = it->second;
        ++it->second.cycles;
        // The local reference keeps the source alive through the cycle even if setCycleSource
        // replaces it meanwhile.
        source = shared->cycleSource;
    }
    try {
        // The source runs without the lock, because dispatchNow takes it for each report. Already
        // on the supervisor's queue, the reports are dispatched directly rather than queued again
        // through emit.
        for (auto &report : source->cycle(job, job.cycles)) {
            dispatchNow(*shared, std::move(report));
        }
    } catch (const std::exception &e) {
        // A failed cycle is only logged. Its number stays used up, and the timer goes on to the
        // next one.
        channel().error("ranging cycle %llu of ticket %u failed: %s", job.cycles, ticketId, e.what());
    }
}

} // namespace sim
