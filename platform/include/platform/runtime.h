// Loading libraries at run time and the process-wide class table. Optional frameworks (the
// stand-ins in the frameworks folder) fill the table with their classes as they load; a class
// is found by its exact name and used through the interface its header gives.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform::runtime {

enum class Binding { Lazy, Immediate };

// The library at the path, loaded for the rest of the process; null (and dlerror's text in
// `error`) when it cannot be loaded.
void *open(const std::string &path, Binding binding, std::string *error = nullptr);
// Null when the library has no such symbol.
void *symbol(void *library, const char *name);

class Class {
public:
    explicit Class(std::string name);
    virtual ~Class();
    const std::string &name() const { return fName; }

private:
    std::string fName;
};

// A class registered under a name already taken is ignored: the first stays.
void registerClass(std::shared_ptr<const Class> cls);
std::shared_ptr<const Class> lookupClass(std::string_view name);

// Where the optional frameworks are: OSTRAND_FRAMEWORKS when set, else
// <root>/usr/lib/ostrand/frameworks.
std::string frameworksFolder();
std::string frameworkPath(std::string_view fileName);

} // namespace platform::runtime
