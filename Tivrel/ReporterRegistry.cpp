#include "ReporterRegistry.h"

#include "ComponentBase.h"

namespace tivrel {
namespace {

using Factory = std::shared_ptr<platform::diagnostics::Reporter> (*)();

template <class T> std::shared_ptr<platform::diagnostics::Reporter> make() { return std::make_shared<T>(); }

// One row per reporter class, under its exact class name.
const struct {
    const char *name;
    Factory factory;
} kReporters[] = {
    {"ComponentBase", make<ComponentBase>},
};

} // namespace

std::shared_ptr<platform::diagnostics::Reporter> makeReporter(std::string_view className) {
    for (const auto &row : kReporters) {
        if (className == row.name) {
            return row.factory();
        }
    }
    return nullptr;
}

} // namespace tivrel
