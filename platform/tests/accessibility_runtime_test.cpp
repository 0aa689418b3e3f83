/*
 * Tests the run-time class tables behind accessibility: key-value reads through superclasses,
 * categories that add methods to a target class, and the checks that decide whether a category is
 * installed. Classes are described by name through describe, and a Thing takes on any of those
 * names. A Category is registered by name, installed through a ValidationManager and then
 * exercised with runCategoryMethods, which leaves its trace in Thing::calls. Since the tables
 * outlive a test, each name belongs to one test or one case.
 */
#include "platform/accessibility_runtime.h"

#include <gtest/gtest.h>

#include "platform/log.h"

namespace {

using namespace platform::accessibility;
using platform::Object;

// An object of any described class.
class Thing : public Object {
public:
    explicit Thing(std::string cls) : fClass(std::move(cls)) {}
    std::string className() const override { return fClass; }
    // Filled by the category methods, in the order they run.
    std::vector<std::string> calls;

private:
    std::string fClass;
};

// Class names are process-wide: each test describes classes of its own.
void describe(const std::string &cls, const std::string &super,
              std::vector<std::tuple<std::string, Signature, MemberTable::Getter>> methods) {
    auto table = std::make_shared<MemberTable>(cls, super);
    // A null getter describes a method that exists but can't be read as a value.
    for (auto &[name, signature, getter] : methods) {
        table->addMethod(name, signature, getter);
    }
    registerMembers(table);
}

TEST(AccessibilityRuntime, KindsAndKeyValueReadsFollowTheSuperclasses) {
    auto child = std::make_shared<Thing>("KVChild");
    describe("KVBase", "", {{"title", {"@"}, [](const Object &) { return KeyValue(platform::Value("T")); }}});
    describe("KVDerived", "KVBase",
             {{"child", {"@"}, [child](const Object &) { return KeyValue(child); }}, {"plain", {"v"}, nullptr}});
    // Two classes that name each other as superclass, so a walk up the chain has to notice the
    // loop to come to an end.
    describe("KVLoopA", "KVLoopB", {});
    describe("KVLoopB", "KVLoopA", {});

    // KVNone was never described, so it isn't even a kind of itself. In the loop, KVLoopA still
    // finds KVLoopB, and the search for KVBase ends with false.
    const struct {
        const char *cls, *base;
        bool kind;
    } kinds[] = {{"KVDerived", "KVBase", true}, {"KVDerived", "KVDerived", true}, {"KVBase", "KVDerived", false},
                 {"KVNone", "KVNone", false},   {"KVLoopA", "KVLoopB", true},     {"KVLoopA", "KVBase", false}};
    for (const auto &k : kinds) {
        EXPECT_EQ(isKindOfClass(k.cls, k.base), k.kind) << k.cls << " " << k.base;
    }

    const Thing derived("KVDerived");
    // KVDerived has no "title", so the read goes on to KVBase and gets "T".
    EXPECT_EQ(safeValueForKey(derived, "title").string(), "T"); // the superclass's member
    EXPECT_EQ(safeValueForKey(derived, "child").object<Thing>(), child);
    platform::log::CaptureSink capture;
    for (const char *key : {"plain", "missing"}) { // a method without a getter reads nothing too
        EXPECT_TRUE(safeValueForKey(derived, key).isNothing()) << key;
    }
    EXPECT_TRUE(safeValueForKey(Thing("KVNone"), "title").isNothing());
    EXPECT_TRUE(safeValueForKey(Thing("KVLoopA"), "title").isNothing());
    // The log names the class that was asked, not the superclass where the search ended.
    EXPECT_TRUE(capture.contains(platform::log::Level::Debug, "KVDerived has no member missing"));
}

// A category on `target` relying on its method "run" (v) and on it being a kind of "<target>Base";
// it places "run" and "extra".
class Category : public SafeCategory {
public:
    Category(std::string name, std::string target, std::string base = kSafeCategoryBaseClassName)
        : SafeCategory(std::move(name)), fTarget(std::move(target)), fBase(std::move(base)) {}
    std::string safeCategoryTargetClassName() const override { return fTarget; }
    std::string safeCategoryBaseClass() const override { return fBase; }
    // Two checks in a fixed order: the method with its signature, then the superclass. A later
    // test compares the recorded checks in this order.
    void accessibilityPerformValidations(ValidationManager &manager) const override {
        manager.validateClass(fTarget, "run", {"v"});
        manager.validateClass(fTarget, fTarget + "Base");
    }
    std::vector<std::pair<std::string, Method>> categoryMethods() const override {
        // The casts hold because these tests run category methods on Things only.
        return {{"run", [](Object &self) { static_cast<Thing &>(self).calls.push_back("category run"); }},
                {"extra", [](Object &self) { static_cast<Thing &>(self).calls.push_back("category extra"); }}};
    }

private:
    std::string fTarget, fBase;
};

TEST(AccessibilityRuntime, ACategoryIsInstalledOnlyWhenItsChecksHold) {
    // Each case after the first two breaks one condition: a signature with an extra argument, no
    // "run" at all, a target without the expected superclass, or a category with another base
    // class. Refused categories leave no calls. In NoInteraction the category is installed, but
    // its "run", which the target already has, is left out, while "extra", which the target lacks,
    // still runs.
    const struct {
        const char *name;
        Signature runSignature; // empty: the target lacks "run"
        bool kindOfBase;
        const char *categoryBase;
        bool canInteract;
        bool installed;
        std::vector<std::string> calls; // after the target runs "run" and "extra"
    } cases[] = {
        {"Fits", {"v"}, true, kSafeCategoryBaseClassName, true, true, {"category run", "category extra"}},
        {"NoInteraction", {"v"}, true, kSafeCategoryBaseClassName, false, true, {"category extra"}},
        {"OtherSignature", {"v", "B"}, true, kSafeCategoryBaseClassName, true, false, {}},
        {"NoMethod", {}, true, kSafeCategoryBaseClassName, true, false, {}},
        {"NotAKind", {"v"}, false, kSafeCategoryBaseClassName, true, false, {}},
        {"OtherBase", {"v"}, true, "Object", true, false, {}},
    };
    for (const auto &c : cases) {
        // The case name goes into the class names, so the cases don't meet in the process-wide
        // tables: "Fits" gives TargetFits, TargetFitsBase and CategoryFits.
        const std::string target = std::string("Target") + c.name;
        describe(target + "Base", "", {});
        describe(target, c.kindOfBase ? target + "Base" : "", {});
        // Added after the class is registered; installation, which comes later, must see it.
        if (!c.runSignature.empty()) {
            members(target)->addMethod("run", c.runSignature);
        }
        const std::string category = std::string("Category") + c.name;
        platform::runtime::registerClass(std::make_shared<Category>(category, target, c.categoryBase));

        // A new manager for each case, so isInstalled can't answer from an earlier one.
        ValidationManager manager;
        EXPECT_EQ(manager.installSafeCategory(category, c.canInteract), c.installed) << c.name;
        EXPECT_EQ(manager.isInstalled(category), c.installed) << c.name;
        Thing self(target);
        runCategoryMethods(self, "run");
        runCategoryMethods(self, "extra");
        EXPECT_EQ(self.calls, c.calls) << c.name;
    }
    ValidationManager manager;
    // A name that was never registered as a class is refused.
    EXPECT_FALSE(manager.installSafeCategory("NoSuchCategory", true));
}

TEST(AccessibilityRuntime, ChecksAreRecordedInOrderAndACategoryInstallsOnce) {
    describe("OnceBase", "", {});
    describe("Once", "OnceBase", {{"run", {"v"}, nullptr}});
    platform::runtime::registerClass(std::make_shared<Category>("CategoryOnce", "Once"));
    // A subclass of the target gets the category's methods too.
    describe("OnceSub", "Once", {});

    ValidationManager manager;
    EXPECT_TRUE(manager.installSafeCategory("CategoryOnce", true));
    // The second call reports success without running the checks again, hence two recorded checks
    // below and not four.
    EXPECT_TRUE(manager.installSafeCategory("CategoryOnce", true));
    const std::vector<ValidationCheck> expected{
        {ValidationCheck::Kind::Method, "Once", "run", {"v"}, true},
        {ValidationCheck::Kind::KindOf, "Once", "OnceBase", {}, true},
    };
    EXPECT_EQ(manager.checks(), expected);
    // The category was installed on Once; its subclass gets "run" too, and a single time although
    // install was called twice.
    Thing sub("OnceSub");
    runCategoryMethods(sub, "run");
    EXPECT_EQ(sub.calls, std::vector<std::string>{"category run"});
}

TEST(AccessibilityRuntime, PerformValidationsRunsTheHandlersInOrder) {
    for (const bool perform : {true, false}) {
        ValidationManager manager;
        std::vector<std::string> order;
        // The handlers are passed as validations, pre, post and install, yet pre runs first, as
        // the expected order shows. Its result decides whether validations and post run at all;
        // install runs either way.
        manager.performValidations(
            [&](ValidationManager &) {
                order.push_back("validations");
                // The false returned here reaches the post handler as succeeded == false, which
                // gives "post failed".
                return false;
            },
            [&](ValidationManager &m) {
                order.push_back("pre");
                m.setValidationTargetName("T");
                return perform;
            },
            [&](ValidationManager &, bool succeeded) { order.push_back(succeeded ? "post ok" : "post failed"); },
            [&](ValidationManager &) { order.push_back("install"); });
        const std::vector<std::string> expected =
            perform ? std::vector<std::string>{"pre", "validations", "post failed", "install"}
                    : std::vector<std::string>{"pre", "install"};
        EXPECT_EQ(order, expected);
        // A run that the pre handler turned down isn't counted.
        EXPECT_EQ(manager.validationRuns(), perform ? 1 : 0);
        // The name set by the pre handler stays in both cases.
        EXPECT_EQ(manager.validationTargetName(), "T");
    }
    ValidationManager manager;
    EXPECT_TRUE(manager.shouldPerformValidationChecks());
    manager.setShouldPerformValidationChecks(false);
    EXPECT_FALSE(manager.shouldPerformValidationChecks());
}

} // namespace
