// A fresh state root for one test: a temporary folder that OSTRAND_ROOT points at while the
// object lives. The previous OSTRAND_ROOT is restored and the folder removed at destruction.
#pragma once

#include <optional>
#include <string>

namespace platform::testing {

class TempStateRoot {
public:
    TempStateRoot();
    ~TempStateRoot();
    TempStateRoot(const TempStateRoot &) = delete;
    TempStateRoot &operator=(const TempStateRoot &) = delete;

    const std::string &path() const { return fPath; }

private:
    std::string fPath;
    std::optional<std::string> fPrevious;
};

} // namespace platform::testing
