// The booter library: boots the process's simulated chip and pushes its calibration. Loaded at
// run time by name; every entry point is C and never throws.
#include <exception>
#include <memory>

#include "platform/log.h"
#include "platform/lumo_booter.h"
#include "sim/chip.h"

namespace {

// Built on first use, so logging works whichever entry point the process calls first after loading
// the library.
const platform::log::Channel &channel() {
    static const platform::log::Channel instance("com.quenta.ostrand.sim", "booter");
    return instance;
}

// What a LumoBooterRef points to. It shares ownership of the chip, so the chip outlives its handle
// even if another one becomes current meanwhile.
struct Booter {
    std::shared_ptr<sim::Chip> chip;
};

// Nothing may escape into the C caller.
template <class R, class F> R guarded(R fallback, F &&body) noexcept {
    try {
        return body();
    } catch (const std::exception &e) {
        channel().error("booter call failed: %s", e.what());
        return fallback;
    }
}

// Null for a null handle, which the entry points turn into their own failure value. The cast holds
// only for handles made by LumoBooterAllocate and not yet destroyed.
sim::Chip *chipOf(LumoBooterRef booter) {
    auto *b = static_cast<Booter *>(booter);
    return b != nullptr ? b->chip.get() : nullptr;
}

} // namespace

// C linkage keeps the names unmangled, so a lookup by plain name finds them.
#define LUMO_BOOTER_EXPORT extern "C" __attribute__((visibility("default")))

// 0 means there is no chip to ask; the chip itself answers 1 or 2.
LUMO_BOOTER_EXPORT int LumoBooterHasFailedForward() {
    auto chip = sim::Chip::current();
    return chip ? chip->hasFailedForward() : 0;
}

LUMO_BOOTER_EXPORT bool LumoBooterAllocate(LumoBooterRef *booter) {
    if (booter == nullptr) {
        return false;
    }
    *booter = nullptr;
    auto chip = sim::Chip::current();
    if (!chip) {
        channel().error("no chip to boot");
        return false;
    }
    // Asked before the handle exists, so a refusal leaves nothing to free and the caller's
    // reference stays null.
    if (!chip->allocateBooter()) {
        return false;
    }
    *booter = new (std::nothrow) Booter{std::move(chip)};
    return *booter != nullptr;
}

LUMO_BOOTER_EXPORT platform::Value *LumoBooterPreflight(LumoBooterRef booter) {
    sim::Chip *chip = chipOf(booter);
    if (chip == nullptr) {
        return nullptr;
    }
    return guarded<platform::Value *>(nullptr, [&] { return new platform::Value(chip->preflight()); });
}

// 0 is success. A null argument and an exception both give -1; otherwise the chip's own status
// passes through.
LUMO_BOOTER_EXPORT int LumoBooterBootChip(LumoBooterRef booter, uint32_t *driverState, uint32_t *statusRegister) {
    sim::Chip *chip = chipOf(booter);
    if (chip == nullptr || driverState == nullptr || statusRegister == nullptr) {
        return -1;
    }
    return guarded(-1, [&] { return chip->boot(*driverState, *statusRegister); });
}

LUMO_BOOTER_EXPORT int LumoBooterSendCal(LumoBooterRef booter, int selection, uint32_t *calibrationStatus,
                                         uint64_t /*passThrough*/) {
    sim::Chip *chip = chipOf(booter);
    if (chip == nullptr || calibrationStatus == nullptr) {
        return -1;
    }
    return guarded(-1, [&] { return chip->sendCalibration(selection, *calibrationStatus); });
}

// The caller owns the returned value. Null stands for a null handle, an exception or a file
// without bytes alike.
LUMO_BOOTER_EXPORT platform::Value *LumoBooterGetCal(LumoBooterRef booter, int file) {
    sim::Chip *chip = chipOf(booter);
    if (chip == nullptr) {
        return nullptr;
    }
    return guarded<platform::Value *>(nullptr, [&]() -> platform::Value * {
        auto bytes = chip->calibrationFile(file);
        return bytes.empty() ? nullptr : new platform::Value(platform::Data(std::move(bytes)));
    });
}

LUMO_BOOTER_EXPORT bool LumoBooterDestroy(LumoBooterRef booter) {
    if (booter == nullptr) {
        return false;
    }
    // Asked before the delete, since the handle may hold the last reference to the chip.
    const bool destroyed = chipOf(booter)->destroyBooter();
    delete static_cast<Booter *>(booter); // even when it says otherwise
    return destroyed;
}
