// Stand-in for the near-field framework: its secure-element class, whose embedded element is
// described by the fixture nearfield.json ({"embeddedSecureElement": {"serialNumber": "..."}}).
#include <optional>

#include "platform/fixture.h"
#include "platform/nearfield.h"

namespace {

using platform::nearfield::SecureElement;

// An element without a serial number is still an element: the serial is then none, whereas a
// missing element is a null pointer from readFixture.
class FixtureSecureElement : public SecureElement {
public:
    explicit FixtureSecureElement(std::optional<std::string> serial) : fSerial(std::move(serial)) {}
    std::optional<std::string> serialNumber() const override { return fSerial; }

private:
    std::optional<std::string> fSerial;
};

// Gives null when there is no fixture, when the reader refuses it, or when it names no element.
std::shared_ptr<const SecureElement> readFixture() {
    auto value = platform::fixture::read("nearfield");
    if (!value) {
        return nullptr;
    }
    platform::fixture::Reader reader("nearfield");
    std::optional<std::string> serial;
    bool present = false;
    // An empty object is not refused here: `present` stays false and the result is null.
    if (!value->isDictionary() || value->dictionary()->size() > 1) {
        reader.refuse("", "not an object holding only \"embeddedSecureElement\"");
    } else if (const platform::Value *element = value->find("embeddedSecureElement")) {
        present = true;
        // The limit depends on the key: {} has 0 entries of 0 allowed and {"serialNumber": ...}
        // has 1 of 1, but a single entry of another name is 1 of 0 and is refused.
        if (!element->isDictionary() || element->dictionary()->size() > (element->find("serialNumber") ? 1u : 0u)) {
            reader.refuse("/embeddedSecureElement", "not an object holding only \"serialNumber\"");
        } else {
            serial = reader.string(*element, "serialNumber", "/embeddedSecureElement");
        }
    }
    // finish is asked first, so it runs even when no element was present.
    if (!reader.finish() || !present) {
        return nullptr;
    }
    return std::make_shared<FixtureSecureElement>(std::move(serial));
}

class SecureElementClass : public platform::nearfield::SecureElementClass {
public:
    SecureElementClass() : platform::nearfield::SecureElementClass(platform::nearfield::kSecureElementClassName) {}
    std::shared_ptr<const SecureElement> embeddedSecureElement() const override { return fCache.get(); }

private:
    // Mutable because the const accessor above reads through it; readFixture supplies the value.
    mutable platform::fixture::Cache<SecureElement> fCache{readFixture};
};

// Initialising this constant runs the registration as the library is loaded, so no caller has to
// ask for it.
const bool kRegistered = [] {
    platform::runtime::registerClass(std::make_shared<SecureElementClass>());
    return true;
}();

} // namespace
