// Diagnostic printer of the matrix library: printf-style messages by category and level on a
// log channel of their own.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/format.h"
#include "platform/log.h"

namespace qvprint {

using QVPrintLogCategory = uint16_t;
using QVPrintLogLevel = uint8_t;

class QVPrinter {
public:
    template <class... Args>
    static void Print(QVPrintLogCategory category, QVPrintLogLevel level, std::string_view format,
                      const Args &...args) {
        const platform::log::Level to = logLevel(level);
        if (channel().isEnabled(to)) {
            write(category, to, platform::format(format, args...));
        }
    }

    // ("com.quenta.ostrand", "qvmatrix")
    static const platform::log::Channel &channel();

    // Levels up to 1 are informational, 2 and 3 warnings, 4 errors, 5 and above faults.
    static platform::log::Level logLevel(QVPrintLogLevel level);

private:
    static void write(QVPrintLogCategory category, platform::log::Level level, std::string_view text);
};

} // namespace qvprint
