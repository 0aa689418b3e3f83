// Type-safe printf-style formatting. The conversions keep their printf meaning (%d, %hu, %llx,
// %.3f, %s, ...) whatever the argument's C++ type; "%@" prints the argument's description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

namespace detail {
// Turns arguments of unrelated C++ types into one uniform record, so that a single non-template
// routine can format them. The variadic `format` builds an array of `FormatArg` on the stack, and
// `formatArgs` reads it together with the format string. Each record notes the kind of the
// original argument, and a numeric one is stored as signed, unsigned and double at once, because
// the conversion in the string may ask for another form than the argument's type.
template <class T, class = void> struct HasDescription : std::false_type {};
template <class T>
struct HasDescription<T, std::void_t<decltype(std::declval<const T &>().description())>> : std::true_type {};

// A double truncated toward zero as a signed 64-bit integer; a value outside that range
// saturates and NaN gives 0 (the plain cast would be undefined there).
constexpr int64_t truncatedInt64(double value) {
    if (value != value) {
        return 0;
    }
    // 2^63 is exact as a double while INT64_MAX is not, hence `>=` here. The lower bound uses `<`
    // because -2^63 itself fits.
    if (value >= 9223372036854775808.0) {
        return INT64_MAX;
    }
    if (value < -9223372036854775808.0) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(value);
}
} // namespace detail

// One formatted argument, captured by value.
class FormatArg {
public:
    enum class Kind { Signed, Unsigned, Double, String, Pointer };

    template <class T> FormatArg(const T &value) { capture(value); }
    FormatArg(const char *s) : fKind(Kind::String), fText(s ? s : "(null)") {}
    // Without this overload a `char *` would match the template better than `const char *`, and a
    // null one would miss the "(null)" check.
    FormatArg(char *s) : FormatArg(static_cast<const char *>(s)) {}

    Kind kind() const { return fKind; }
    int64_t asSigned() const { return fSigned; }
    uint64_t asUnsigned() const { return fUnsigned; }
    double asDouble() const { return fDouble; }
    const std::string &text() const { return fText; }
    unsigned bits() const { return fBits; } // width of the original integer type

private:
    // The order of the branches matters: bool is also an integral type, and a type convertible to
    // `string_view` is taken as text even if it has a `description()`.
    template <class T> void capture(const T &value) {
        using U = std::decay_t<T>;
        if constexpr (std::is_same_v<U, bool>) {
            setSigned(value ? 1 : 0, 32);
        } else if constexpr (std::is_enum_v<U>) {
            capture(static_cast<std::underlying_type_t<U>>(value));
        } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
            // Sign extension loses the original width, so it is kept beside the value: an int of
            // -1 gives `fUnsigned` 2^64-1 with `fBits` 32.
            setSigned(static_cast<int64_t>(value), sizeof(U) * 8);
        } else if constexpr (std::is_integral_v<U>) {
            fKind = Kind::Unsigned;
            fUnsigned = static_cast<uint64_t>(value);
            fSigned = static_cast<int64_t>(value);
            fDouble = static_cast<double>(value);
            fBits = sizeof(U) * 8;
        } else if constexpr (std::is_floating_point_v<U>) {
            fKind = Kind::Double;
            fDouble = static_cast<double>(value);
            // -2.5 gives `fSigned` -2, and `fUnsigned` then wraps to 2^64-2.
            fSigned = detail::truncatedInt64(fDouble);
            fUnsigned = static_cast<uint64_t>(fSigned);
        } else if constexpr (std::is_convertible_v<const U &, std::string_view>) {
            fKind = Kind::String;
            fText = std::string(std::string_view(value));
        } else if constexpr (detail::HasDescription<U>::value) {
            fKind = Kind::String;
            fText = value.description();
        } else if constexpr (std::is_pointer_v<U>) {
            using P = std::remove_cv_t<std::remove_pointer_t<U>>;
            // Only a `description()` callable on a const object counts; a pointer to anything else
            // is kept as its address.
            if constexpr (detail::HasDescription<P>::value) {
                fKind = Kind::String;
                fText = value ? value->description() : std::string("(null)");
            } else {
                fKind = Kind::Pointer;
                fUnsigned = reinterpret_cast<uintptr_t>(value);
            }
        } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
            fKind = Kind::Pointer;
        } else {
            // Any type left over must be a shared or unique pointer, otherwise the call does not
            // compile.
            captureSmartPointer(value);
        }
    }

    template <class P> void captureSmartPointer(const std::shared_ptr<P> &p) { capture(p.get()); }
    template <class P> void captureSmartPointer(const std::unique_ptr<P> &p) { capture(p.get()); }

    void setSigned(int64_t v, unsigned bits) {
        fKind = Kind::Signed;
        fSigned = v;
        fUnsigned = static_cast<uint64_t>(v);
        fDouble = static_cast<double>(v);
        fBits = bits;
    }

    Kind fKind = Kind::Signed;
    int64_t fSigned = 0;
    uint64_t fUnsigned = 0;
    double fDouble = 0;
    // Keeps 64 for floating-point, text and pointer arguments.
    unsigned fBits = 64;
    std::string fText;
};

// Formats with the arguments in order; a conversion without an argument prints nothing,
// surplus arguments are ignored.
std::string formatArgs(std::string_view format, const FormatArg *args, size_t count);

template <class... Args> std::string format(std::string_view fmt, const Args &...args) {
    // An array of zero length is not valid C++, so the empty case passes null.
    if constexpr (sizeof...(Args) == 0) {
        return formatArgs(fmt, nullptr, 0);
    } else {
        const FormatArg list[] = {FormatArg(args)...};
        return formatArgs(fmt, list, sizeof...(Args));
    }
}

} // namespace platform
