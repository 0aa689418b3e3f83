/*
 * Keeps a by-name description of classes and their members, and lets category methods be attached
 * to a described class after checking what they rely on. Tables are registered first; reads, kind
 * checks and category calls then walk from an object's class up its superclass names. The
 * validation manager records the outcome of its checks, and an installation succeeds only if the
 * checks its category adds all hold. The class tables share one mutex, while each member table and
 * the manager lock their own state.
 */
#include "platform/accessibility_runtime.h"

#include <algorithm>

#include "platform/log.h"

namespace platform::accessibility {
namespace {

// A chain of superclasses longer than this is taken as a loop in the tables.
constexpr int kMaxClassDepth = 64;

// The one mutex guards both maps. It is not recursive, so members() and lineage() must not be
// called while it is held.
struct Tables {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<MemberTable>, std::less<>> byName;
    // Installed category methods by target class.
    std::map<std::string, std::vector<std::pair<std::string, SafeCategory::Method>>, std::less<>> methods;
};

Tables &tables() {
    static auto *t = new Tables; // category methods may run until the process ends
    return *t;
}

// The class and its superclasses, nearest first.
std::vector<std::shared_ptr<MemberTable>> lineage(std::string_view className) {
    std::vector<std::shared_ptr<MemberTable>> out;
    std::string name(className);
    // The walk ends at an empty superclass name, at a class without a table, or at the depth
    // limit. An unknown class therefore has an empty lineage.
    while (!name.empty() && out.size() < kMaxClassDepth) {
        auto table = members(name);
        if (!table) {
            break;
        }
        out.push_back(table);
        name = table->superclassName();
    }
    return out;
}

std::string describe(const ValidationCheck &check) {
    // For this kind of check the member field holds the name of the base class.
    if (check.kind == ValidationCheck::Kind::KindOf) {
        return check.className + " is a kind of " + check.member;
    }
    std::string types;
    for (const std::string &type : check.signature) {
        types += (types.empty() ? "" : ",") + type;
    }
    return check.className + " has " + check.member + " (" + types + ")";
}

} // namespace

MemberTable::MemberTable(std::string className, std::string superclassName)
    : fClassName(std::move(className)), fSuperclassName(std::move(superclassName)) {}

void MemberTable::addMethod(const std::string &name, Signature signature, Getter getter) {
    std::lock_guard<std::mutex> lock(fMutex);
    // Adding a name again replaces both its signature and its getter.
    fMembers[name] = Member{std::move(signature), std::move(getter)};
}

bool MemberTable::removeMember(const std::string &name) {
    std::lock_guard<std::mutex> lock(fMutex);
    return fMembers.erase(name) > 0;
}

std::optional<Signature> MemberTable::signature(const std::string &name) const {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fMembers.find(name);
    return it == fMembers.end() ? std::nullopt : std::optional<Signature>(it->second.signature);
}

MemberTable::Getter MemberTable::getter(const std::string &name) const {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fMembers.find(name);
    // Null means either an unknown member or one described without a getter. The getter is
    // returned as a copy, so it can be called after the lock is gone.
    return it == fMembers.end() ? nullptr : it->second.getter;
}

void registerMembers(std::shared_ptr<MemberTable> table) {
    if (!table) {
        return;
    }
    std::lock_guard<std::mutex> lock(tables().mutex);
    // The first table for a class name stays: emplace does nothing when the key exists, so a
    // second registration is dropped silently.
    tables().byName.emplace(table->className(), std::move(table));
}

std::shared_ptr<MemberTable> members(std::string_view className) {
    std::lock_guard<std::mutex> lock(tables().mutex);
    auto it = tables().byName.find(className);
    return it == tables().byName.end() ? nullptr : it->second;
}

bool isKindOfClass(std::string_view className, std::string_view baseName) {
    const auto chain = lineage(className);
    // The chain starts with the class itself, so a registered class is a kind of itself, while an
    // unregistered one is a kind of nothing.
    return std::any_of(chain.begin(), chain.end(), [&](const auto &table) { return table->className() == baseName; });
}

KeyValue safeValueForKey(const Object &object, std::string_view key) {
    const std::string name(key);
    for (const auto &table : lineage(object.className())) {
        // The nearest class with a getter wins. A member without one does not end the search,
        // which goes on to the superclass.
        if (auto getter = table->getter(name)) {
            return getter(object);
        }
    }
    log::platformChannel().debug("accessibility: %s has no member %s to read", object.className(), name);
    return {};
}

void runCategoryMethods(Object &self, std::string_view method) {
    std::vector<SafeCategory::Method> run;
    // The lineage is taken before the lock because it locks the same mutex for each table it looks
    // up.
    const auto chain = lineage(self.className());
    {
        std::lock_guard<std::mutex> lock(tables().mutex);
        // Methods of the nearest class come first, and within one class they keep the order in
        // which they were installed.
        for (const auto &table : chain) {
            auto it = tables().methods.find(table->className());
            if (it == tables().methods.end()) {
                continue;
            }
            for (const auto &[name, body] : it->second) {
                if (name == method) {
                    run.push_back(body);
                }
            }
        }
    }
    // The bodies are copies and run with the mutex released, so a body can itself look up members
    // or install a category without a deadlock.
    for (const auto &body : run) {
        body(self);
    }
}

ValidationManager &ValidationManager::sharedInstance() {
    static auto *manager = new ValidationManager; // lives for the process
    return *manager;
}

void ValidationManager::performValidations(const Validations &validations, const PreValidation &preValidation,
                                           const PostValidation &postValidation, const Installation &installation) {
    // A given preValidation decides alone; the stored flag counts only when there is none.
    const bool perform = preValidation ? preValidation(*this) : shouldPerformValidationChecks();
    if (perform && validations) {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            ++fRuns;
        }
        const bool succeeded = validations(*this);
        if (!succeeded) {
            log::platformChannel().error("accessibility: validations of %s failed", validationTargetName());
        }
        // This runs after failed validations too, with the result passed in, but not when
        // validations were skipped.
        if (postValidation) {
            postValidation(*this, succeeded);
        }
    }
    // Installation does not depend on the checks above: it runs whether they passed, failed or
    // were skipped.
    if (installation) {
        installation(*this);
    }
}

bool ValidationManager::shouldPerformValidationChecks() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fPerformChecks;
}

void ValidationManager::setShouldPerformValidationChecks(bool perform) {
    std::lock_guard<std::mutex> lock(fMutex);
    fPerformChecks = perform;
}

void ValidationManager::setValidationTargetName(std::string name) {
    std::lock_guard<std::mutex> lock(fMutex);
    fTargetName = std::move(name);
}

std::string ValidationManager::validationTargetName() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fTargetName;
}

void ValidationManager::setOverrideProcessName(std::string name) {
    std::lock_guard<std::mutex> lock(fMutex);
    fProcessName = std::move(name);
}

std::string ValidationManager::overrideProcessName() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fProcessName;
}

void ValidationManager::setDebugBuild(bool debugBuild) {
    std::lock_guard<std::mutex> lock(fMutex);
    fDebugBuild = debugBuild;
}

bool ValidationManager::debugBuild() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fDebugBuild;
}

bool ValidationManager::record(ValidationCheck check) {
    if (!check.holds) {
        log::platformChannel().error("accessibility: validation failed: %s", describe(check));
    }
    std::lock_guard<std::mutex> lock(fMutex);
    // Failed checks are kept as well, since installSafeCategory judges a category by the entries
    // it added here.
    fChecks.push_back(std::move(check));
    return fChecks.back().holds;
}

bool ValidationManager::validateClass(const std::string &className, const std::string &isKindOfClass) {
    ValidationCheck check{ValidationCheck::Kind::KindOf, className, isKindOfClass, {}, false};
    check.holds = members(className) && accessibility::isKindOfClass(className, isKindOfClass);
    return record(std::move(check));
}

bool ValidationManager::validateClass(const std::string &className, const std::string &hasInstanceMethod,
                                      Signature signature) {
    ValidationCheck check{ValidationCheck::Kind::Method, className, hasInstanceMethod, std::move(signature), false};
    auto table = members(className);
    // An unknown member gives an empty optional, which equals no signature, not even an empty one.
    // Only the class's own table is asked, so an inherited method does not satisfy the check.
    check.holds = table && table->signature(hasInstanceMethod) == check.signature;
    return record(std::move(check));
}

bool ValidationManager::installSafeCategory(const std::string &name, bool canInteractWithTargetClass) {
    if (isInstalled(name)) {
        return true;
    }
    auto category = std::dynamic_pointer_cast<const SafeCategory>(runtime::lookupClass(name));
    if (!category) {
        log::platformChannel().error("accessibility: no safe category %s", name);
        return false;
    }
    const std::string target = category->safeCategoryTargetClassName();
    auto targetTable = members(target);
    // The target must already have a table, so its registration has to come before the category's
    // installation.
    if (category->safeCategoryBaseClass() != kSafeCategoryBaseClassName || !targetTable) {
        log::platformChannel().error("accessibility: safe category %s not installed: its base is %s, its target %s %s",
                                     name, category->safeCategoryBaseClass(), target,
                                     targetTable ? "described" : "unknown");
        return false;
    }
    size_t first;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Remembers where this category's checks begin, so that older failures do not count
        // against it. With 5 checks on record and 2 added, only entries 5 and 6 are judged; a
        // category that adds none passes.
        first = fChecks.size();
    }
    // Called with fMutex released, because each check it makes takes that mutex in record().
    category->accessibilityPerformValidations(*this);
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (!std::all_of(fChecks.begin() + static_cast<std::ptrdiff_t>(first), fChecks.end(),
                         [](const ValidationCheck &check) { return check.holds; })) {
            log::platformChannel().error("accessibility: safe category %s not installed: its target %s lacks what "
                                         "it relies on",
                                         name, target);
            // The name is not entered in fInstalled on failure, so a later call tries again from
            // the start.
            return false;
        }
        if (std::find(fInstalled.begin(), fInstalled.end(), name) != fInstalled.end()) {
            return true; // installed meanwhile by another thread
        }
        fInstalled.push_back(name);
    }
    std::lock_guard<std::mutex> lock(tables().mutex);
    auto &placed = tables().methods[target];
    for (auto &[method, body] : category->categoryMethods()) {
        // Without permission to interact, a method that the target's own table describes is left
        // out and will not run for it, while the others are placed. The call still reports success
        // in that case. A method described only by a superclass does not count as the target's.
        if (canInteractWithTargetClass || !targetTable->signature(method)) {
            placed.emplace_back(method, std::move(body));
        }
    }
    return true;
}

bool ValidationManager::isInstalled(const std::string &category) const {
    std::lock_guard<std::mutex> lock(fMutex);
    return std::find(fInstalled.begin(), fInstalled.end(), category) != fInstalled.end();
}

std::vector<ValidationCheck> ValidationManager::checks() const {
    std::lock_guard<std::mutex> lock(fMutex);
    // The caller gets a copy, which later checks do not change.
    return fChecks;
}

int ValidationManager::validationRuns() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fRuns;
}

} // namespace platform::accessibility
