// Category and levels of the library's diagnostic messages.
#pragma once

#include "qvprint/qvprint.h"

namespace qvmatrix::messages {
constexpr qvprint::QVPrintLogCategory kCategory = 3;
// QVPrinter::logLevel turns these numbers into platform levels: 1 becomes Info, 2 Default, 4 Error
// and 5 Fault, so renumbering one changes how its messages are logged.
constexpr qvprint::QVPrintLogLevel kWorkspace = 1;
constexpr qvprint::QVPrintLogLevel kSingular = 2;
constexpr qvprint::QVPrintLogLevel kNumerical = 4;
constexpr qvprint::QVPrintLogLevel kInvalidArgument = 5;

template <class... Args> void print(qvprint::QVPrintLogLevel level, std::string_view format, const Args &...args) {
    qvprint::QVPrinter::Print(kCategory, level, format, args...);
}
} // namespace qvmatrix::messages
