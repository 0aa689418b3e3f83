// Arbitrary bytes as what the touch EEPROM's driver answers (open status, each region's size and
// read, with what it claims to have written), run through the BIM records' retrieval; and the
// bytes themselves as one region's record.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "DisplayReporters.h"
#include "fuzz_input.h"
#include "fuzz_root.h"
#include "platform/registry.h"

namespace {

using platform::registry::Status;

// One input's script for the driver. The statuses and sizes are independent of the bytes, so a
// region can announce one size and return another, or fail its size query and still read well.
struct Script {
    Status open = 0;
    struct Region {
        Status sizeStatus = 0;
        uint64_t size = 0;
        Status readStatus = 0;
        std::vector<uint8_t> bytes;
    } regions[2];
};

// Plays the script back to whoever opened the client. It shares ownership of the script and keeps
// no state between calls, so the order and number of calls do not change the answers.
class Driver : public platform::registry::UserClientHandler {
public:
    explicit Driver(std::shared_ptr<const Script> script) : fScript(std::move(script)) {}
    Status callMethod(uint32_t selector, std::span<const uint64_t> scalarInput, std::span<const uint8_t> structInput,
                      std::vector<uint8_t> &structOutput, size_t structOutputCapacity) override {
        // The scalar results are dropped here: a size query made through this entry point gets the
        // status alone.
        std::vector<uint64_t> scalars;
        return callScalarMethod(selector, scalarInput, scalars, 0, structInput, structOutput, structOutputCapacity);
    }
    Status callScalarMethod(uint32_t selector, std::span<const uint64_t> scalarInput,
                            std::vector<uint64_t> &scalarOutput, size_t, std::span<const uint8_t>,
                            std::vector<uint8_t> &structOutput, size_t) override {
        // The first scalar picks the region. Refusing a missing scalar or one above 1 keeps the
        // index inside the two-element array.
        if (scalarInput.empty() || scalarInput[0] > 1) {
            return 1;
        }
        const Script::Region &region = fScript->regions[scalarInput[0]];
        // Selector 2 asks for the size; any other selector is answered as a read. The size is set
        // even when its status is a failure.
        if (selector == 2) {
            scalarOutput = {region.size};
            return region.sizeStatus;
        }
        // Claims whatever it claims, whatever room it was given.
        structOutput = region.bytes;
        return region.readStatus;
    }

private:
    std::shared_ptr<const Script> fScript;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tivrel::fuzz::root();
    fuzzing::Input in(data, size);
    auto script = std::make_shared<Script>();
    // The first byte decides and, if it is below 16, a second byte is the status. So 3 then 9
    // opens with status 9, while 3 then 0 still opens with success.
    script->open = in.byte() < 16 ? static_cast<Status>(in.byte()) : 0;
    for (auto &region : script->regions) {
        region.sizeStatus = in.byte() < 16 ? 5 : 0;
        // A first byte below 32 takes a full 64-bit size, which reaches absurd values; otherwise
        // the size is 0 to 47, as in 200 then 100, which gives 100 % 48 = 4.
        region.size = in.byte() < 32 ? in.scalar<uint64_t>() : in.byte() % 48;
        region.readStatus = in.byte() < 16 ? 7 : 0;
        region.bytes.resize(in.byte() % 48);
        for (auto &b : region.bytes) {
            b = in.byte();
        }
    }
    platform::registry::ServiceDescription description;
    description.name = "eeprom";
    description.className = "QuentaEmbeddedTouchEEPROMDriver";
    // The lambda holds its own reference to the script, so the script lasts as long as the
    // description does. A non-zero open status comes with a null client.
    description.openUserClient = [script](uint32_t,
                                          Status &status) -> std::unique_ptr<platform::registry::UserClientHandler> {
        status = script->open;
        return status == 0 ? std::make_unique<Driver>(script) : nullptr;
    };
    auto registration = platform::registry::registerService(std::move(description));

    ComponentDisplay display;
    if (auto bim = display.retrieveBIMData()) {
        // Retrieval may give nothing, but a result must hold both records and no other key.
        if (bim->size() != 2 || !bim->count("BIM1") || !bim->count("BIM2")) {
            __builtin_trap();
        }
    }
    // Here the raw input is the record, including the bytes already spent on the script. A record
    // that parses has exactly seven entries.
    auto record = ComponentDisplay::parseBIMData(platform::Data(data, data + size));
    if (record && record->size() != 7) {
        __builtin_trap();
    }
    return 0;
}
