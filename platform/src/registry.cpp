/*
 * Keeps one process-wide list of service descriptions and answers two kinds of question about it:
 * which entries fit a matching dictionary, and what the tree of parents and children looks like.
 * Entries come from registerService and from a JSON fixture, which lookups and createPlaneIterator
 * load before they take the registry's mutex. Results are Service objects that share an immutable
 * description, so they stay usable after their entry is removed. Through a Service the caller
 * reads properties, opens a user client or reaches a driver plug-in. A generation number moves
 * with each change of the list and ends the walks begun before it.
 */
#include "platform/registry.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <utility>

#include "platform/fixture.h"
#include "platform/lumo_driver.h"

namespace platform::registry {

namespace {

// The description is const and shared: removing the entry only drops the registry's reference,
// while each Service made from it keeps its own.
struct Entry {
    uint64_t id;
    std::shared_ptr<const ServiceDescription> description;
};

// The mutex guards nextId, entries and walkHook. The generation is atomic as well, so that
// PlaneIterator::isValid can read it without the lock.
struct Registry {
    std::mutex mutex;
    // Starts at 1 because 0 is taken: it marks an empty Registration in unregister and a missing
    // parent in PlaneIterator::reset.
    uint64_t nextId = 1;
    // Stays in order of registration, which decides what getMatchingService finds first and how
    // siblings follow each other in a walk.
    std::vector<Entry> entries;
    // Moves on each registration and removal; walks started before are invalid.
    std::atomic<uint64_t> generation{1};
    // PlaneIterator::next calls it before it hands out an entry; empty when none is set.
    std::function<void()> walkHook;
};

// Built at the first call, so a static object elsewhere may register a service during start-up,
// whatever the order of initialization.
Registry &registry() {
    static auto *instance = new Registry; // never destroyed: queues may still run at exit
    return *instance;
}

// Takes the registry's mutex, which is not recursive, so no caller may hold it. The id 0 of a
// moved-from Registration is ignored.
void unregister(uint64_t id) {
    if (id == 0) {
        return;
    }
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The generation moves only if an entry really went; an unknown id leaves running walks valid.
    if (std::erase_if(r.entries, [id](const Entry &e) { return e.id == id; }) > 0) {
        ++r.generation;
    }
}

// Declared early because matching() needs it, while its definition rests on the parsing code
// further down.
void loadFixture();

// Two numbers that are not doubles compare by their 64-bit value, however each is held. Other
// pairs, an integer against a double among them, are left to the == of Value.
bool valuesMatch(const Value &have, const Value &want) {
    if (have.isNumber() && want.isNumber() && !have.isDouble() && !want.isDouble()) {
        return have.int64Value() == want.int64Value();
    }
    return have == want;
}

// The base class fits every description, even one that does not list it. Other names must equal
// the class or one of the listed superclasses exactly.
bool chainContains(const ServiceDescription &d, std::string_view className) {
    return d.className == className || className == kBaseClass ||
           std::find(d.superclasses.begin(), d.superclasses.end(), className) != d.superclasses.end();
}

// All keys must hold at once, so an empty dictionary matches every entry. Three keys have a
// meaning of their own, and a value of the wrong type under one of them rejects the entry instead
// of being passed over.
bool entryMatches(const ServiceDescription &d, const Dictionary &matching) {
    for (const auto &[key, want] : matching) {
        if (key == kClassMatchKey) {
            if (!want.isString() || !chainContains(d, *want.string())) {
                return false;
            }
        } else if (key == kNameMatchKey) {
            if (!want.isString() || d.name != *want.string()) {
                return false;
            }
        } else if (key == kPropertyMatchKey) {
            if (!want.isDictionary() || !propertiesMatch(d.properties, *want.dictionary())) {
                return false;
            }
        } else {
            // Any other key names a property directly. A missing property counts as a mismatch.
            auto it = d.properties.find(key);
            if (it == d.properties.end() || !valuesMatch(it->second, want)) {
                return false;
            }
        }
    }
    return true;
}

// Collects matches in order of registration, each as a new Service. Two lookups of the same entry
// therefore give different objects that carry the same id.
std::vector<std::shared_ptr<Service>> matching(const Dictionary &matching, bool firstOnly) {
    // Must come before the lock: loading registers the fixture's entries through registerService,
    // which locks the same mutex and would deadlock here.
    loadFixture();
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::shared_ptr<Service>> out;
    for (const Entry &entry : r.entries) {
        if (entryMatches(*entry.description, matching)) {
            out.push_back(std::make_shared<Service>(entry.description, entry.id));
            if (firstOnly) {
                break;
            }
        }
    }
    return out;
}

// --- The device's entries from registry.json ---------------------------------------------------

constexpr const char *kFixtureName = "registry";

// Owns the registrations of the fixture. The entries stay in the registry just as long as this
// object lives, since each Registration removes its entry when destroyed.
struct FixtureEntries {
    std::vector<Registration> registrations;
};

// An entry between parsing and registration. Ids do not exist yet at that stage, so the parent is
// given by its index in the same vector, which is always smaller than the entry's own.
struct ParsedEntry {
    ServiceDescription description;
    size_t parentIndex; // SIZE_MAX: a root entry
};

// User clients by connection type, each with its method table: per selector, rows tried in
// order, the first whose scalar inputs equal the call's answering it.
struct MethodRow {
    // An empty array is not the same as an absent one: it fits only a call without scalar inputs.
    std::optional<std::vector<uint64_t>> scalarInput; // absent: any inputs
    Status result = kSuccess;
    std::vector<uint64_t> scalarOutput;
    Data structOutput;
};

// The answers of one connection type. With an openStatus other than success no handler is made, so
// the methods cannot be reached.
struct UserClientTable {
    Status openStatus = kSuccess;
    std::map<uint32_t, std::vector<MethodRow>> methods;
};

// Answers calls from a table instead of a driver. It changes nothing between calls, so the same
// call gets the same answer each time, and several connections can share one table.
class TableHandler final : public UserClientHandler {
public:
    explicit TableHandler(std::shared_ptr<const UserClientTable> table) : fTable(std::move(table)) {}

    // Used when the caller asked for no scalar outputs: the row is chosen in the same way, and its
    // scalars are dropped.
    Status callMethod(uint32_t selector, std::span<const uint64_t> scalarInput, std::span<const uint8_t> structInput,
                      std::vector<uint8_t> &structOutput, size_t structOutputCapacity) override {
        std::vector<uint64_t> scalars;
        return callScalarMethod(selector, scalarInput, scalars, 0, structInput, structOutput, structOutputCapacity);
    }

    // Both outputs are cleared first, so a refusal leaves nothing of an earlier reply. An unknown
    // selector gives kUnsupported, a known one with no fitting row kBadArgument. With a row for
    // {1} followed by a row without scalarInput, a call with {1} gets the first and a call with
    // {2} the second. The struct input plays no part in the choice.
    Status callScalarMethod(uint32_t selector, std::span<const uint64_t> scalarInput,
                            std::vector<uint64_t> &scalarOutput, size_t, std::span<const uint8_t>,
                            std::vector<uint8_t> &structOutput, size_t structOutputCapacity) override {
        scalarOutput.clear();
        structOutput.clear();
        auto rows = fTable->methods.find(selector);
        if (rows == fTable->methods.end()) {
            return kUnsupported;
        }
        for (const MethodRow &row : rows->second) {
            // The form of std::equal with both ends compares lengths too, so a row for {1} does
            // not fit a call with {1, 2}.
            if (row.scalarInput &&
                !std::equal(row.scalarInput->begin(), row.scalarInput->end(), scalarInput.begin(), scalarInput.end())) {
                continue;
            }
            // Handed over whole, whatever the caller's room; UserClient::callMethod cuts it to
            // size. The outputs are filled in even when the row's result is a failure.
            scalarOutput = row.scalarOutput;
            // Like a driver, it writes what fits and reports what it wrote.
            structOutput.assign(row.structOutput.begin(),
                                row.structOutput.begin() + std::min(row.structOutput.size(), structOutputCapacity));
            return row.result;
        }
        return kBadArgument;
    }

private:
    std::shared_ptr<const UserClientTable> fTable;
};

// Accepts only the plain spelling of a number, so two different keys can never mean the same one:
// "7" and "0" pass, "07" and "+7" do not.
std::optional<uint32_t> decimalKey(const std::string &key) {
    if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0') ||
        !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // At most ten digits get here, so std::stoull cannot overflow. The next line sorts out what
    // exceeds 32 bits: "4294967295" passes, "4294967296" does not.
    const uint64_t value = std::stoull(key);
    return value <= UINT32_MAX ? std::optional<uint32_t>(static_cast<uint32_t>(value)) : std::nullopt;
}

// A status from -2^31 to 2^32 - 1 (so 0xE00002BC can be written as 3758097084).
std::optional<Status> statusValue(fixture::Reader &reader, const Value &object, const std::string &key,
                                  const std::string &at) {
    auto value = reader.integer(object, key, at);
    if (value && (*value < INT32_MIN || *value > int64_t{UINT32_MAX})) {
        reader.refuse(fixture::pointer(at, key), "not a status (-2^31 to 2^32 - 1)");
        return std::nullopt;
    }
    // The step through uint32_t keeps the low 32 bits, so both spellings of a status meet:
    // -536870212 and 3758097084 each become 0xE00002BC.
    return value ? std::optional<Status>(static_cast<Status>(static_cast<uint32_t>(*value))) : std::nullopt;
}

// Gives nullopt for an absent key as well as a refused one. For scalarInput the absence has a
// meaning and is kept, while the caller turns a missing scalarOutput into an empty list.
std::optional<std::vector<uint64_t>> scalars(fixture::Reader &reader, const Value &object, const std::string &key,
                                             const std::string &at) {
    const Array *values = reader.array(object, key, at);
    if (!values) {
        return std::nullopt;
    }
    std::vector<uint64_t> out;
    for (size_t i = 0; i < values->size(); ++i) {
        const Value &v = (*values)[i];
        // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
        if (!v.isInteger() || *v.int64Value() < 0) {
            reader.refuse(fixture::pointer(fixture::pointer(at, key), std::to_string(i)), "not a non-negative integer");
            return std::nullopt;
        }
        out.push_back(static_cast<uint64_t>(*v.int64Value()));
    }
    return out;
}

// Refuses a key outside the list, so a misspelt one is reported instead of silently taking its
// default. It also establishes that the value is an object, which the callers rely on when they
// look up members afterwards.
bool onlyKeys(fixture::Reader &reader, const Value &object, const std::string &at,
              std::initializer_list<std::string_view> keys) {
    if (!object.isDictionary()) {
        reader.refuse(at, "not an object");
        return false;
    }
    for (const auto &member : *object.dictionary()) {
        if (std::find(keys.begin(), keys.end(), member.first) == keys.end()) {
            reader.refuse(fixture::pointer(at, member.first), "unknown key");
            return false;
        }
    }
    return true;
}

// Turns the "userClients" object into tables and stores a function in the description that opens
// connections from them. An early return leaves that function unset, which does no harm, as the
// refusal makes readFixture drop the whole fixture.
void parseUserClients(fixture::Reader &reader, const Dictionary &clients, const std::string &at,
                      ServiceDescription &d) {
    // Held by a shared pointer, so copies of the function stored below refer to the same tables.
    auto tables = std::make_shared<std::map<uint32_t, std::shared_ptr<const UserClientTable>>>();
    for (const auto &[typeKey, client] : clients) {
        const std::string where = fixture::pointer(at, typeKey);
        auto type = decimalKey(typeKey);
        if (!type) {
            reader.refuse(where, "not a connection type");
            return;
        }
        if (!onlyKeys(reader, client, where, {"openStatus", "methods"})) {
            return;
        }
        auto table = std::make_shared<UserClientTable>();
        table->openStatus = statusValue(reader, client, "openStatus", where).value_or(kSuccess);
        if (const Dictionary *methods = reader.dictionary(client, "methods", where)) {
            for (const auto &[selectorKey, rows] : *methods) {
                const std::string rowsAt = fixture::pointer(fixture::pointer(where, "methods"), selectorKey);
                auto selector = decimalKey(selectorKey);
                // Both faults get one message; the pointer in it leads to the selector concerned.
                if (!selector || !rows.isArray()) {
                    reader.refuse(rowsAt, "not a selector with an array of calls");
                    return;
                }
                for (size_t i = 0; i < rows.array()->size(); ++i) {
                    const Value &row = (*rows.array())[i];
                    const std::string rowAt = fixture::pointer(rowsAt, std::to_string(i));
                    if (!onlyKeys(reader, row, rowAt, {"scalarInput", "return", "scalarOutput", "structOutput"})) {
                        return;
                    }
                    // Absent members keep their defaults, so an empty object is a complete row: it
                    // fits any inputs and answers success with no output.
                    MethodRow parsed;
                    parsed.scalarInput = scalars(reader, row, "scalarInput", rowAt);
                    parsed.result = statusValue(reader, row, "return", rowAt).value_or(kSuccess);
                    parsed.scalarOutput = scalars(reader, row, "scalarOutput", rowAt).value_or(std::vector<uint64_t>{});
                    if (const Value *bytes = row.find("structOutput")) {
                        if (!bytes->isData()) {
                            reader.refuse(fixture::pointer(rowAt, "structOutput"), "not data");
                            return;
                        }
                        parsed.structOutput = *bytes->data();
                    }
                    // Rows keep the order of the file, because the first fitting one wins. A
                    // selector with an empty array gets no entry in the map, so calls to it give
                    // kUnsupported and not kBadArgument.
                    table->methods[*selector].push_back(std::move(parsed));
                }
            }
        }
        (*tables)[*type] = std::move(table);
    }
    // Sets the status on each path, and returns a handler only together with success, which is the
    // pairing Service::openUserClient expects.
    d.openUserClient = [tables](uint32_t type, Status &status) -> std::unique_ptr<UserClientHandler> {
        auto it = tables->find(type);
        if (it == tables->end()) {
            status = kUnsupported;
            return nullptr;
        }
        status = it->second->openStatus;
        return status == kSuccess ? std::make_unique<TableHandler>(it->second) : nullptr;
    };
}

// Flattens the tree depth first, with each parent ahead of its children. For A with children B and
// C, followed by a second root D, the vector holds A (SIZE_MAX), B (0), C (0), D (SIZE_MAX). The
// loop condition also stops the outer levels once a nested call has refused something.
void parseEntries(fixture::Reader &reader, const Array &entries, const std::string &at, size_t parentIndex,
                  std::vector<ParsedEntry> &out) {
    // A new member of an entry must be added here too, or the check below refuses files that use
    // it.
    static const char *const kKeys[] = {"name",       "class",    "superclasses", "deviceTree",
                                        "properties", "children", "userClients",  "propertiesReadable"};
    for (size_t i = 0; i < entries.size() && reader.ok(); ++i) {
        const std::string where = fixture::pointer(at, std::to_string(i));
        const Value &entry = entries[i];
        if (!entry.isDictionary()) {
            reader.refuse(where, "not an object");
            return;
        }
        for (const auto &member : *entry.dictionary()) {
            const std::string &key = member.first;
            if (std::find_if(std::begin(kKeys), std::end(kKeys), [&](const char *k) { return key == k; }) ==
                std::end(kKeys)) {
                reader.refuse(fixture::pointer(where, key), "unknown key");
                return;
            }
        }
        ParsedEntry parsed{{}, parentIndex};
        ServiceDescription &d = parsed.description;
        d.name = reader.string(entry, "name", where, true).value_or("");
        // An entry without a class counts as one of the base class.
        d.className = reader.string(entry, "class", where).value_or(kBaseClass);
        if (const Array *supers = reader.array(entry, "superclasses", where)) {
            for (size_t k = 0; k < supers->size(); ++k) {
                if (!(*supers)[k].isString()) {
                    reader.refuse(fixture::pointer(fixture::pointer(where, "superclasses"), std::to_string(k)),
                                  "not a string");
                    return;
                }
                d.superclasses.push_back(*(*supers)[k].string());
            }
        }
        d.deviceTree = reader.boolean(entry, "deviceTree", where).value_or(false);
        if (const Dictionary *properties = reader.dictionary(entry, "properties", where)) {
            d.properties = *properties;
        }
        // Affects Service::allProperties alone: matching and reads of a single property still see
        // the values.
        if (!reader.boolean(entry, "propertiesReadable", where).value_or(true)) {
            d.allPropertiesStatus = kError;
        }
        if (const Dictionary *clients = reader.dictionary(entry, "userClients", where)) {
            parseUserClients(reader, *clients, fixture::pointer(where, "userClients"), d);
        }
        const Array *children = reader.array(entry, "children", where);
        // One check for the whole entry: the readers above note a refusal and carry on with a
        // default, and such a half-read entry must not be added.
        if (!reader.ok()) {
            return;
        }
        // Goes in before its children, so that out.size() - 1 is this entry's index when they are
        // parsed. The description is moved from here on.
        out.push_back(std::move(parsed));
        if (children) {
            parseEntries(reader, *children, fixture::pointer(where, "children"), out.size() - 1, out);
        }
    }
}

// Works in two passes, first parsing everything and then registering, so a file with a fault
// anywhere adds no entry at all. The caller must not hold the registry's mutex, which
// registerService takes for each entry.
std::shared_ptr<const FixtureEntries> readFixture() {
    auto value = fixture::read(kFixtureName);
    if (!value) {
        return nullptr;
    }
    fixture::Reader reader(kFixtureName);
    std::vector<ParsedEntry> parsed;
    if (!value->isDictionary()) {
        reader.refuse("", "not an object");
    } else {
        for (const auto &[key, member] : *value->dictionary()) {
            if (key != "entries") {
                reader.refuse(fixture::pointer("", key), "unknown key");
            }
        }
        if (const Array *entries = reader.array(*value, "entries", "", true)) {
            parseEntries(reader, *entries, "/entries", SIZE_MAX, parsed);
        }
    }
    if (!reader.finish()) {
        return nullptr;
    }
    auto out = std::make_shared<FixtureEntries>();
    for (ParsedEntry &entry : parsed) {
        // Each parsed entry adds exactly one registration, so the indices of both vectors agree.
        // The parent came earlier and already has its id: for B with parentIndex 0 it is
        // registrations[0].id().
        if (entry.parentIndex != SIZE_MAX) {
            entry.description.parent = out->registrations[entry.parentIndex].id();
        }
        out->registrations.push_back(registerService(std::move(entry.description)));
    }
    return out;
}

// Never destroyed, like the registry, so the fixture's registrations are not taken back by static
// destruction at exit.
fixture::Cache<FixtureEntries> &fixtureCache() {
    static auto *cache = new fixture::Cache<FixtureEntries>(readFixture);
    return *cache;
}

// The result is dropped because only the side effect counts: after it, the fixture's entries are
// in the registry.
void loadFixture() { (void)fixtureCache().get(); }

} // namespace

// Finds subclasses as well, since the key is tested against the whole class chain; the base class
// finds every entry.
Dictionary serviceMatching(std::string_view className) { return Dictionary{{kClassMatchKey, std::string(className)}}; }

Dictionary nameMatching(std::string_view name) { return Dictionary{{kNameMatchKey, std::string(name)}}; }

// Owns the handler. A null one is allowed and makes each well-formed call return kNotOpen.
UserClient::UserClient(std::unique_ptr<UserClientHandler> handler) : fHandler(std::move(handler)) {}

// The fallback for handlers without scalar results. Clearing the vector makes
// UserClient::callMethod report a count of 0.
Status UserClientHandler::callScalarMethod(uint32_t selector, std::span<const uint64_t> scalarInput,
                                           std::vector<uint64_t> &scalarOutput, size_t,
                                           std::span<const uint8_t> structInput, std::vector<uint8_t> &structOutput,
                                           size_t structOutputCapacity) {
    scalarOutput.clear();
    return callMethod(selector, scalarInput, structInput, structOutput, structOutputCapacity);
}

// The null count tells the longer overload to use the handler's callMethod instead of
// callScalarMethod.
Status UserClient::callMethod(uint32_t selector, std::span<const uint64_t> scalarInput,
                              std::span<const uint8_t> structInput, uint8_t *structOutput, size_t *structOutputSize) {
    return callMethod(selector, scalarInput, nullptr, nullptr, structInput, structOutput, structOutputSize);
}

// Both sizes go in as room and come back as the length of the reply, which may be larger: with
// room for 64 bytes and a reply of 100, 64 are copied and 100 is reported. Outputs are passed on
// even if the status is a failure. When the arguments are refused or no handler is there, the
// sizes stay as they were.
Status UserClient::callMethod(uint32_t selector, std::span<const uint64_t> scalarInput, uint64_t *scalarOutput,
                              uint32_t *scalarOutputCount, std::span<const uint8_t> structInput, uint8_t *structOutput,
                              size_t *structOutputSize) {
    const size_t capacity = structOutputSize != nullptr ? *structOutputSize : 0;
    const size_t scalarCapacity = scalarOutputCount != nullptr ? *scalarOutputCount : 0;
    // A null buffer is accepted as long as its room is zero, which is also what a null size
    // pointer stands for.
    if ((capacity > 0 && structOutput == nullptr) || (scalarCapacity > 0 && scalarOutput == nullptr)) {
        return kBadArgument;
    }
    std::vector<uint8_t> reply;
    std::vector<uint64_t> scalars;
    Status status;
    {
        // Held during the handler's call, so calls on one connection run one after another, and a
        // handler must not call back into its own connection. The copying below needs no lock, as
        // the replies are local.
        std::lock_guard<std::mutex> lock(fMutex);
        if (!fHandler) {
            return kNotOpen;
        }
        // The pointer decides, not the count: a count of 0 still goes to callScalarMethod, so the
        // caller learns how many scalars there were.
        status = scalarOutputCount != nullptr
                     ? fHandler->callScalarMethod(selector, scalarInput, scalars, scalarCapacity, structInput, reply,
                                                  capacity)
                     : fHandler->callMethod(selector, scalarInput, structInput, reply, capacity);
    }
    // Never write past the caller's buffers, whatever the service claims.
    const size_t copied = std::min(reply.size(), capacity);
    // Skips std::memcpy for an empty reply, since it must not be given null pointers even for zero
    // bytes.
    if (copied > 0) {
        std::memcpy(structOutput, reply.data(), copied);
    }
    if (structOutputSize != nullptr) {
        *structOutputSize = reply.size();
    }
    // Counted in 64-bit values, unlike the struct output, which is counted in bytes.
    const size_t scalarsCopied = std::min(scalars.size(), scalarCapacity);
    if (scalarsCopied > 0) {
        std::copy_n(scalars.begin(), scalarsCopied, scalarOutput);
    }
    if (scalarOutputCount != nullptr) {
        *scalarOutputCount = static_cast<uint32_t>(std::min<size_t>(scalars.size(), UINT32_MAX));
    }
    return status;
}

DriverPlugIn::DriverPlugIn(std::shared_ptr<LumoDriver> driver, std::string interfaceId)
    : fDriver(std::move(driver)), fInterfaceId(std::move(interfaceId)) {}

// The caller shares ownership, so the driver can outlive the plug-in. An id other than the
// plug-in's own gives null.
std::shared_ptr<LumoDriver> DriverPlugIn::queryInterface(std::string_view interfaceId) const {
    return interfaceId == fInterfaceId ? fDriver : nullptr;
}

DriverEntry::DriverEntry(std::shared_ptr<const ServiceDescription> description)
    : fDescription(std::move(description)) {}

// Clears the result first, so it is null after each failure. The factory is used without a test
// for an empty function, which holds because Service::firstChild makes a DriverEntry only where
// one is set.
Status DriverEntry::createPlugIn(std::string_view plugInType, std::shared_ptr<DriverPlugIn> &plugIn) const {
    plugIn.reset();
    if (plugInType != fDescription->plugInType) {
        return kUnsupported;
    }
    // Runs without the registry's lock, so a factory may itself look up or register services.
    auto driver = fDescription->driverFactory();
    if (!driver) {
        return kError;
    }
    plugIn = std::make_shared<DriverPlugIn>(std::move(driver), fDescription->interfaceId);
    return kSuccess;
}

Service::Service(std::shared_ptr<const ServiceDescription> description, uint64_t id)
    : fDescription(std::move(description)), fId(id) {}

// Goes from the entry's own class to the base class, which is added only if the chain does not
// already end with it. An entry of the base class with no superclasses gives a chain of one.
std::vector<std::string> Service::classChain() const {
    std::vector<std::string> chain{fDescription->className};
    chain.insert(chain.end(), fDescription->superclasses.begin(), fDescription->superclasses.end());
    if (chain.back() != kBaseClass) {
        chain.push_back(kBaseClass);
    }
    return chain;
}

bool Service::conformsTo(std::string_view className) const { return chainContains(*fDescription, className); }

namespace {
// The bytes of the name and a closing zero, as in a C string: "ab" becomes 61 62 00.
Value nameAsData(const std::string &name) {
    Data bytes(name.begin(), name.end());
    bytes.push_back(0);
    return Value(std::move(bytes));
}
} // namespace

// A property called "name" in the description wins; only without one is the entry's own name
// given, as data.
std::optional<Value> Service::property(const std::string &key) const {
    auto it = fDescription->properties.find(key);
    if (it == fDescription->properties.end()) {
        if (key == "name") {
            return nameAsData(fDescription->name);
        }
        return std::nullopt;
    }
    return it->second;
}

// On failure the caller's dictionary is left alone, otherwise it is replaced. Since emplace does
// not overwrite, an existing "name" wins here as it does in property().
Status Service::allProperties(Dictionary &properties) const {
    if (fDescription->allPropertiesStatus != kSuccess) {
        return fDescription->allPropertiesStatus;
    }
    properties = fDescription->properties;
    properties.emplace("name", nameAsData(fDescription->name));
    return kSuccess;
}

// The child stands for the driver side of the same description. It is not one of the registry's
// entries that name this service as their parent.
Status Service::firstChild(std::shared_ptr<DriverEntry> &child) const {
    child.reset();
    if (!fDescription->driverFactory) {
        return kNotFound;
    }
    child = std::make_shared<DriverEntry>(fDescription);
    return kSuccess;
}

// A failure status counts more than a handler, which is then dropped. A null handler reported as
// success becomes kError, so success always comes with a connection.
Status Service::openUserClient(uint32_t type, std::shared_ptr<UserClient> &connection) const {
    connection.reset();
    if (!fDescription->openUserClient) {
        return kUnsupported;
    }
    // Starts as success, so an opener that returns a handler without touching the status is taken
    // to have succeeded.
    Status status = kSuccess;
    auto handler = fDescription->openUserClient(type, status);
    if (status != kSuccess) {
        return status;
    }
    if (!handler) {
        return kError;
    }
    connection = std::make_shared<UserClient>(std::move(handler));
    return kSuccess;
}

// Locks the registry, so a Registration must not be destroyed by code that holds its mutex.
Registration::~Registration() { unregister(fId); }

// The source is left with id 0, so exactly one object removes the entry.
Registration::Registration(Registration &&other) noexcept : fId(std::exchange(other.fId, 0)) {}

// The entry held so far is removed before the other is taken over. Without the test, assigning an
// object to itself would unregister its own entry.
Registration &Registration::operator=(Registration &&other) noexcept {
    if (this != &other) {
        unregister(fId);
        fId = std::exchange(other.fId, 0);
    }
    return *this;
}

// The entry lives as long as the returned Registration; dropping the result removes it at once.
// Ids only grow, so an old id never comes to mean a later entry.
Registration registerService(ServiceDescription description) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const uint64_t id = r.nextId++;
    r.entries.push_back({id, std::make_shared<const ServiceDescription>(std::move(description))});
    ++r.generation;
    return Registration(id);
}

// Asks for a subset: further properties are ignored and an empty dictionary matches. The special
// keys of entryMatches have no special meaning here. A nested dictionary is compared as a whole.
bool propertiesMatch(const Dictionary &properties, const Dictionary &matching) {
    for (const auto &[key, want] : matching) {
        auto it = properties.find(key);
        if (it == properties.end() || !valuesMatch(it->second, want)) {
            return false;
        }
    }
    return true;
}

// Of several matches the one registered first is returned, and null if there is none.
std::shared_ptr<Service> getMatchingService(const Dictionary &matchingDictionary) {
    auto found = matching(matchingDictionary, true);
    return found.empty() ? nullptr : found.front();
}

std::vector<std::shared_ptr<Service>> getMatchingServices(const Dictionary &matchingDictionary) {
    return matching(matchingDictionary, false);
}

PlaneIterator::PlaneIterator(bool deviceTreeOnly) : fDeviceTreeOnly(deviceTreeOnly) { reset(); }

// Takes a snapshot of the tree, parents before children. The lock is held throughout, because the
// pointers into r.entries would dangle if the vector changed, and because the generation must
// belong to exactly this list.
void PlaneIterator::reset() {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    fGeneration = r.generation.load();
    fNext = 0;
    fEntries.clear();
    std::map<uint64_t, std::vector<const Entry *>> children;
    std::vector<const Entry *> roots;
    auto registered = [&](uint64_t id) {
        return std::any_of(r.entries.begin(), r.entries.end(), [id](const Entry &e) { return e.id == id; });
    };
    for (const Entry &entry : r.entries) {
        // An entry whose parent left stands at the root.
        if (entry.description->parent != 0 && registered(entry.description->parent)) {
            children[entry.description->parent].push_back(&entry);
        } else {
            roots.push_back(&entry);
        }
    }
    // Pushed in reverse, so the first one lies on top. With roots A and D, and B and C below A,
    // the stack goes from D, A to D, C, B, and the walk gives A, B, C, D.
    std::vector<const Entry *> stack(roots.rbegin(), roots.rend());
    while (!stack.empty()) {
        const Entry *entry = stack.back();
        stack.pop_back();
        // The filter drops only the entry itself. Its children are still pushed below, so a device
        // tree entry shows up even under a parent that is not one.
        if (!fDeviceTreeOnly || entry->description->deviceTree) {
            fEntries.push_back(std::make_shared<Service>(entry->description, entry->id));
        }
        auto it = children.find(entry->id);
        if (it != children.end()) {
            stack.insert(stack.end(), it->second.rbegin(), it->second.rend());
        }
    }
}

// Once false it stays false until reset(), as the generation only grows.
bool PlaneIterator::isValid() const { return registry().generation.load() == fGeneration; }

// Null means either the end or a registry that has changed; isValid() tells them apart.
std::shared_ptr<Service> PlaneIterator::next() {
    if (!isValid() || fNext >= fEntries.size()) {
        return nullptr;
    }
    std::function<void()> hook;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Copied under the lock but called outside it, so the hook may register or remove
        // services. The current entry is returned even then, and the next call gives null.
        hook = r.walkHook;
    }
    if (hook) {
        hook();
    }
    return fEntries[fNext++];
}

// The iterator is null after a failure.
Status createPlaneIterator(std::string_view plane, std::shared_ptr<PlaneIterator> &iterator) {
    iterator.reset();
    if (plane != kServicePlane && plane != kDeviceTreePlane) {
        return kBadArgument;
    }
    // Comes before the snapshot: entries registered afterwards would be missing from it and would
    // end the walk at once.
    loadFixture();
    iterator.reset(new PlaneIterator(plane == kDeviceTreePlane));
    return kSuccess;
}

// Applies to all iterators, and an empty function takes the hook away. A walk that has already
// copied the old hook may still call it once.
void setWalkHook(std::function<void()> hook) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.walkHook = std::move(hook);
}

} // namespace platform::registry
