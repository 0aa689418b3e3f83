// The root of the platform's object classes: every object can name its class, describe itself and
// compare itself with any other object, so that objects of unrelated kinds travel through one
// pointer type (a dictionary of metadata, a log line's "%@").
#pragma once

#include <memory>
#include <string>

namespace platform {

class Object {
public:
    virtual ~Object() = default;

    virtual std::string className() const = 0;
    // "<ClassName: 0x...>" unless the class says more.
    virtual std::string description() const;
    // Identity unless the class compares values.
    virtual bool isEqual(const Object &other) const { return this == &other; }
    bool isEqual(const std::shared_ptr<const Object> &other) const { return other && isEqual(*other); }
};

} // namespace platform
