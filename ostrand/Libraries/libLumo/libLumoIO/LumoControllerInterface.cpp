/*
 * Connects the host to the chip's driver and to a booter library loaded at run time, and passes
 * commands, events and boot steps between them. connect needs all callbacks in place, then loads
 * the library, finds the driver through the registry and registers static callbacks that get this
 * object back as their context. Packets reach one callback from two sides: send delivers the
 * response to a command, eventCallback what the driver reports by itself. Boot and calibration
 * calls each create a booter, use it once and destroy it. disconnect undoes both halves and also
 * cleans up after a connect that fails midway.
 */
#include "libLumoIO/LumoControllerInterface.h"

#include <dlfcn.h>

#include <cstring>

#include "LumoLogging.h"
#include "platform/assert.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace Lumo {

namespace {

// getCoreDumpInfo accepts this status as an answer and not as a failure.
constexpr platform::registry::Status kCoreDumpNotFound = static_cast<platform::registry::Status>(0xE00002F0);

// dlerror returns null when no error is pending, which must not reach a %s format. Reading it also
// clears it, so the text can be fetched once per failure.
const char *dlerrorText() {
    const char *text = dlerror();
    return text != nullptr ? text : "unknown error";
}

// Resolves one entry point; false (logged) when the loader reports an error or a null address.
template <class Fn> bool resolve(void *library, const char *name, Fn &out) {
    // Clears an error left by an earlier loader call, so that the text read after dlsym belongs to
    // this lookup.
    dlerror();
    void *address = dlsym(library, name);
    const char *error = dlerror();
    if (error != nullptr || address == nullptr) {
        logError("Failed to dlsym %s, error: %s", name, error != nullptr ? error : "symbol is null");
        return false;
    }
    out = reinterpret_cast<Fn>(address);
    return true;
}

} // namespace

// The packet callback is called with true for a command's response and with false for an event.
LumoControllerInterface::LumoControllerInterface(PacketCallback packetCallback)
    : fPacketReceivedCb(std::move(packetCallback)) {}

// The driver holds this object's address as callback context, so it has to be released before the
// members go away.
LumoControllerInterface::~LumoControllerInterface() { disconnect(); }

// Needed before connect, which refuses to run without it. If it is emptied later,
// crashHandlerCallback logs and drops the report.
void LumoControllerInterface::setCrashCallback(CrashCallback callback) { fCrashCallback = std::move(callback); }

// Must stay set while connected: fwStateChangeCallback aborts the process when it finds the slot
// empty.
void LumoControllerInterface::setFwStateChangeCallback(StateChangeCallback callback) {
    fStateChangeCb = std::move(callback);
}

// Must stay set while connected, because errorReportCallback aborts on an empty slot.
// eventCallback uses it too, but skips the report if it is empty.
void LumoControllerInterface::setErrorReportCallback(ErrorReportCallback callback) {
    fErrorReportCb = std::move(callback);
}

// Either all seven entry points are resolved or the library is unloaded again, so later calls
// never meet a half-filled table.
bool LumoControllerInterface::loadBooterLibrary() {
    // The handle must be null on entry, since overwriting a live one would lose the only means to
    // close that library.
    if (lumoBooterLibHandle != nullptr) {
        platform::assertFail("!lumoBooterLibHandle", __FILE__, __LINE__, __func__);
    }
    const std::string path = platform::resolvePath(kBooterLibraryPath);
    lumoBooterLibHandle = dlopen(path.c_str(), RTLD_LAZY);
    if (lumoBooterLibHandle == nullptr) {
        logError("Failed to dlopen %s, error: %s", path, dlerrorText());
        return false;
    }
    // The chain stops at the first name that cannot be resolved. Pointers set before it are
    // cleared by unloadBooterLibrary.
    const bool resolved = resolve(lumoBooterLibHandle, "LumoBooterHasFailedForward", fHasFailedForward) &&
                          resolve(lumoBooterLibHandle, "LumoBooterAllocate", fAllocate) &&
                          resolve(lumoBooterLibHandle, "LumoBooterPreflight", fPreflight) &&
                          resolve(lumoBooterLibHandle, "LumoBooterBootChip", fBootChip) &&
                          resolve(lumoBooterLibHandle, "LumoBooterSendCal", fSendCal) &&
                          resolve(lumoBooterLibHandle, "LumoBooterGetCal", fGetCal) &&
                          resolve(lumoBooterLibHandle, "LumoBooterDestroy", fDestroy);
    if (!resolved) {
        unloadBooterLibrary();
        return false;
    }
    return true;
}

// Can be called repeatedly, as a null handle skips dlclose. The pointers are cleared with the
// handle because they point into code that may no longer be mapped.
void LumoControllerInterface::unloadBooterLibrary() {
    if (lumoBooterLibHandle != nullptr) {
        dlclose(lumoBooterLibHandle);
    }
    lumoBooterLibHandle = nullptr;
    fHasFailedForward = nullptr;
    fAllocate = nullptr;
    fPreflight = nullptr;
    fBootChip = nullptr;
    fSendCal = nullptr;
    fGetCal = nullptr;
    fDestroy = nullptr;
}

// Returns true at once if already connected, and the queue passed in is then not used. The
// argument checks come before anything is acquired, so they can return without cleanup; failures
// after the library is loaded go through disconnect.
bool LumoControllerInterface::connect(std::shared_ptr<platform::DispatchQueue> queue) {
    if (isConnected()) {
        return true;
    }
    if (!fPacketReceivedCb) {
        logError("packet receive callback uninitialized");
        return false;
    }
    if (!fCrashCallback) {
        logError("crash callback needs to be registered first");
        return false;
    }
    if (!fStateChangeCb) {
        logError("state change available callback needs to be registered first");
        return false;
    }
    if (!fErrorReportCb) {
        logError("error reporting callback needs to be registered first");
        return false;
    }
    if (!queue) {
        logError("invalid dispatch queue parameter");
        return false;
    }
    // A failed load has already unloaded itself, so no disconnect is needed here.
    if (!loadBooterLibrary()) {
        logError("unable to load booter library");
        return false;
    }

    auto service = platform::registry::getMatchingService(platform::registry::nameMatching(platform::kLumoServiceName));
    if (!service) {
        // Without this the library would stay loaded, and the next connect would fail the
        // null-handle check in loadBooterLibrary.
        disconnect();
        logError("failed to find lumo service");
        return false;
    }
    // The property only decides fChipPresent. Connecting goes on without it.
    if (service->property("UCID")) {
        fChipPresent = true;
        logDefault("lumo UCID property exists in registry");
    } else {
        fChipPresent = false;
        logDefault("lumo UCID property not found in registry");
    }

    std::shared_ptr<platform::registry::DriverEntry> child;
    platform::registry::Status status = service->firstChild(child);
    service.reset();
    // Both the status and the pointer are tested, so a success status that comes without an entry
    // still counts as a failure.
    if (status != platform::registry::kSuccess || !child) {
        disconnect();
        logError("failed to get lumo driver: 0x%x", static_cast<uint32_t>(status));
        return false;
    }
    std::shared_ptr<platform::registry::DriverPlugIn> plugIn;
    status = child->createPlugIn(platform::kLumoDriverPlugInType, plugIn);
    child.reset();
    if (status != platform::registry::kSuccess || !plugIn) {
        disconnect();
        logError("creating lumo plugin interface failed: 0x%x", static_cast<uint32_t>(status));
        return false;
    }
    fDriver = plugIn->queryInterface(platform::kLumoDriverInterfaceID);
    plugIn.reset();
    if (!fDriver) {
        disconnect();
        logError("failed to query lumo plugin interface");
        return false;
    }

    // Kept before the callbacks are registered, because disconnect needs the queue to release the
    // driver if one of the registrations fails.
    fQueue = queue;
    (void)fDriver->setDispatchQueue(std::move(queue));

    // Registration stops at the first failure and status keeps that code for the test below.
    // Callbacks registered before it are not removed one by one; disconnect lets go of the driver
    // as a whole.
    if ((status = fDriver->registerEventCallback(&eventCallback, this)) != 0) {
        logError("failed to register event callback: 0x%x", static_cast<uint32_t>(status));
    } else if ((status = fDriver->registerCrashCallback(&crashHandlerCallback, this)) != 0) {
        logError("failed to register crashHandlerCallback: 0x%x", static_cast<uint32_t>(status));
    } else if ((status = fDriver->registerFirmwareStateCallback(&fwStateChangeCallback, this)) != 0) {
        logError("failed to register fwStateChangeCallback: 0x%x", static_cast<uint32_t>(status));
    } else if ((status = fDriver->registerErrorReportCallback(&errorReportCallback, this)) != 0) {
        logError("failed to register errorReportCallback: 0x%x", static_cast<uint32_t>(status));
    }
    if (status != 0) {
        disconnect();
        return false;
    }
    return true;
}

void LumoControllerInterface::disconnect() {
    // The driver calls back only on the connection's queue and never once it is let go: letting
    // go of it on that queue waits for a callback in flight and stops the ones not yet started.
    const auto queue = std::move(fQueue);
    // When already on the queue, waiting for a block on that same queue could not finish, so the
    // driver is released directly below instead.
    if (fDriver && queue && !queue->isCurrent()) {
        queue->sync([this] { fDriver.reset(); });
    }
    // Covers a caller on the queue and a connection that never got one. After the sync above the
    // pointer is already empty and this does nothing.
    fDriver.reset();
    unloadBooterLibrary();
}

// The response is delivered before send returns, on the caller's thread. True means that a
// response of valid length was passed on, whatever status that response carries.
bool LumoControllerInterface::send(const uint8_t *command, size_t length) {
    if (!isConnected()) {
        logError("%s: lumo not connected", "send");
        return false;
    }
    // The buffer has the largest allowed size while the driver writes, and is cut to the reported
    // length afterwards.
    std::vector<uint8_t> response(kMaxPacketLength, 0);
    uint64_t responseLength = 0;
    const auto status = fDriver->performCommand(command, length, response.data(), kMaxPacketLength, &responseLength);
    if (status != 0) {
        logError("PerformCommand failed: 0x%x", static_cast<uint32_t>(status));
        return false;
    }
    // Checked before the resize: a length above the buffer size would enlarge the vector with zero
    // bytes and present them as received data.
    if (responseLength < kMinPacketLength || responseLength > kMaxPacketLength) {
        logError("invalid response (length: %zu)", static_cast<size_t>(responseLength));
        return false;
    }
    response.resize(responseLength);
    fPacketReceivedCb(response, true);
    return true;
}

void LumoControllerInterface::eventCallback(void *context, const uint8_t *bytes, size_t count) {
    if (context == nullptr) {
        platform::abortWithReason("invalid refcon in lumo event callback");
    }
    auto *self = static_cast<LumoControllerInterface *>(context);
    // The bytes are copied into a vector, so the packet callback does not depend on the driver's
    // buffer.
    if (bytes != nullptr && count >= kMinPacketLength && count <= kMaxPacketLength) {
        std::vector<uint8_t> packet(bytes, bytes + count);
        self->fPacketReceivedCb(packet, false);
        return;
    }
    logError("invalid event parameter (size: %zu)", count);
    // A malformed event is reported with the driver's own pointer and count, so the receiver must
    // expect a null pointer or a count outside the packet limits.
    if (self->fErrorReportCb) {
        self->fErrorReportCb(LumoControllerError::InvalidEventParameter, bytes, count);
    }
}

// Unlike the state and error callbacks, an empty slot here is not fatal.
void LumoControllerInterface::crashHandlerCallback(void *context, const uint8_t *descriptor) {
    if (context == nullptr) {
        platform::abortWithReason("invalid refcon in crash callback");
    }
    auto *self = static_cast<LumoControllerInterface *>(context);
    if (!self->fCrashCallback) {
        // The debug manager has already let go during teardown.
        logDefault("crash report dropped: no crash callback registered");
        return;
    }
    if (descriptor == nullptr) {
        self->fCrashCallback(nullptr); // the debug manager reports it as an interface error
        return;
    }
    // The descriptor arrives as raw bytes and must hold at least sizeof(copy) of them. Copying
    // gives the callback a properly aligned structure, which lives on this stack frame and so is
    // valid only during the call.
    _lumoCrashlogDescriptor copy{};
    std::memcpy(&copy, descriptor, sizeof(copy));
    self->fCrashCallback(&copy);
}

void LumoControllerInterface::fwStateChangeCallback(void *context, uint32_t state) {
    if (context == nullptr) {
        platform::abortWithReason(
            platform::format("invalid refcon in FW State Change callback, state %u", state & 0xFFu));
    }
    auto *self = static_cast<LumoControllerInterface *>(context);
    if (!self->fStateChangeCb) {
        platform::abortWithReason("fStateChangeCb not found");
    }
    // The known states are 0 to 3. A higher number becomes Error before the cast, so the receiver
    // still hears of the change but never gets an unnamed value.
    if (state > 3) {
        logError("LumoControllerInterface::fwStateChangeCallback() unknown state: 0x%x", state);
        state = static_cast<uint32_t>(FirmwareState::Error);
    }
    self->fStateChangeCb(static_cast<FirmwareState>(state));
}

void LumoControllerInterface::errorReportCallback(void *context, uint32_t code, const void *payload, size_t size) {
    if (context == nullptr) {
        platform::abortWithReason(
            platform::format("invalid refcon in errorReportCallback, errorCode: %u", code & 0xFFu));
    }
    auto *self = static_cast<LumoControllerInterface *>(context);
    if (!self->fErrorReportCb) {
        platform::abortWithReason("fErrorReportCb not found");
    }
    // InvalidEventParameter is the code eventCallback raises itself. Driver codes from that value
    // upwards become UnknownError, so the receiver cannot confuse the two sources.
    if (code >= static_cast<uint32_t>(LumoControllerError::InvalidEventParameter)) {
        logError("errorReportCallback: UnknownError: %d", static_cast<int>(code));
        code = static_cast<uint32_t>(LumoControllerError::UnknownError);
    }
    self->fErrorReportCb(static_cast<LumoControllerError>(code), payload, size);
}

// Calls through a pointer that exists only while the booter library is loaded, so callers test the
// connection first. A booter obtained here must be given to destroyBooter.
bool LumoControllerInterface::allocateBooter(LumoBooterRef &booter) {
    booter = nullptr;
    if (!fAllocate(&booter)) {
        logError("creating LumoBooter failed");
        return false;
    }
    return true;
}

bool LumoControllerInterface::destroyBooter(LumoBooterRef booter) {
    if (!fDestroy(booter)) {
        logError("destroying LumoBooter failed");
        return false;
    }
    return true;
}

// The caller owns the result. Null stands for any failure, including a booter that could not be
// destroyed after its preflight gave a value.
std::unique_ptr<platform::Value> LumoControllerInterface::preflight() {
    LumoBooterRef booter = nullptr;
    if (!isConnected()) {
        logError("driver interface not created");
        return nullptr;
    }
    if (!allocateBooter(booter)) {
        return nullptr;
    }
    // Wrapped at once, so the value is freed if the failed-destroy path below returns null.
    std::unique_ptr<platform::Value> info(fPreflight(booter));
    if (!info) {
        logError("lumo preflight failed");
    }
    if (!destroyBooter(booter)) {
        return nullptr;
    }
    return info;
}

// The report is filled in once the boot call has been made, whether or not it succeeded. It is
// left untouched when there is no connection or no booter.
bool LumoControllerInterface::bootChip(LumoBootReport &report) {
    LumoBooterRef booter = nullptr;
    if (!isConnected()) {
        logError("driver interface not created");
        return false;
    }
    if (!allocateBooter(booter)) {
        return false;
    }
    // Both start with all bits set, so a value the booter does not write stays recognisable; the
    // log prints it as -1.
    uint32_t driverState = 0xFFFFFFFF;
    uint32_t statusRegister = 0xFFFFFFFF;
    const int status = fBootChip(booter, &driverState, &statusRegister);
    report.bootReturnValue = status;
    report.driverState = driverState;
    report.bootStatusRegister = statusRegister;
    bool ok = true;
    if (status != 0) {
        logError("lumo boot failed: %d, driver state %d, status reg %d", status, static_cast<int>(driverState),
                 static_cast<int>(statusRegister));
        ok = false;
    }
    // destroyBooter stands first because && would skip it after a failed boot and leave the booter
    // allocated.
    return destroyBooter(booter) && ok;
}

// The caller learns through expectedEvents how many events to wait for. It is zeroed before the
// first check, so early failures leave no old count behind.
bool LumoControllerInterface::sendCalibration(int selection, uint8_t &expectedEvents, uint64_t passThrough,
                                              uint64_t /*further*/, LumoBootReport &report) {
    expectedEvents = 0;
    LumoBooterRef booter = nullptr;
    if (!isConnected()) {
        logError("driver interface not created");
        return false;
    }
    if (!allocateBooter(booter)) {
        return false;
    }
    // Selections 1 to 3 pass unchanged and anything else becomes 0: 2 stays 2, while 4 and -1 both
    // turn into 0.
    const int chosen = selection >= 1 && selection <= 3 ? selection : 0;
    uint32_t calibrationStatus = 0;
    const int status = fSendCal(booter, chosen, &calibrationStatus, passThrough);
    report.calibrationReturnValue = status;
    if (status != 0) {
        logError("send calibration failed: %d", status);
    }
    // The count equals the number of set bits for the values 1 to 3: 1 and 2 give one event, 3
    // gives two. Other values give none.
    switch (calibrationStatus) {
    case 1:
    case 2:
        expectedEvents = 1;
        break;
    case 3:
        expectedEvents = 2;
        break;
    default:
        expectedEvents = 0;
        break;
    }
    // The booter is destroyed even if sending failed, and both steps must succeed for true.
    return destroyBooter(booter) && status == 0;
}

std::unique_ptr<platform::Value> LumoControllerInterface::getCalibration(int file) {
    LumoBooterRef booter = nullptr;
    if (!isConnected()) {
        logError("driver interface not created");
        return nullptr;
    }
    // Only one file can be fetched per call, so 3 is refused here although sendCalibration accepts
    // it as a selection. The test comes before allocation, so there is no booter to destroy.
    if (file != 1 && file != 2) {
        logError("please select a single cal file to retrieve");
        return nullptr;
    }
    if (!allocateBooter(booter)) {
        return nullptr;
    }
    std::unique_ptr<platform::Value> data(fGetCal(booter, file));
    if (!data) {
        logError("failed to get cal file");
    }
    if (!destroyBooter(booter)) {
        return nullptr;
    }
    return data;
}

// The return value says whether an answer was obtained, and the answer itself is in failedForward.
// Without the library the answer is false and counts as obtained.
bool LumoControllerInterface::hasFailedForward(bool &failedForward) {
    if (lumoBooterLibHandle == nullptr || fHasFailedForward == nullptr) {
        logDefault("command not supported so we are answering to the best of our ability");
        failedForward = false;
        return true;
    }
    const int state = fHasFailedForward();
    logDefault("fail forward state %d", state);
    // State 1 means yes and 2 means no. Any other state returns false and leaves failedForward as
    // the caller set it.
    if (state == 1) {
        failedForward = true;
        return true;
    }
    if (state == 2) {
        failedForward = false;
        return true;
    }
    return false;
}

bool LumoControllerInterface::reset() {
    if (!isConnected()) {
        logError("%s: lumo not connected", "reset");
        return false;
    }
    const auto status = fDriver->resetChip();
    if (status != 0) {
        logError("LumoController reset failed: 0x%x", static_cast<uint32_t>(status));
        return false;
    }
    return true;
}

// The record is cleared and then filled field by field, stopping at the first failure. After a
// false return the earlier fields may hold real values and the rest are defaults, so the record
// should not be used.
bool LumoControllerInterface::getChipInfo(LumoChipInfo *info) {
    if (!isConnected()) {
        logError("driver interface not created");
        return false;
    }
    if (info == nullptr) {
        logError("invalid parameter");
        return false;
    }
    *info = LumoChipInfo{};
    platform::registry::Status status;
    if ((status = fDriver->getChipId(info->chipID)) != 0) {
        logError("get chip id failed: 0x%x", static_cast<uint32_t>(status));
        return false;
    }
    if ((status = fDriver->getBoardId(info->boardID)) != 0) {
        logError("get board id failed: 0x%x", static_cast<uint32_t>(status));
        return false;
    }
    if ((status = fDriver->getUCID(info->UCID)) != 0) {
        logError("get ucid failed: 0x%x", static_cast<uint32_t>(status));
        return false;
    }
    if ((status = fDriver->getBootMode(info->bootMode)) != 0) {
        logError("get boot mode failed: 0x%x", static_cast<uint32_t>(status));
        return false;
    }
    status = fDriver->getSecureMode(info->secureMode);
    // The mode must be 0 or 1, so a larger value fails even when the driver reports success; the
    // log line therefore shows both. Production mode is checked in the same way.
    if (status != 0 || info->secureMode > 1) {
        logError("get secure mode failed: 0x%08x secureMode: 0x%x", static_cast<uint32_t>(status), info->secureMode);
        return false;
    }
    status = fDriver->getProductionMode(info->prodMode);
    if (status != 0 || info->prodMode > 1) {
        logError("get production mode failed: 0x%08x prodMode: 0x%02x", static_cast<uint32_t>(status), info->prodMode);
        return false;
    }
    if ((status = fDriver->getSecurityDomain(info->securityDomain)) != 0) {
        logError("get security domain failed: 0x%08x", static_cast<uint32_t>(status));
        return false;
    }
    return true;
}

// The driver writes straight into the caller's dictionary, which has to exist before the call.
bool LumoControllerInterface::performTimeSync(platform::Dictionary *times) {
    if (!isConnected()) {
        logError("driver interface not created");
        return false;
    }
    if (times == nullptr) {
        logError("invalid time dictionary");
        return false;
    }
    const auto status = fDriver->timeSync(*times);
    if (status != 0) {
        logError("perform timesync failed: 0x%x", static_cast<uint32_t>(status));
        return false;
    }
    return true;
}

// Error has several sources: no connection, a failed query, a number above 3, or the firmware
// state itself. The log tells them apart, the return value does not.
FirmwareState LumoControllerInterface::getFirmwareState() {
    if (!isConnected()) {
        logError("driver interface not created");
        return FirmwareState::Error;
    }
    uint8_t state = 0;
    const auto status = fDriver->getFirmwareState(state);
    if (status != 0) {
        logError("error while trying to get the firmware state: 0x%x", static_cast<uint32_t>(status));
        return FirmwareState::Error;
    }
    if (state >= 4) {
        logError("LumoControllerInterface::getFirmwareState() unknown state: 0x%x", state);
        return FirmwareState::Error;
    }
    return static_cast<FirmwareState>(state);
}

bool LumoControllerInterface::pauseFirmwareLogs() {
    if (!isConnected()) {
        logError("driver interface not created");
        return false;
    }
    const auto status = fDriver->pauseFirmwareLogs();
    if (status != 0) {
        logError("error while trying to pause firmware logs: 0x%x", static_cast<uint32_t>(status));
        return false;
    }
    return true;
}

bool LumoControllerInterface::resumeFirmwareLogs() {
    if (!isConnected()) {
        logError("driver interface not created");
        return false;
    }
    const auto status = fDriver->resumeFirmwareLogs();
    if (status != 0) {
        logError("error while trying to resume firmware logs: 0x%x", static_cast<uint32_t>(status));
        return false;
    }
    return true;
}

// On success count holds the number of bytes to read from buffer, at most capacity.
bool LumoControllerInterface::dequeueFirmwareLogs(uint8_t *buffer, size_t capacity, uint64_t *count) {
    if (!isConnected()) {
        logError("driver interface not created");
        return false;
    }
    if (buffer == nullptr || capacity == 0 || count == nullptr) {
        logError("Invalid arguments");
        return false;
    }
    const auto status = fDriver->dequeueFirmwareLogs(buffer, capacity, count);
    if (status != 0) {
        logError("error while trying to dequeue FirwmareCrashLogs: 0x%x", static_cast<uint32_t>(status));
        return false;
    }
    // A count larger than the buffer would lead the caller to read past its end, so it is zeroed
    // and the call fails.
    if (*count > capacity) {
        logError("driver reported %llu firmware log bytes for a %zu-byte buffer",
                 static_cast<unsigned long long>(*count), capacity);
        *count = 0;
        return false;
    }
    return true;
}

bool LumoControllerInterface::triggerCrashLog(bool fatal) {
    if (!isConnected()) {
        logError("driver interface not created");
        return false;
    }
    const auto status = fDriver->triggerCrashLog(fatal);
    if (status != 0) {
        logError("error while trying to trigger a crashlog: 0x%x", static_cast<uint32_t>(status));
        return false;
    }
    return true;
}

// Header and buffer may each be null, in which case their checks are skipped; size is required.
bool LumoControllerInterface::DequeueCrashLog(uint8_t core, _lumoLogHeader *header, uint8_t *buffer, size_t capacity,
                                              uint64_t *size) {
    if (!isConnected()) {
        logError("driver interface not created");
        return false;
    }
    if (size == nullptr) {
        logError("Invalid arguments");
        return false;
    }
    const auto status = fDriver->dequeueCrashLog(core, reinterpret_cast<uint8_t *>(header), buffer, capacity, size);
    if (status != 0) {
        logError("error while trying to dequeue FirwmareCrashLogs for core - %d: 0x%x", core,
                 static_cast<uint32_t>(status));
        return false;
    }
    // With a null buffer, capacity is not compared and size keeps what the driver reported.
    if (buffer != nullptr && *size > capacity) {
        logError("driver reported a %llu-byte crash log for a %zu-byte buffer", static_cast<unsigned long long>(*size),
                 capacity);
        *size = 0;
        return false;
    }
    // The log must belong to the core that was asked for. On a mismatch the buffer and size are
    // already filled, so only the return value tells the caller to discard them.
    if (header != nullptr && header->core != core) {
        logError("Expecting a crash log for core: %d. But, got a crash log for core: %d", core, header->core);
        return false;
    }
    return true;
}

// True also covers the case where no core dump was found, so it does not prove that the header
// describes one.
bool LumoControllerInterface::getCoreDumpInfo(uint8_t core, _lumoLogHeader *header) {
    if (!isConnected()) {
        logError("driver interface not created");
        return false;
    }
    const auto status = fDriver->getCoreDumpInfo(core, reinterpret_cast<uint8_t *>(header));
    if (status != 0 && status != kCoreDumpNotFound) {
        logError("error while trying to read the coredump information for core - %d: 0x%x", core,
                 static_cast<uint32_t>(status));
        return false;
    }
    return true;
}

// Reads one piece of a dump, starting at offset and at most capacity bytes long. The count may be
// null, and the check against capacity is then skipped.
bool LumoControllerInterface::readCoreDump(uint8_t core, uint32_t offset, size_t capacity, uint8_t *buffer,
                                           uint64_t *count) {
    if (!isConnected()) {
        logError("driver interface not created");
        return false;
    }
    const auto status = fDriver->readCoreDump(core, offset, capacity, buffer, count);
    if (status != 0) {
        logError("error while trying to read the coredump for core - %d: 0x%x", core, static_cast<uint32_t>(status));
        return false;
    }
    if (count != nullptr && *count > capacity) {
        logError("driver reported %llu core-dump bytes for a %zu-byte buffer", static_cast<unsigned long long>(*count),
                 capacity);
        *count = 0;
        return false;
    }
    return true;
}

// Returns false with or without a connection; only the logged message differs.
bool LumoControllerInterface::deallocateFirmwareLogCache() {
    if (!isConnected()) {
        logError("driver interface not created");
        return false;
    }
    logError("deallocateFirmwareLogCache: not supported on Drell yet");
    return false;
}

} // namespace Lumo
