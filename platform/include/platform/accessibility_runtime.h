// The accessibility runtime: what an accessibility bundle uses to add behaviour to another
// framework's classes without linking that framework.
//
// - Member tables: a framework describes each class that bundles may rely on, its superclass and
//   its methods with their signatures; a method that reads a property also answers key-value reads.
// - Safe key-value reads: a member's value by name, nothing when the class has no such member.
// - Safe categories: a bundle's class (in the class table, platform::runtime) that names a target
//   class and the methods it places on it. Each runs after the target's own method of that name,
//   as an override that calls its superclass first would. The validation manager installs a
//   category only when every check it records holds against the member tables.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/object.h"
#include "platform/runtime.h"
#include "platform/value.h"

namespace platform::accessibility {

// Type codes, return type first: "v" nothing, "@" an object, "B" a bool, "@?" a block.
using Signature = std::vector<std::string>;

// What a key-value read gives: an object, a plain value (a text, a number), or nothing.
class KeyValue {
public:
    KeyValue() = default;
    KeyValue(std::shared_ptr<Object> object) : fObject(std::move(object)) {}
    KeyValue(Value value) : fValue(std::move(value)) {}

    bool isNothing() const { return !fObject && !fValue; }
    template <class T> std::shared_ptr<T> object() const { return std::dynamic_pointer_cast<T>(fObject); }
    // A copy, so that it outlives a temporary read.
    std::optional<std::string> string() const {
        const std::string *text = fValue ? fValue->string() : nullptr;
        return text ? std::optional<std::string>(*text) : std::nullopt;
    }

private:
    std::shared_ptr<Object> fObject;
    std::optional<Value> fValue;
};

class MemberTable {
public:
    using Getter = std::function<KeyValue(const Object &self)>;

    explicit MemberTable(std::string className, std::string superclassName = {});

    const std::string &className() const { return fClassName; }
    const std::string &superclassName() const { return fSuperclassName; }

    // A getter makes the method answer key-value reads of its name.
    void addMethod(const std::string &name, Signature signature, Getter getter = nullptr);
    // Takes the member out, as a framework without it would be; false when there was none.
    bool removeMember(const std::string &name);
    // Of this class only, not its superclasses.
    std::optional<Signature> signature(const std::string &name) const;
    Getter getter(const std::string &name) const;

private:
    struct Member {
        Signature signature;
        Getter getter;
    };
    std::string fClassName;
    std::string fSuperclassName;
    mutable std::mutex fMutex;
    std::map<std::string, Member> fMembers;
};

// A class registered under a name already taken is ignored: the first stays.
void registerMembers(std::shared_ptr<MemberTable> table);
std::shared_ptr<MemberTable> members(std::string_view className);
// Whether the class is the base or inherits from it, by the tables' superclasses.
bool isKindOfClass(std::string_view className, std::string_view baseName);

// The member's value through the getter of the object's class or of its nearest superclass that
// has one; nothing (logged at debug level) when none has.
KeyValue safeValueForKey(const Object &object, std::string_view key);

// Runs the safe categories' methods of that name installed on the object's class and its
// superclasses. A framework class calls it at the end of each of its own methods that a category
// may extend.
void runCategoryMethods(Object &self, std::string_view method);

// Every object's method that rebuilds what it shows assistive technology. Its own implementation
// does nothing; safe categories place theirs after it.
inline constexpr const char *kLoadAccessibilityInformation = "_accessibilityLoadAccessibilityInformation";
inline void loadAccessibilityInformation(Object &self) { runCategoryMethods(self, kLoadAccessibilityInformation); }

class ValidationManager;

// An accessibility bundle's entry class, as the class table holds it: the runtime calls it once it
// has loaded the bundle.
class AccessibilityBundleClass : public runtime::Class {
public:
    using runtime::Class::Class;
    virtual void accessibilityInitializeBundle() const = 0;
};

// The runtime's base of safe categories: what safeCategoryBaseClass answers.
inline constexpr const char *kSafeCategoryBaseClassName = "SafeCategory";

class SafeCategory : public runtime::Class {
public:
    using Method = std::function<void(Object &self)>;
    using runtime::Class::Class;

    virtual std::string safeCategoryTargetClassName() const = 0;
    virtual std::string safeCategoryBaseClass() const = 0;
    // Records the checks of what the category relies on in the target's framework.
    virtual void accessibilityPerformValidations(ValidationManager &manager) const = 0;
    // The methods it places on the target class, by name.
    virtual std::vector<std::pair<std::string, Method>> categoryMethods() const = 0;
};

struct ValidationCheck {
    enum class Kind { Method, KindOf };
    Kind kind = Kind::Method;
    std::string className;
    std::string member; // the base class, for KindOf
    Signature signature;
    bool holds = false;
    bool operator==(const ValidationCheck &) const = default;
};

class ValidationManager {
public:
    using Validations = std::function<bool(ValidationManager &)>;
    using PreValidation = std::function<bool(ValidationManager &)>;
    using PostValidation = std::function<void(ValidationManager &, bool succeeded)>;
    using Installation = std::function<void(ValidationManager &)>;

    // The process's manager; it lives for the process.
    static ValidationManager &sharedInstance();

    // The pre-validation handler first: when it answers yes, the validations run, then the
    // post-validation handler (when there is one) with their outcome. The installation handler
    // runs in any case: a category is checked as it is installed.
    void performValidations(const Validations &validations, const PreValidation &preValidation,
                            const PostValidation &postValidation, const Installation &installation);

    // The runtime's own answer to whether validation checks are to be performed: yes, unless a
    // test says otherwise.
    bool shouldPerformValidationChecks() const;
    void setShouldPerformValidationChecks(bool perform);

    // What pre-validation handlers set, for the runtime's reports.
    void setValidationTargetName(std::string name);
    std::string validationTargetName() const;
    void setOverrideProcessName(std::string name);
    std::string overrideProcessName() const;
    void setDebugBuild(bool debugBuild);
    bool debugBuild() const;

    // Record a check and answer whether it holds against the member tables: the class is the
    // base or inherits from it; the class has the method with exactly that signature.
    bool validateClass(const std::string &className, const std::string &isKindOfClass);
    bool validateClass(const std::string &className, const std::string &hasInstanceMethod, Signature signature);

    // Installs the category of that name from the class table when it is a safe category based on
    // the runtime's base, its target is described, and every check it records holds; false
    // (logged) otherwise. Without `canInteractWithTargetClass`, methods the target itself has are
    // not placed. A category is installed at most once.
    bool installSafeCategory(const std::string &name, bool canInteractWithTargetClass);
    bool isInstalled(const std::string &category) const;

    // Every check recorded, in order.
    std::vector<ValidationCheck> checks() const;
    // How many times performValidations ran its validations.
    int validationRuns() const;

private:
    bool record(ValidationCheck check);

    mutable std::mutex fMutex;
    bool fPerformChecks = true;
    std::string fTargetName;
    std::string fProcessName;
    bool fDebugBuild = true;
    std::vector<ValidationCheck> fChecks;
    std::vector<std::string> fInstalled;
    int fRuns = 0;
};

} // namespace platform::accessibility
