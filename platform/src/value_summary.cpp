/*
 * Describes values for logs by shape instead of content: scalars by type name, strings and data by
 * size, errors by domain and code. Dictionary keys are shown, escaped and shortened. One
 * Summarizer collects the text while its dictionary, array and value methods call each other,
 * passing the depth along. Nesting and total length are both limited, so a huge value still gives
 * a short line.
 */
#include "platform/value_summary.h"

#include <cstdint>
#include <cstdio>

#include "platform/utf8.h"

namespace platform {
namespace {

class Summarizer {
public:
    // Moves the text out, so the summarizer is finished after this call; the && makes callers say
    // so with std::move.
    std::string take() && { return std::move(fOut); }

    void dictionary(const Dictionary &d, size_t depth) {
        // At the depth limit only the number of keys is given, which also ends the recursion.
        if (depth >= kSummaryDepth) {
            fOut += "dictionary(" + std::to_string(d.size()) + " keys)";
            return;
        }
        fOut += "{";
        bool first = true;
        for (const auto &[key, member] : d) {
            // Leaving the loop, not the method, lets the closing brace still be written after the
            // cut mark.
            if (full()) {
                break;
            }
            fOut += first ? "" : ", ";
            first = false;
            fOut += escapedPrefix(key, kSummaryKeyBytes) + ": ";
            value(member, depth + 1);
        }
        fOut += "}";
    }

    void value(const Value &v, size_t depth) {
        if (full()) {
            return;
        }
        switch (v.kind()) {
        case Value::Kind::Null:
        case Value::Kind::Bool:
        case Value::Kind::Integer:
        case Value::Kind::Double:
        case Value::Kind::Date:
            fOut += v.className();
            return;
        case Value::Kind::String:
            sized("string", v.string()->size());
            return;
        case Value::Kind::Data:
            sized("data", v.data()->size());
            return;
        case Value::Kind::Error:
            fOut += "error(" + escapedPrefix(v.error()->domain, kSummaryKeyBytes) + " " +
                    std::to_string(v.error()->code) + ")";
            return;
        case Value::Kind::Array:
            array(*v.array(), depth);
            return;
        case Value::Kind::Dictionary:
            dictionary(*v.dictionary(), depth);
            return;
        }
    }

private:
    // Also writes the cut mark, once, the first time the limit is found reached. The size is
    // tested before a piece is added, so the result can run past kSummaryBytes by that piece, the
    // mark and the closing brackets.
    bool full() {
        if (fOut.size() < kSummaryBytes) {
            return false;
        }
        if (!fCut) {
            fCut = true;
            fOut += "...";
        }
        return true;
    }

    void sized(const char *kind, size_t bytes) { fOut += std::string(kind) + "(" + std::to_string(bytes) + " bytes)"; }

    void array(const Array &a, size_t depth) {
        // The count comes first, so the real length is known even when the elements are cut off or
        // too deep to show.
        fOut += "array(" + std::to_string(a.size()) + ")";
        if (a.empty() || depth >= kSummaryDepth) {
            return;
        }
        fOut += "[";
        for (size_t i = 0; i < a.size() && !full(); ++i) {
            fOut += i ? ", " : "";
            value(a[i], depth + 1);
        }
        fOut += "]";
    }

    std::string fOut;
    bool fCut = false;
};

// The backslash is doubled as well, so a literal \n in the text cannot be mistaken for an escaped
// line break. Bytes without a short form are written in hex, such as \x1b.
void appendEscaped(std::string &out, uint8_t byte) {
    switch (byte) {
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\\':
        out += "\\\\";
        return;
    default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", byte);
        out += buf;
    }
    }
}

} // namespace

std::string summary(const Value &value) {
    Summarizer s;
    s.value(value, 0);
    return std::move(s).take();
}

std::string summary(const Dictionary &dictionary) {
    Summarizer s;
    s.dictionary(dictionary, 0);
    return std::move(s).take();
}

std::string summary(const std::optional<Value> &value) { return value ? summary(*value) : std::string("(null)"); }

// The limit counts bytes of the input, so escapes can make the result longer than maxBytes.
std::string escapedPrefix(std::string_view text, size_t maxBytes) {
    const size_t end = utf8::boundaryAtOrBefore(text, maxBytes);
    std::string out;
    size_t at = 0;
    while (at < end) {
        const auto byte = static_cast<uint8_t>(text[at]);
        if (byte >= 0x80) {
            // A valid sequence is kept whole; a byte that starts none is escaped.
            const std::string_view rest = text.substr(at, end - at);
            // The lead byte only suggests a length, for example 3 for E2; isValid decides whether
            // the bytes really form a character.
            const size_t length = (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 1;
            if (length > 1 && length <= rest.size() && utf8::isValid(rest.substr(0, length))) {
                out.append(rest.substr(0, length));
                at += length;
                continue;
            }
            appendEscaped(out, byte);
        } else if (byte < 0x20 || byte == 0x7F || byte == '\\') {
            appendEscaped(out, byte);
        } else {
            out += static_cast<char>(byte);
        }
        ++at;
    }
    // The number is the size of the whole text, not of the part left out.
    if (end < text.size()) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

} // namespace platform
