/*
 * Formats printf-style text from arguments that carry their own type. formatArgs scans the format,
 * parses each conversion into a Spec and takes arguments in order; convert then rebuilds a
 * matching printf format and lets snprintf produce the piece. Since the kind of each argument is
 * known, a string given to %d prints as text and a number given to %s as digits. Arguments left
 * over are ignored, and a conversion without one prints nothing.
 */
#include "platform/format.h"

#include <cstdio>

namespace platform {
namespace {

// For width and precision -1 means not given; 0 is a real precision, as in "%.0f".
struct Spec {
    std::string flags;
    int width = -1;
    int precision = -1;
    unsigned lengthBits = 0; // 0: no length modifier
    char conversion = 0;
};

std::string printfOne(const std::string &spec, auto value) {
    char buffer[128];
    int n = std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
    if (n < 0) {
        return {};
    }
    // snprintf returns the full length without the terminator: 127 characters fit the buffer,
    // while 128 take a second pass into 129 bytes.
    if (static_cast<size_t>(n) < sizeof buffer) {
        return std::string(buffer, static_cast<size_t>(n));
    }
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), spec.c_str(), value);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string prefix(const Spec &s) {
    std::string p = "%" + s.flags;
    if (s.width >= 0) {
        p += std::to_string(s.width);
    }
    if (s.precision >= 0) {
        p += "." + std::to_string(s.precision);
    }
    return p;
}

// The value as C would see it after the length modifier or the default promotion.
unsigned effectiveBits(const Spec &s, const FormatArg &a) {
    if (s.lengthBits) {
        return s.lengthBits;
    }
    // An 8-bit argument counts as 32 bits here, as after C's promotion to int, unless a length
    // modifier such as hh has set the width.
    return a.bits() < 32 ? 32 : a.bits();
}

// A double argument was truncated toward zero when it was captured.
uint64_t asUnsignedBits(const FormatArg &a, unsigned bits) {
    const uint64_t v = a.asUnsigned();
    // Shifting a 64-bit value by 64 is undefined, so full width takes no mask. For 8 bits the mask
    // is 255, and 300 becomes 44.
    return bits >= 64 ? v : (v & ((uint64_t{1} << bits) - 1));
}

int64_t asSignedBits(const FormatArg &a, unsigned bits) {
    if (a.kind() == FormatArg::Kind::Double) {
        return a.asSigned();
    }
    uint64_t v = asUnsignedBits(a, bits);
    // Extends the sign by hand: for 8 bits, 200 has bit 7 set, so the upper bits are filled and
    // the result is -56.
    if (bits < 64 && (v & (uint64_t{1} << (bits - 1)))) {
        v |= ~((uint64_t{1} << bits) - 1);
    }
    return static_cast<int64_t>(v);
}

std::string textOf(const FormatArg &a) {
    switch (a.kind()) {
    case FormatArg::Kind::String:
        return a.text();
    case FormatArg::Kind::Signed:
        return std::to_string(a.asSigned());
    case FormatArg::Kind::Unsigned:
        return std::to_string(a.asUnsigned());
    case FormatArg::Kind::Double:
        return printfOne("%g", a.asDouble());
    case FormatArg::Kind::Pointer:
        return a.asUnsigned() ? printfOne("%#llx", static_cast<unsigned long long>(a.asUnsigned())) : "(null)";
    }
    return {};
}

std::string convert(const Spec &s, const FormatArg &a) {
    const std::string p = prefix(s);
    switch (s.conversion) {
    case 'd':
    case 'i':
        if (a.kind() == FormatArg::Kind::String) {
            return printfOne(p + "s", a.text().c_str());
        }
        // The value is already cut to its width, so the format uses ll whatever modifier was
        // written.
        return printfOne(p + "lld", static_cast<long long>(asSignedBits(a, effectiveBits(s, a))));
    case 'u':
    case 'x':
    case 'X':
    case 'o':
        if (a.kind() == FormatArg::Kind::String) {
            return printfOne(p + "s", a.text().c_str());
        }
        return printfOne(p + "ll" + s.conversion,
                         static_cast<unsigned long long>(asUnsignedBits(a, effectiveBits(s, a))));
    case 'c':
        return printfOne(p + "c", static_cast<int>(static_cast<unsigned char>(a.asUnsigned())));
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        if (a.kind() == FormatArg::Kind::String) {
            // The precision is dropped here: in "%.2f" it means decimals, but with s it would cut
            // the text to two characters.
            return printfOne(prefix(Spec{s.flags, s.width, -1, 0, 's'}) + "s", a.text().c_str());
        }
        return printfOne(p + s.conversion, a.asDouble());
    case 'p':
        return printfOne(p + "p", reinterpret_cast<void *>(static_cast<uintptr_t>(a.asUnsigned())));
    case 's':
    case '@':
    default:
        return printfOne(p + "s", textOf(a).c_str());
    }
}

} // namespace

std::string formatArgs(std::string_view fmt, const FormatArg *args, size_t count) {
    std::string out;
    out.reserve(fmt.size() + 16 * count);
    size_t next = 0;
    // Width, precision and value share one sequence: "%*.*f" takes three arguments in that order.
    auto take = [&]() -> const FormatArg * { return next < count ? &args[next++] : nullptr; };

    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        Spec s;
        size_t j = i + 1;
        while (j < fmt.size() && std::string_view("-+ #0'").find(fmt[j]) != std::string_view::npos) {
            // The apostrophe flag is accepted but not passed on, so digits are not grouped.
            if (fmt[j] != '\'') {
                s.flags += fmt[j];
            }
            ++j;
        }
        auto number = [&](int &target) {
            if (j < fmt.size() && fmt[j] == '*') {
                const FormatArg *a = take();
                // A missing argument gives -1, the same as no width or precision.
                target = a ? static_cast<int>(a->asSigned()) : -1;
                ++j;
                return;
            }
            if (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
                target = 0;
                while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
                    target = target * 10 + (fmt[j] - '0');
                    ++j;
                }
            }
        };
        number(s.width);
        if (s.width < -1) { // "*" with a negative value means left-justify
            s.flags += '-';
            s.width = -s.width;
        }
        if (j < fmt.size() && fmt[j] == '.') {
            ++j;
            // A dot without digits means precision 0, as in C. A negative "*" stays negative and
            // prefix leaves it out.
            s.precision = 0;
            number(s.precision);
        }
        // Length modifiers.
        if (j < fmt.size()) {
            std::string_view rest = fmt.substr(j);
            if (rest.substr(0, 2) == "hh") {
                s.lengthBits = 8, j += 2;
            } else if (rest.substr(0, 2) == "ll") {
                s.lengthBits = 64, j += 2;
            } else if (rest[0] == 'h') {
                s.lengthBits = 16, ++j;
            } else if (std::string_view("lqjztL").find(rest[0]) != std::string_view::npos) {
                // L leaves the width to the argument; the others here count as 64 bits.
                s.lengthBits = rest[0] == 'L' ? 0 : 64;
                ++j;
            }
        }
        if (j >= fmt.size()) {
            out.append(fmt.substr(i)); // a dangling '%' stays as written
            break;
        }
        s.conversion = fmt[j];
        if (std::string_view("diuxXocfFeEgGaAps@").find(s.conversion) == std::string_view::npos) {
            out.append(fmt.substr(i, j - i + 1)); // unknown conversion: keep the text
            i = j;
            continue;
        }
        if (const FormatArg *a = take()) {
            out += convert(s, *a);
        }
        // i moves to the conversion character, and the loop's own ++i steps past it.
        i = j;
    }
    return out;
}

} // namespace platform
