/*
 * Plays the part of a chip and its firmware in memory for host code that talks to it through the
 * platform::LumoDriver plug-in interface. Chip::create registers a service whose factory makes
 * ChipDriver objects; each forwards host calls to the Chip and delivers callbacks on the dispatch
 * queue it was given. Chip keeps the shared state (firmware state, configuration, logs, crash
 * records, injected faults) under one mutex, fMutex. Commands are answered only while the state is
 * Running, so boot comes first. Methods change state under the lock, release it and then post,
 * because posting takes the same non-recursive mutex to list the drivers.
 */
#include "sim/chip.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "sim/calibration.h"
#include "wire.h"

namespace sim {

namespace {

using platform::registry::kBadArgument;
using platform::registry::kError;
using platform::registry::kNotFound;
using platform::registry::kNotOpen;
using platform::registry::kSuccess;

// The local static is built on first use and C++ makes that thread-safe, so two queues that log
// for the first time at once share one instance.
const platform::log::Channel &channel() {
    static const auto *instance =
        new platform::log::Channel("com.quenta.ostrand.sim", "chip"); // never destroyed: queues log at exit
    return *instance;
}

// Chip status codes the firmware answers with.
constexpr uint16_t kStatusSuccess = 0;
constexpr uint16_t kStatusInvalidParam = 1;
constexpr uint16_t kStatusUnknownCommand = 2;
constexpr uint16_t kStatusInvalidLength = 3;

// Ids are unique only within a group: 4 is kGetConfig in wire::kRanging and kStopTest in
// wire::kFactoryTest, so code that matches a command has to compare the group as well.
constexpr uint16_t kHello = 0;
constexpr uint16_t kRangingConfig = 1;
constexpr uint16_t kRangingEnable = 2;
constexpr uint16_t kRangingDisable = 3;
constexpr uint16_t kGetConfig = 4;
constexpr uint16_t kSetConfig = 5;
constexpr uint16_t kSleepEnable = 6;
constexpr uint16_t kTxPowerBackoff = 21;
constexpr uint16_t kMeasureTemperature = 22;
constexpr uint16_t kUWBInitDone = 525;
constexpr uint16_t kLogRequest = 82;
constexpr uint16_t kLogConfig = 84;
constexpr uint16_t kStopTest = 4;
constexpr uint16_t kTxCw = 16;
constexpr uint16_t kTestTX2 = 26;
constexpr uint16_t kCommandComplete = 128;
constexpr uint16_t kCalibrationPush = 32;

// The commands of one size whose response is a status and, after it, fields of their own.
struct FixedCommand {
    uint32_t group;
    uint16_t id;
    size_t length;
    size_t responseSize;
};
// Columns are group, id, exact command length with the header word included, and response size.
// kRangingEnable must be 22 bytes long and is answered with 8 bytes, even when its length is
// refused.
constexpr FixedCommand kFixedCommands[] = {
    {wire::kRanging, kRangingEnable, 22, 8},
    {wire::kRanging, kRangingDisable, 7, 8},
    {wire::kRanging, kSleepEnable, 10, 6},
    {wire::kRanging, kTxPowerBackoff, 10, 6},
    {wire::kRanging, kMeasureTemperature, 4, 10},
    {wire::kDebug, kLogRequest, 5, 10},
    {wire::kDebug, kLogConfig, 6, 7},
    {wire::kFactoryTest, kStopTest, 4, 6},
    {wire::kFactoryTest, kTxCw, 10, 6},
    {wire::kFactoryTest, kTestTX2, 19, 6},
};
// Four bytes of header word, two of status and two of session. The calibration event is laid out
// the same way with one more 2-byte field, which makes 10.
constexpr size_t kSessionResponseSize = 8;
constexpr size_t kStatusResponseSize = 6;
constexpr size_t kCalibrationEventSize = 10;

// Limits what a get-config reply may grow to; answer checks it before it appends each value.
constexpr size_t kMaxPacket = 112;
constexpr uint8_t kGlobalEventMask = 23;

// Splits crash codes in two: 63 is fatal and stops the firmware, 64 is not and leaves the state as
// it was.
constexpr uint32_t kFirstNonFatalCrashCode = 64;
constexpr uint32_t kCrashStringTag = 0x43737472;
constexpr uint32_t kRegionsTag = 0x43636470;
constexpr uint64_t kCoreDumpBase = 0x20000000;
constexpr uint64_t kChipTicksPerSecond = 38'400'000;

// The buffer starts zeroed, so a field that the caller does not fill goes out as 0.
std::vector<uint8_t> response(uint32_t group, uint16_t id, size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    wire::put<uint32_t>(bytes, 0, wire::headerWord(wire::Type::Response, group, id));
    return bytes;
}

// The status sits right after the 4-byte header word, so size has to be at least 6.
std::vector<uint8_t> statusResponse(uint32_t group, uint16_t id, size_t size, uint16_t status) {
    auto bytes = response(group, id, size);
    wire::put<uint16_t>(bytes, 4, status);
    return bytes;
}

// Relies on the field being zeroed beforehand, since no terminator is written here. Longer text is
// cut: a 16-byte field keeps 15 characters.
void putText(std::vector<uint8_t> &bytes, size_t offset, const std::string &text, size_t width) {
    // Always NUL-terminated within its field.
    std::memcpy(bytes.data() + offset, text.data(), std::min(text.size(), width - 1));
}

// The fields fill bytes 0 to 14. recordCrashLocked places these headers at 15-byte steps in the
// crash descriptor, so a change to this layout has to be made there too. Type is 0 for a crash log
// and 1 for a core dump.
std::array<uint8_t, platform::LumoDriver::kLogHeaderSize> logHeader(uint64_t id, uint32_t size, bool corrupted,
                                                                    uint8_t core, uint8_t type) {
    // Built in a vector because that is what wire::put writes to, then copied into the fixed
    // array.
    std::vector<uint8_t> bytes(platform::LumoDriver::kLogHeaderSize, 0);
    wire::put<uint64_t>(bytes, 0, id);
    wire::put<uint32_t>(bytes, 8, size);
    bytes[12] = corrupted ? 1 : 0;
    bytes[13] = core;
    bytes[14] = type;
    std::array<uint8_t, platform::LumoDriver::kLogHeaderSize> header{};
    std::copy(bytes.begin(), bytes.end(), header.begin());
    return header;
}

// A crash log as the firmware writes it: crash code at 12, sections from 32 (the reason text,
// and for a core dump the one region that holds it).
// The parameters a set-config command carries, each once, as far as its items are whole.
std::vector<uint8_t> setConfigParameters(const uint8_t *command, size_t length) {
    // Applies nothing: performCommand uses the ids to count writes before answer runs. A parameter
    // named twice in one packet is listed once and so counts as one write.
    std::vector<uint8_t> parameters;
    const size_t count = length >= 5 ? command[4] : 0;
    for (size_t i = 0, offset = 5; i < count && offset + 2 <= length; ++i) {
        if (std::find(parameters.begin(), parameters.end(), command[offset]) == parameters.end()) {
            parameters.push_back(command[offset]);
        }
        // Steps over the id, the length byte and the value: an item at 5 with a 4-byte value puts
        // the next one at 5 + 2 + 4 = 11.
        offset += 2 + command[offset + 1];
    }
    return parameters;
}

std::vector<uint8_t> crashLogBytes(const CrashLog &log) {
    std::vector<uint8_t> bytes(32, 0);
    wire::put<uint32_t>(bytes, 0, 0x4C4F4743); // firmware's own marker
    wire::put<uint32_t>(bytes, 12, log.crashCode);
    const size_t text = bytes.size();
    // The section length includes the 20 bytes ahead of the text. A 4-character reason gives 24,
    // so the section runs from 32 to 56 with its text at 52.
    const uint32_t textSection = static_cast<uint32_t>(20 + log.reason.size());
    wire::put<uint32_t>(bytes, text, kCrashStringTag);
    wire::put<uint32_t>(bytes, text + 8, 0x101);
    wire::put<uint32_t>(bytes, text + 12, textSection);
    bytes.resize(text + textSection, 0);
    std::memcpy(bytes.data() + text + 20, log.reason.data(), log.reason.size());
    // The dump's bytes stay out of the log and are fetched with readCoreDump; this section only
    // tells where the region starts and how long it is. Its length is 16 bytes of section fields
    // plus 20 for two 8-byte words and one 4-byte word.
    if (!log.coreDump.empty()) {
        const size_t regions = bytes.size();
        wire::put<uint32_t>(bytes, regions, kRegionsTag);
        wire::put<uint32_t>(bytes, regions + 8, 0x200);
        wire::put<uint32_t>(bytes, regions + 12, 16 + 20);
        wire::put<uint64_t>(bytes, regions + 16, kCoreDumpBase);
        wire::put<uint64_t>(bytes, regions + 24, 0);
        wire::put<uint32_t>(bytes, regions + 32, static_cast<uint32_t>(log.coreDump.size()));
    }
    return bytes;
}

} // namespace

// One plug-in connection of the driver. Callbacks go out on its queue and only while it lives.
class ChipDriver : public platform::LumoDriver, public std::enable_shared_from_this<ChipDriver> {
public:
    // The chip is held weakly, as the chip holds its drivers, so neither keeps the other alive.
    explicit ChipDriver(std::weak_ptr<Chip> chip) : fChip(std::move(chip)) {}

    // The callback is looked up when the block runs, not when it is posted, so one registered in
    // between still gets the packet. callbacks() has released fMutex by the time of the call, so
    // the callback may register callbacks itself without a deadlock. The packet belongs to the
    // block, so the pointer holds only during the call.
    void postEvent(std::vector<uint8_t> packet, std::chrono::milliseconds delay) {
        post(delay, [packet = std::move(packet)](ChipDriver &self) {
            auto [callback, context] = self.callbacks(&Callbacks::event, &Callbacks::eventContext);
            if (callback) {
                callback(context, packet.data(), packet.size());
            }
        });
    }
    void postCrash(const std::array<uint8_t, kCrashlogDescriptorSize> &descriptor) {
        post({}, [descriptor](ChipDriver &self) {
            auto [callback, context] = self.callbacks(&Callbacks::crash, &Callbacks::crashContext);
            if (callback) {
                callback(context, descriptor.data());
            }
        });
    }
    void postState(uint32_t state) {
        post({}, [state](ChipDriver &self) {
            auto [callback, context] = self.callbacks(&Callbacks::state, &Callbacks::stateContext);
            if (callback) {
                callback(context, state);
            }
        });
    }
    // On the driver's queue, as long as the driver lives.
    void postLater(std::chrono::milliseconds delay, std::function<void()> block) {
        post(delay, [block = std::move(block)](ChipDriver &) { block(); });
    }
    void postError(uint32_t code, std::vector<uint8_t> payload) {
        post({}, [code, payload = std::move(payload)](ChipDriver &self) {
            auto [callback, context] = self.callbacks(&Callbacks::error, &Callbacks::errorContext);
            if (callback) {
                // An empty payload goes out as a null pointer with size 0.
                callback(context, code, payload.empty() ? nullptr : payload.data(), payload.size());
            }
        });
    }

    // Has to be called before callbacks are expected, because post drops what it gets while there
    // is no queue. Blocks already handed to an earlier queue stay on that one.
    Status setDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue) override {
        if (!queue) {
            return kBadArgument;
        }
        std::lock_guard<std::mutex> lock(fMutex);
        fQueue = std::move(queue);
        return kSuccess;
    }
    Status resetChip() override {
        return withChip([](Chip &chip) { return chip.resetChip(); });
    }
    Status getChipId(uint16_t &value) override {
        // The comma operator does the assignment first and then makes kSuccess the lambda's
        // result; the other getters that read fOptions use the same form.
        return withChip([&](Chip &chip) { return value = chip.fOptions.chipId, kSuccess; });
    }
    Status getBoardId(uint16_t &value) override {
        return withChip([&](Chip &chip) { return value = chip.fOptions.boardId, kSuccess; });
    }
    Status getUCID(uint64_t &value) override {
        return withChip([&](Chip &chip) { return value = chip.fOptions.ucid, kSuccess; });
    }
    Status getBootMode(uint32_t &value) override {
        return withChip([&](Chip &chip) { return value = chip.fOptions.bootMode, kSuccess; });
    }
    Status timeSync(platform::Dictionary &times) override {
        return withChip([&](Chip &chip) { return chip.timeSync(times); });
    }
    Status getProductionMode(uint8_t &value) override {
        return withChip([&](Chip &chip) { return value = chip.fOptions.prodMode, kSuccess; });
    }
    Status getSecureMode(uint8_t &value) override {
        return withChip([&](Chip &chip) { return value = chip.fOptions.secureMode, kSuccess; });
    }
    Status getSecurityDomain(uint8_t &value) override {
        return withChip([&](Chip &chip) { return value = chip.fOptions.securityDomain, kSuccess; });
    }
    // Copies as much of the reply as fits but reports its full size, so the host can tell that it
    // was cut: a 13-byte reply with a capacity of 8 copies 8 bytes and reports 13. A refused
    // command leaves the reply empty and reports 0.
    Status performCommand(const uint8_t *command, size_t commandLength, uint8_t *response, size_t responseCapacity,
                          uint64_t *responseLength) override {
        if (responseLength == nullptr || (response == nullptr && responseCapacity > 0)) {
            return kBadArgument;
        }
        return withChip([&](Chip &chip) {
            std::vector<uint8_t> reply;
            const Status status = chip.performCommand(command, commandLength, reply);
            const size_t copied = std::min(reply.size(), responseCapacity);
            if (copied > 0) {
                std::memcpy(response, reply.data(), copied);
            }
            *responseLength = reply.size();
            return status;
        });
    }
    Status pauseFirmwareLogs() override {
        return withChip([](Chip &chip) { return chip.setFirmwareLogsPaused(true); });
    }
    Status dequeueFirmwareLogs(uint8_t *buffer, size_t capacity, uint64_t *count) override {
        return withChip([&](Chip &chip) { return chip.dequeueFirmwareLogs(buffer, capacity, count); });
    }
    Status resumeFirmwareLogs() override {
        return withChip([](Chip &chip) { return chip.setFirmwareLogsPaused(false); });
    }
    Status getFirmwareState(uint8_t &value) override {
        return withChip([&](Chip &chip) { return chip.firmwareStateQuery(value); });
    }
    Status registerEventCallback(EventCallback callback, void *context) override {
        return store(&Callbacks::event, &Callbacks::eventContext, callback, context);
    }
    Status triggerCrashLog(bool fatal) override {
        return withChip([&](Chip &chip) { return chip.triggerCrashLog(fatal); });
    }
    Status dequeueCrashLog(uint8_t core, uint8_t *header, uint8_t *buffer, size_t capacity, uint64_t *size) override {
        return withChip([&](Chip &chip) { return chip.dequeueCrashLog(core, header, buffer, capacity, size); });
    }
    Status getCoreDumpInfo(uint8_t core, uint8_t *header) override {
        return withChip([&](Chip &chip) { return chip.getCoreDumpInfo(core, header); });
    }
    Status readCoreDump(uint8_t core, uint32_t offset, size_t capacity, uint8_t *buffer, uint64_t *count) override {
        return withChip([&](Chip &chip) { return chip.readCoreDump(core, offset, capacity, buffer, count); });
    }
    Status registerCrashCallback(CrashCallback callback, void *context) override {
        return store(&Callbacks::crash, &Callbacks::crashContext, callback, context);
    }
    Status registerFirmwareStateCallback(StateCallback callback, void *context) override {
        return store(&Callbacks::state, &Callbacks::stateContext, callback, context);
    }
    Status registerErrorReportCallback(ErrorCallback callback, void *context) override {
        return store(&Callbacks::error, &Callbacks::errorContext, callback, context);
    }

private:
    struct Callbacks {
        EventCallback event = nullptr;
        void *eventContext = nullptr;
        CrashCallback crash = nullptr;
        void *crashContext = nullptr;
        StateCallback state = nullptr;
        void *stateContext = nullptr;
        ErrorCallback error = nullptr;
        void *errorContext = nullptr;
    };

    // Holds a strong reference for the length of the call, so the chip cannot be destroyed in the
    // middle of it. Once the chip is gone the result is kNotOpen and the caller's outputs are not
    // written.
    template <class F> Status withChip(F &&operation) {
        auto chip = fChip.lock();
        if (!chip) {
            return kNotOpen;
        }
        return operation(*chip);
    }

    // Pointers to members pick the slot, which lets one body serve the four callback types.
    // Callback and context are written under one lock, so a delivery cannot pair a new callback
    // with an old context.
    template <class Fn> Status store(Fn Callbacks::*slot, void *Callbacks::*contextSlot, Fn callback, void *context) {
        std::lock_guard<std::mutex> lock(fMutex);
        fCallbacks.*slot = callback;
        fCallbacks.*contextSlot = context;
        return kSuccess;
    }

    // Returns a copy of the pair, so that the caller can invoke the callback without holding
    // fMutex.
    template <class Fn> std::pair<Fn, void *> callbacks(Fn Callbacks::*slot, void *Callbacks::*contextSlot) {
        std::lock_guard<std::mutex> lock(fMutex);
        return {fCallbacks.*slot, fCallbacks.*contextSlot};
    }

    // Common path of the post methods. The queue pointer is copied under the lock and used outside
    // it, so the queue's own code never runs with fMutex held.
    void post(std::chrono::milliseconds delay, std::function<void(ChipDriver &)> deliver) {
        std::shared_ptr<platform::DispatchQueue> queue;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            queue = fQueue;
        }
        if (!queue) {
            channel().error("no dispatch queue: callback dropped");
            return;
        }
        // A strong reference here would let a delayed block keep a driver alive after the host has
        // released it. weak_from_this also means that the driver must be owned by a shared_ptr, as
        // the factory in Chip::create makes it.
        std::weak_ptr<ChipDriver> weak = weak_from_this();
        auto block = [weak, deliver = std::move(deliver)] {
            if (auto self = weak.lock()) {
                deliver(*self);
            }
        };
        if (delay.count() > 0) {
            queue->after(delay, std::move(block));
        } else {
            queue->async(std::move(block));
        }
    }

    std::weak_ptr<Chip> fChip;
    std::mutex fMutex;
    std::shared_ptr<platform::DispatchQueue> fQueue;
    Callbacks fCallbacks;
};

namespace {
std::mutex gCurrentMutex;
// The chip created last, held weakly so that this global does not prolong its life.
std::weak_ptr<Chip> gCurrent;
} // namespace

Chip::Chip(Options options) : fOptions(std::move(options)) {
    // Gives the parameter a value from the start, so a get-config for it succeeds before any
    // set-config.
    fConfig[kGlobalEventMask] = {0x06, 0x00, 0x00, 0x00};
    // A device type given in the options wins; otherwise the type of the current platform decides
    // which file is used as number 1.
    const std::string_view file1 = forwardCalibrationFile(fOptions.deviceType.value_or(platform::currentDeviceType()));
    fCalibrationFiles[1].assign(file1.begin(), file1.end());
    fCalibrationFiles[2] = {'C', 'A', 'L', '2'};
}

// The chip becomes the one that current() returns, replacing an earlier chip even if that one is
// still alive. The caller owns the result; the registry's factory and gCurrent have only weak
// references.
std::shared_ptr<Chip> Chip::create(Options options) {
    std::shared_ptr<Chip> chip(new Chip(std::move(options)));
    platform::registry::ServiceDescription description;
    description.name = platform::kLumoServiceName;
    description.className = kServiceClass;
    // The UCID property is published only for a chip marked present; the service itself is
    // registered either way.
    if (chip->fOptions.present) {
        description.properties["UCID"] = platform::Value(chip->fOptions.ucid);
    }
    description.plugInType = platform::kLumoDriverPlugInType;
    description.interfaceId = platform::kLumoDriverInterfaceID;
    // The factory ends up in a registration that the chip itself holds, so a strong pointer
    // captured there could keep the chip alive through its own member.
    std::weak_ptr<Chip> weak = chip;
    description.driverFactory = [weak]() -> std::shared_ptr<platform::LumoDriver> {
        auto owner = weak.lock();
        if (!owner) {
            return nullptr;
        }
        auto driver = std::make_shared<ChipDriver>(weak);
        // Without this step the new driver could still forward calls but would receive no events,
        // crashes, states or errors.
        owner->attach(driver);
        return driver;
    };
    chip->fRegistration = platform::registry::registerService(std::move(description));
    std::lock_guard<std::mutex> lock(gCurrentMutex);
    gCurrent = chip;
    return chip;
}

std::shared_ptr<Chip> Chip::current() {
    std::lock_guard<std::mutex> lock(gCurrentMutex);
    return gCurrent.lock();
}

Chip::~Chip() = default;

// Dropping expired entries here keeps the list from growing as hosts open and close connections.
void Chip::attach(const std::shared_ptr<ChipDriver> &driver) {
    std::lock_guard<std::mutex> lock(fMutex);
    std::erase_if(fDrivers, [](const std::weak_ptr<ChipDriver> &d) { return d.expired(); });
    fDrivers.push_back(driver);
}

// Turns the weak list into strong references under the lock, so callers can post without holding
// it and no driver disappears during their loop. Since it locks fMutex, a caller that already
// holds it would deadlock.
std::vector<std::shared_ptr<ChipDriver>> Chip::drivers() {
    std::lock_guard<std::mutex> lock(fMutex);
    std::vector<std::shared_ptr<ChipDriver>> live;
    for (const auto &weak : fDrivers) {
        if (auto driver = weak.lock()) {
            live.push_back(std::move(driver));
        }
    }
    return live;
}

// Each driver gets its own copy of the packet, because every delivery block owns its bytes.
void Chip::postEvent(std::vector<uint8_t> packet, std::chrono::milliseconds delay) {
    for (const auto &driver : drivers()) {
        driver->postEvent(packet, delay);
    }
}

void Chip::postCrash(const Descriptor &descriptor) {
    for (const auto &driver : drivers()) {
        driver->postCrash(descriptor);
    }
}

// The firmware of this boot gives up after the delay; a later boot is not touched.
void Chip::scheduleBootROMFall(std::chrono::milliseconds delay) {
    uint64_t boot;
    {
        // Must run after boot has incremented fBoots, or the number remembered here would be that
        // of the boot before and the fall would never apply.
        std::lock_guard<std::mutex> lock(fMutex);
        boot = fBoots;
    }
    const auto all = drivers();
    if (all.empty()) {
        return;
    }
    // Only the first live driver carries the timer, so the fall happens once however many are
    // attached; postState then tells all of them. With no driver there is no queue to wait on and
    // the firmware stays up.
    all.front()->postLater(delay, [chip = weak_from_this(), boot] {
        auto self = chip.lock();
        if (!self) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(self->fMutex);
            // The boot number rules out a newer boot, and the state check rules out a crash or
            // reset that has already taken this boot out of Running.
            if (self->fBoots != boot || self->fState != FirmwareState::Running) {
                return;
            }
            self->fState = FirmwareState::BootROM;
        }
        self->postState(static_cast<uint32_t>(FirmwareState::BootROM));
    });
}

void Chip::postState(uint32_t state) {
    for (const auto &driver : drivers()) {
        driver->postState(state);
    }
}

bool Chip::allocateBooter() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return !fFaults.allocateFails;
}

bool Chip::destroyBooter() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return !fFaults.destroyFails;
}

// Returns 0 on success. The Running state is posted before the init event, and that event is
// delayed by eventDelay, as a host expects to hear of the state first.
int Chip::boot(uint32_t &driverState, uint32_t &statusRegister) {
    bool signals;
    std::optional<std::chrono::milliseconds> fall;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // An injected failure leaves before anything changes: the state, the boot count and the
        // log stay as they were, and nothing is posted.
        if (fFaults.bootStatus != 0) {
            driverState = 1;
            statusRegister = 0;
            return fFaults.bootStatus;
        }
        fState = FirmwareState::Running;
        fBootContinuousTicks = platform::clock::continuousTicks();
        appendFirmwareLogLocked("firmware booted");
        signals = !fFaults.noUWBInitDone;
        ++fBoots;
        // The counter is used up one boot at a time: with 2, the next two boots fall back and the
        // third stays up.
        if (fFaults.bootROMFalls > 0) {
            --fFaults.bootROMFalls;
            fall = fFaults.bootROMFallDelay;
        }
    }
    if (fall) {
        scheduleBootROMFall(*fall);
    }
    driverState = 2;
    statusRegister = 1;
    postState(static_cast<uint32_t>(FirmwareState::Running));
    if (signals) {
        auto event = std::vector<uint8_t>(6, 0);
        wire::put<uint32_t>(event, 0, wire::headerWord(wire::Type::Event, wire::kRanging, kUWBInitDone));
        wire::put<uint16_t>(event, 4, kStatusSuccess);
        postEvent(std::move(event), fOptions.eventDelay);
    }
    return 0;
}

// Selection 1 or 2 pushes that file and 3 pushes both, in order; any other value returns 1.
// calibrationStatus is 0 on every failure and equals the selection on success.
int Chip::sendCalibration(int selection, uint32_t &calibrationStatus) {
    calibrationStatus = 0;
    std::vector<int> files;
    if (selection == 1 || selection == 2) {
        files = {selection};
    } else if (selection == 3) {
        files = {1, 2};
    } else {
        return 1;
    }
    unsigned events = 0;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fFaults.calibrationStatus != 0) {
            return fFaults.calibrationStatus;
        }
        if (fState != FirmwareState::Running) {
            return 1;
        }
        for (int file : files) {
            // The push is recorded even when its completion event is dropped, so the list shows
            // what was sent and not what was acknowledged.
            fPushedCalibrationFiles.push_back(file);
            if (fFaults.droppedCalibrationEvents > 0) {
                --fFaults.droppedCalibrationEvents;
            } else {
                ++events;
            }
        }
    }
    calibrationStatus = static_cast<uint32_t>(selection);
    for (unsigned i = 0; i < events; ++i) {
        // Factory command complete: status, the completed command, and the file it took.
        auto event = std::vector<uint8_t>(kCalibrationEventSize, 0);
        wire::put<uint32_t>(event, 0, wire::headerWord(wire::Type::Event, wire::kFactoryTest, kCommandComplete));
        wire::put<uint16_t>(event, 4, kStatusSuccess);
        wire::put<uint16_t>(event, 6, kCalibrationPush);
        // Dropped events are taken from the front, so the remaining ones belong to the last files.
        // With files 1 and 2 and one drop, events is 1 and the index is 2 - 1 + 0 = 1, which names
        // file 2.
        wire::put<uint16_t>(event, 8, static_cast<uint16_t>(files[files.size() - events + i]));
        // Spaces the events one delay apart: with 10 ms they are due at 10 and 20 ms.
        postEvent(std::move(event), fOptions.eventDelay * (i + 1));
    }
    return 0;
}

// Returns a copy, so later changes through setCalibrationFile do not reach the caller. An unknown
// number gives an empty vector.
std::vector<uint8_t> Chip::calibrationFile(int file) const {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fCalibrationFiles.find(file);
    return it == fCalibrationFiles.end() ? std::vector<uint8_t>{} : it->second;
}

void Chip::setCalibrationFile(int file, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(fMutex);
    fCalibrationFiles[file] = std::move(bytes);
}

platform::Dictionary Chip::preflight() const {
    return {{"ChipID", platform::Value(fOptions.chipId)},
            {"BoardID", platform::Value(fOptions.boardId)},
            {"BootMode", platform::Value(fOptions.bootMode)},
            {"FirmwareVersion", platform::Value(fOptions.firmwareVersion)}};
}

int Chip::hasFailedForward() const {
    std::lock_guard<std::mutex> lock(fMutex);
    // Both answers are nonzero, so the result has to be compared with 1 and not tested as a
    // boolean.
    return fFaults.failedForward ? 1 : 2;
}

// Called from answer with fMutex held, so it must not lock; it gets by with fOptions and
// constants.
std::vector<uint8_t> Chip::helloResponse() const {
    auto bytes = response(wire::kRanging, kHello, kHelloResponseSize);
    putText(bytes, 4, fOptions.firmwareVersion, 32);
    wire::put<uint16_t>(bytes, 36, fOptions.interfaceVersion);
    wire::put<uint16_t>(bytes, 38, fOptions.hardwareVersion);
    bytes[40] = 27;
    wire::put<uint16_t>(bytes, 41, fOptions.apFirmwareVersion);
    wire::put<uint16_t>(bytes, 43, fOptions.dspFirmwareVersion);
    putText(bytes, 45, fOptions.target, 16);
    wire::put<uint16_t>(bytes, 61, fOptions.calibrationDataVersion);
    bytes[63] = fOptions.moduleId;
    wire::put<uint32_t>(bytes, 64, fOptions.modemInitVersion);
    return bytes;
}

std::vector<uint8_t> Chip::powerStatsMessage() const {
    // Header word, nine durations, two packet counts and eight further words.
    std::vector<uint8_t> bytes(76, 0);
    wire::put<uint32_t>(bytes, 0, wire::headerWord(wire::Type::Response, wire::kRanging, 23));
    uint64_t awake = 0;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Stays 0 unless the firmware is running. Ticks are nanoseconds, so dividing by 1,000,000
        // gives milliseconds.
        if (fState == FirmwareState::Running) {
            awake = (platform::clock::continuousTicks() - fBootContinuousTicks) / 1'000'000;
        }
    }
    wire::put<uint32_t>(bytes, 8, static_cast<uint32_t>(awake)); // wake duration, ms
    return bytes;
}

void Chip::setSupervisorOwnership(bool owned) {
    std::lock_guard<std::mutex> lock(fMutex);
    fSupervisorOwned = owned;
}

ChipFaults Chip::faults() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fFaults;
}

// The change runs under fMutex, which makes several edits appear as one step. It must not call
// Chip methods that lock, or it would deadlock.
void Chip::updateFaults(const std::function<void(ChipFaults &)> &change) {
    std::lock_guard<std::mutex> lock(fMutex);
    change(fFaults);
}

// Needs fMutex held. Queues each log, keeps its core dump and builds the descriptor that
// reportCrash sends once the lock is released. A core with no log leaves its part of the
// descriptor zeroed.
Chip::Descriptor Chip::recordCrashLocked(const std::vector<CrashLog> &logs) {
    Descriptor descriptor{};
    for (const CrashLog &log : logs) {
        // Core numbers above 1 are folded into 1, because the descriptor and the dequeue methods
        // know cores 0 and 1 only.
        const uint8_t core = log.core > 1 ? 1 : log.core;
        Log crashLog;
        crashLog.bytes = crashLogBytes(log);
        const uint64_t id = fNextLogId;
        // Two ids are used per crash: the log takes the first and its core dump the next, whether
        // or not there is a dump.
        fNextLogId += 2;
        crashLog.header = logHeader(id, static_cast<uint32_t>(crashLog.bytes.size()), log.corrupted, core, 0);
        // Each core has 30 bytes, the crash log header first and the dump header 15 bytes on, so
        // the headers of core 1 begin at 30 and 45. A second log for the same core overwrites the
        // header here, though both logs are queued.
        std::copy(crashLog.header.begin(), crashLog.header.end(), descriptor.begin() + core * 30);
        if (!log.coreDump.empty()) {
            Log dump;
            dump.bytes = log.coreDump;
            dump.header = logHeader(id + 1, static_cast<uint32_t>(dump.bytes.size()), false, core, 1);
            std::copy(dump.header.begin(), dump.header.end(), descriptor.begin() + core * 30 + 15);
            // One dump is kept per core: a newer one replaces a dump that has not been read yet.
            fCoreDumps[core] = std::move(dump);
        }
        fCrashLogs[core].push_back(std::move(crashLog));
        if (log.crashCode < kFirstNonFatalCrashCode) {
            // Commands are refused from here on, until the logs are collected and the chip is
            // booted again.
            fState = FirmwareState::LogCollectionInProgress;
        }
        appendFirmwareLogLocked("crash: " + log.reason);
    }
    return descriptor;
}

void Chip::crash(std::vector<CrashLog> logs) {
    Descriptor descriptor;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        descriptor = recordCrashLocked(logs);
    }
    reportCrash(descriptor, isFatal(logs));
}

// One fatal log makes the whole report fatal; an empty list is not fatal.
bool Chip::isFatal(const std::vector<CrashLog> &logs) {
    return std::any_of(logs.begin(), logs.end(),
                       [](const CrashLog &log) { return log.crashCode < kFirstNonFatalCrashCode; });
}

// A fatal crash stops the firmware: it says it is collecting its logs, then reports the crash,
// and falls back to its boot ROM once the host has taken the crash logs.
void Chip::reportCrash(const Descriptor &descriptor, bool fatal) {
    // Expects recordCrashLocked to have stored the new state already and fMutex to be free, since
    // both posts lock it.
    if (fatal) {
        postState(static_cast<uint32_t>(FirmwareState::LogCollectionInProgress));
    }
    postCrash(descriptor);
}

void Chip::reportError(uint32_t code, std::vector<uint8_t> payload) {
    for (const auto &driver : drivers()) {
        driver->postError(code, payload);
    }
}

void Chip::reportFirmwareState(uint32_t state) {
    // A value past Crashed is still sent to the drivers, but fState keeps its old value because
    // the enum has no name for it.
    if (state <= static_cast<uint32_t>(FirmwareState::Crashed)) {
        std::lock_guard<std::mutex> lock(fMutex);
        fState = static_cast<FirmwareState>(state);
    }
    postState(state);
}

// Needs fMutex held. Each entry is one text line that starts with the clock ticks in brackets; the
// host takes the bytes out with dequeueFirmwareLogs.
void Chip::appendFirmwareLogLocked(const std::string &text) {
    const std::string line = "[" + std::to_string(platform::clock::continuousTicks()) + "] " + text + "\n";
    fFirmwareLog.insert(fFirmwareLog.end(), line.begin(), line.end());
}

void Chip::sendEvent(std::vector<uint8_t> bytes) { postEvent(std::move(bytes), std::chrono::milliseconds(0)); }

void Chip::appendFirmwareLog(const std::string &text) {
    std::lock_guard<std::mutex> lock(fMutex);
    appendFirmwareLogLocked(text);
}

// Gives what the host is told, which faults can bend: a failing status comes first and leaves
// value alone, then a forced answer, then the real state. firmwareState() skips the faults.
Status Chip::firmwareStateQuery(uint8_t &value) const {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fFaults.firmwareStateStatus != kSuccess) {
        return fFaults.firmwareStateStatus;
    }
    value = fFaults.firmwareStateAnswer.value_or(static_cast<uint8_t>(fState));
    return kSuccess;
}

FirmwareState Chip::firmwareState() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fState;
}

// Oldest first, limited to the last kCommandHistory commands. Refused commands are included, as
// performCommand records before it checks.
std::vector<std::vector<uint8_t>> Chip::commands() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return {fCommands.begin(), fCommands.end()};
}

// An empty result means either that the parameter is unknown or that it was set with a zero-length
// value.
std::vector<uint8_t> Chip::configValue(uint8_t id) const {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fConfig.find(id);
    return it == fConfig.end() ? std::vector<uint8_t>{} : it->second;
}

int Chip::sleepEnabled() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fSleepEnabled;
}

int Chip::logSetting() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fLogSetting;
}

std::string Chip::hostSoftwareVersion() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fHostSoftwareVersion;
}

std::vector<int> Chip::pushedCalibrationFiles() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fPushedCalibrationFiles;
}

size_t Chip::pendingCrashLogs(uint8_t core) const {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fCrashLogs.find(core);
    return it == fCrashLogs.end() ? 0 : it->second.size();
}

bool Chip::firmwareLogsPaused() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fFirmwareLogsPaused;
}

// Runs the checks in a fixed order: record, injected refusal, packet type, supervisor ownership,
// firmware state. Whatever passes gets kSuccess, and errors the firmware finds itself are reported
// inside the reply as a chip status.
Status Chip::performCommand(const uint8_t *command, size_t length, std::vector<uint8_t> &reply) {
    if (command == nullptr || length < 4) {
        return kBadArgument;
    }
    std::lock_guard<std::mutex> lock(fMutex);
    fCommands.emplace_back(command, command + length);
    if (fCommands.size() > kCommandHistory) {
        fCommands.pop_front();
    }
    const uint32_t word = wire::get<uint32_t>(command, length, 0);
    // The header word holds the type in bits 14 and 15, the group in bits 10 to 13 and the id in
    // the low 10 bits.
    const uint32_t type = (word >> 14) & 0x3;
    const uint32_t group = (word >> 10) & 0xF;
    const uint16_t id = word & 0x3FF;
    auto refused = fFaults.refusedCommands.find({static_cast<uint8_t>(group), id});
    // Tested ahead of the type and state checks, so an injected refusal shows its own status
    // whatever state the chip is in.
    if (refused != fFaults.refusedCommands.end()) {
        return refused->second;
    }
    if (type != static_cast<uint32_t>(wire::Type::Command)) {
        return kBadArgument;
    }
    if (fSupervisorOwned) {
        return platform::registry::kBusy;
    }
    if (fState != FirmwareState::Running) {
        return kError; // no firmware to answer
    }
    // Which write of each configuration parameter this is, before anything is applied.
    bool chosenWrite = false;
    auto bent = fFaults.commandAnswers.find({static_cast<uint8_t>(group), id});
    // Null unless the fault for this command is limited to one particular write of one parameter.
    // It points into the fault map, which stays unchanged while the lock is held.
    const ConfigWrite *onlyWrite =
        bent != fFaults.commandAnswers.end() && bent->second.onlyConfigWrite ? &*bent->second.onlyConfigWrite : nullptr;
    if (group == wire::kRanging && id == kSetConfig) {
        for (uint8_t parameter : setConfigParameters(command, length)) {
            // Every parameter in the packet is counted, also after a match, so that later writes
            // keep their right numbers. If the fault names the 2nd write of parameter 23, the
            // first packet with 23 passes and the next one is chosen.
            const unsigned nth = ++fConfigWrites[parameter];
            chosenWrite = chosenWrite || (onlyWrite && onlyWrite->parameter == parameter && onlyWrite->nth == nth);
        }
    }
    // The fault waits for another write, so this command must get its normal answer, without the
    // overrides below.
    if (onlyWrite && !chosenWrite) {
        bent = fFaults.commandAnswers.end();
    }
    // A refused configuration write changes nothing and sets no parameter.
    reply = chosenWrite ? statusResponse(group, id, 7, bent->second.status.value_or(kStatusInvalidParam))
                        : answer(command, length);
    // For a fault not tied to a write, answer has already run and its effects stay; only the
    // status and size that the host sees are changed. A larger size is padded with zeroes and a
    // smaller one cuts the reply.
    if (bent != fFaults.commandAnswers.end()) {
        if (bent->second.status) {
            wire::put<uint16_t>(reply, 4, *bent->second.status);
        }
        if (bent->second.size) {
            reply.resize(*bent->second.size, 0);
        }
    }
    return kSuccess;
}

// The firmware's reply to one command (the lock is held).
std::vector<uint8_t> Chip::answer(const uint8_t *command, size_t length) {
    const uint32_t word = wire::get<uint32_t>(command, length, 0);
    const uint32_t group = (word >> 10) & 0xF;
    const uint16_t id = word & 0x3FF;
    if (group == wire::kRanging && id == kHello) {
        // Four bytes of header word and 32 of host version text.
        if (length != 36) {
            return statusResponse(group, id, kStatusResponseSize, kStatusInvalidLength);
        }
        // Takes the whole field first and then cuts at the first NUL. Bounding the search at 32
        // covers text that fills the field with no terminator.
        fHostSoftwareVersion.assign(reinterpret_cast<const char *>(command + 4), 32);
        fHostSoftwareVersion.resize(strnlen(fHostSoftwareVersion.c_str(), 32));
        return helloResponse();
    }
    if (group == wire::kRanging && id == kGetConfig) {
        const size_t count = length >= 5 ? command[4] : 0;
        if (length < 5 || length != 5 + count) {
            return statusResponse(group, id, 7, kStatusInvalidLength);
        }
        auto reply = statusResponse(group, id, 7, kStatusSuccess);
        for (size_t i = 0; i < count; ++i) {
            auto it = fConfig.find(command[5 + i]);
            if (it == fConfig.end()) {
                // One unknown id refuses the whole request and drops the values gathered so far.
                return statusResponse(group, id, 7, kStatusInvalidParam);
            }
            // Each value adds an id and a length byte. A 4-byte value after the 7 leading bytes
            // makes 13, and a reply of exactly kMaxPacket bytes still passes.
            if (reply.size() + 2 + it->second.size() > kMaxPacket) {
                return statusResponse(group, id, 7, kStatusInvalidLength);
            }
            reply.push_back(it->first);
            reply.push_back(static_cast<uint8_t>(it->second.size()));
            reply.insert(reply.end(), it->second.begin(), it->second.end());
        }
        reply[6] = static_cast<uint8_t>(count);
        return reply;
    }
    if (group == wire::kRanging && id == kSetConfig) {
        // Parse every item before applying any, so a malformed packet changes nothing.
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> items;
        size_t offset = 5;
        const size_t count = length >= 5 ? command[4] : 0;
        for (size_t i = 0; i < count && offset + 2 <= length; ++i) {
            const size_t valueLength = command[offset + 1];
            // The value would run past the packet, so parsing stops; the item count then falls
            // short and the packet is refused below.
            if (offset + 2 + valueLength > length) {
                break;
            }
            items.emplace_back(command[offset],
                               std::vector<uint8_t>(command + offset + 2, command + offset + 2 + valueLength));
            offset += 2 + valueLength;
        }
        // Also refuses trailing bytes, since offset must land exactly on the end: one item with a
        // 4-byte value needs a length of 11. A count of 0 in a 5-byte packet is accepted and
        // changes nothing.
        if (length < 5 || items.size() != count || offset != length) {
            return statusResponse(group, id, 7, kStatusInvalidLength);
        }
        for (auto &[param, value] : items) {
            // Items are applied in packet order, so the last value wins when a parameter appears
            // twice.
            fConfig[param] = std::move(value);
        }
        auto reply = statusResponse(group, id, 7, kStatusSuccess);
        reply[6] = static_cast<uint8_t>(count);
        return reply;
    }
    if (group == wire::kRanging && id == kRangingConfig) {
        // 24 bytes, then 2 to 8 device addresses of 2 bytes.
        const size_t devices = length > 22 ? command[22] : 0;
        // Two devices need 24 + 4 = 28 bytes and eight need 40. The count is read only when the
        // packet reaches byte 22, and otherwise 0 makes the check fail.
        const bool valid = devices >= 2 && devices <= 8 && length == 24 + 2 * devices;
        auto reply = statusResponse(group, id, kSessionResponseSize, valid ? kStatusSuccess : kStatusInvalidLength);
        wire::put<uint16_t>(reply, 6, wire::get<uint16_t>(command, length, 4));
        return reply;
    }
    for (const FixedCommand &fixed : kFixedCommands) {
        if (fixed.group != group || fixed.id != id) {
            continue;
        }
        // With the length checked here, the branches below can read command bytes 4 and 5 without
        // bounds checks of their own.
        if (length != fixed.length) {
            return statusResponse(group, id, fixed.responseSize, kStatusInvalidLength);
        }
        auto reply = statusResponse(group, id, fixed.responseSize, kStatusSuccess);
        if (group == wire::kRanging && (id == kRangingEnable || id == kRangingDisable)) {
            wire::put<uint16_t>(reply, 6, wire::get<uint16_t>(command, length, 4)); // the session
        } else if (group == wire::kRanging && id == kSleepEnable) {
            fSleepEnabled = command[4];
        } else if (group == wire::kRanging && id == kMeasureTemperature) {
            wire::put<int32_t>(reply, 6, fOptions.temperature);
        } else if (group == wire::kDebug && id == kLogConfig) {
            // Bytes 0x12 and 0x34 give 0x1234.
            fLogSetting = (command[4] << 8) | command[5]; // sent high byte first
        }
        return reply;
    }
    return statusResponse(group, id, kStatusResponseSize, kStatusUnknownCommand);
}

// Converts a host time to chip ticks counted from the last boot. There is no answer unless the
// firmware is running, because the chip clock is taken to start at boot.
std::optional<uint64_t> Chip::chipTicksAt(uint64_t continuousTicks) const {
    uint64_t bootTicks;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fState != FirmwareState::Running) {
            return std::nullopt;
        }
        bootTicks = fBootContinuousTicks;
    }
    // A time before the boot counts as 0; the unsigned subtraction would otherwise wrap to a huge
    // value.
    const uint64_t elapsed = continuousTicks > bootTicks ? continuousTicks - bootTicks : 0; // host nanoseconds
    // Whole seconds and the remainder are scaled apart, because elapsed * 38,400,000 would
    // overflow 64 bits after about 480 seconds. For 1.5 s this gives 38,400,000 + 19,200,000 =
    // 57,600,000.
    return elapsed / 1'000'000'000 * kChipTicksPerSecond +
           elapsed % 1'000'000'000 * kChipTicksPerSecond / 1'000'000'000;
}

Status Chip::timeSync(platform::Dictionary &times) {
    // The clock is read once, so both times in the result describe the same instant. On failure
    // the dictionary is left as it was.
    const uint64_t continuous = platform::clock::continuousTicks();
    const auto lumo = chipTicksAt(continuous);
    if (!lumo) {
        return kError;
    }
    times["lumo_time"] = platform::Value(static_cast<int64_t>(*lumo));
    times["continuous_time"] = platform::Value(static_cast<int64_t>(continuous));
    return kSuccess;
}

Status Chip::resetChip() {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fFaults.resetStatus != kSuccess) {
            return fFaults.resetStatus;
        }
        // A reset is accepted in any state. Configuration, queued crash logs and core dumps are
        // kept, and commands fail until the next boot.
        fState = FirmwareState::BootROM;
    }
    postState(static_cast<uint32_t>(FirmwareState::BootROM));
    return kSuccess;
}

Status Chip::setFirmwareLogsPaused(bool paused) {
    std::lock_guard<std::mutex> lock(fMutex);
    // The flag is just recorded for firmwareLogsPaused(): log lines are still appended and can
    // still be dequeued while it is set.
    fFirmwareLogsPaused = paused;
    return kSuccess;
}

Status Chip::dequeueFirmwareLogs(uint8_t *buffer, size_t capacity, uint64_t *count) {
    if (count == nullptr || (buffer == nullptr && capacity > 0)) {
        return kBadArgument;
    }
    std::lock_guard<std::mutex> lock(fMutex);
    // Hands out bytes and not lines, so a line may be split between two calls. What is copied is
    // removed, and an empty log gives kSuccess with a count of 0.
    const size_t n = std::min(capacity, fFirmwareLog.size());
    std::copy(fFirmwareLog.begin(), fFirmwareLog.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    fFirmwareLog.erase(fFirmwareLog.begin(), fFirmwareLog.begin() + static_cast<std::ptrdiff_t>(n));
    *count = n;
    return kSuccess;
}

// Takes the same path as crash(), but on the host's request, so it can be refused. A fatal request
// uses code 1 and carries a core dump; the other uses 64 and has none.
Status Chip::triggerCrashLog(bool fatal) {
    CrashLog log;
    log.crashCode = fatal ? 1 : 64;
    log.reason = fatal ? "host requested fatal crash log" : "host requested crash log";
    if (fatal) {
        log.coreDump.resize(1024);
        for (size_t i = 0; i < log.coreDump.size(); ++i) {
            // The low byte of the index repeats every 256 bytes, so a reader can check chunks
            // against their offsets.
            log.coreDump[i] = static_cast<uint8_t>(i);
        }
    }
    Descriptor descriptor;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Each refusal uses up one count and leaves the state and logs alone, so a host that tries
        // again gets through in the end.
        if (fFaults.refusedCrashLogTriggers > 0) {
            --fFaults.refusedCrashLogTriggers;
            return kError;
        }
        if (fState != FirmwareState::Running) {
            return kError;
        }
        descriptor = recordCrashLocked({log});
    }
    reportCrash(descriptor, fatal);
    return kSuccess;
}

// Meant to be called twice: with a null buffer and capacity 0 to learn the size, then with a
// buffer to take the log. An empty queue gives kSuccess with size 0, which ends the host's loop.
Status Chip::dequeueCrashLog(uint8_t core, uint8_t *header, uint8_t *buffer, size_t capacity, uint64_t *size) {
    if (size == nullptr || core > 1 || (buffer == nullptr && capacity > 0)) {
        return kBadArgument;
    }
    FirmwareState state;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        auto &pending = fCrashLogs[core];
        if (pending.empty()) {
            *size = 0;
            return kSuccess;
        }
        const Log &front = pending.front();
        *size = front.bytes.size();
        if (buffer == nullptr) {
            return kSuccess; // size query
        }
        // The log stays queued and its size has been reported, so the host can retry with a larger
        // buffer.
        if (capacity < front.bytes.size()) {
            return kBadArgument;
        }
        std::memcpy(buffer, front.bytes.data(), front.bytes.size());
        if (header != nullptr) {
            std::memcpy(header, front.header.data(), front.header.size());
        }
        pending.pop_front();
        // Waits for the queues of both cores, with non-fatal logs counted too. Core dumps do not
        // hold the state back and can still be read afterwards.
        const bool collected =
            std::all_of(fCrashLogs.begin(), fCrashLogs.end(), [](const auto &logs) { return logs.second.empty(); });
        if (fState != FirmwareState::LogCollectionInProgress || !collected) {
            return kSuccess;
        }
        fState = fFaults.staysCrashed ? FirmwareState::Crashed : FirmwareState::BootROM;
        // Copied while locked, because postState runs after the lock is released and fState may
        // have moved on by then.
        state = fState;
    }
    postState(static_cast<uint32_t>(state));
    return kSuccess;
}

Status Chip::getCoreDumpInfo(uint8_t core, uint8_t *header) {
    if (header == nullptr || core > 1) {
        return kBadArgument;
    }
    // Only looks: the dump stays until readCoreDump reaches its end, and after that this returns
    // kNotFound.
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fCoreDumps.find(core);
    if (it == fCoreDumps.end()) {
        return kNotFound;
    }
    std::memcpy(header, it->second.header.data(), it->second.header.size());
    return kSuccess;
}

// Read in chunks, with the host advancing the offset. A 1024-byte dump with a capacity of 400
// gives 400, 400 and 224 bytes, and the third call removes it.
Status Chip::readCoreDump(uint8_t core, uint32_t offset, size_t capacity, uint8_t *buffer, uint64_t *count) {
    if (count == nullptr || core > 1 || (buffer == nullptr && capacity > 0)) {
        return kBadArgument;
    }
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fCoreDumps.find(core);
    if (it == fCoreDumps.end()) {
        return kNotFound;
    }
    const auto &bytes = it->second.bytes;
    // The offset is tested first because the unsigned subtraction would wrap for one past the end;
    // such a read returns 0 bytes.
    const size_t n = offset >= bytes.size() ? 0 : std::min(capacity, bytes.size() - offset);
    if (n > 0) {
        std::memcpy(buffer, bytes.data() + offset, n);
    }
    *count = n;
    if (offset + n >= bytes.size()) {
        fCoreDumps.erase(it); // read to its end: a later crash must not find it
    }
    return kSuccess;
}

} // namespace sim
