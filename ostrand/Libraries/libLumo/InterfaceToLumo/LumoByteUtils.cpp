/*
 * Converts hex text to bytes, and renders bytes or a 256-entry table of pairs as text. Parsing
 * reports bad input through a return code and an error log, while the text builders return a
 * string that logBytesAsHex hands to the debug log. No state is kept between calls.
 */
#include "InterfaceToLumo/LumoByteUtils.h"

#include <stdexcept>

#include "LumoLogging.h"
#include "platform/format.h"

namespace Lumo {
namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

} // namespace

uint8_t hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        // For example, 'c' is 2 past 'a' and gives 12.
        return static_cast<uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<uint8_t>(c - 'A' + 10);
    }
    throw std::range_error("input is out of range");
}

int hexstr2bytes(const std::string &text, std::vector<uint8_t> &bytes) {
    if (text.size() % 2 != 0) {
        logError("%s: odd number of hex characters passed in.", "hexstr2bytes");
        return 1;
    }
    // Sized only after the length test, so odd input leaves the caller's vector as it was. A bad
    // digit further on leaves it resized: "0a1z" fails with two bytes, the first already 0x0a.
    // Empty text succeeds with an empty vector.
    bytes.resize(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const char high = text[i];
        const char low = text[i + 1];
        // Checked first so that hexDigitValue never throws here.
        if (!isHexDigit(high) || !isHexDigit(low)) {
            logError("invalid hex byte: %c%c", high, low);
            return 1;
        }
        // "a5" becomes 10 * 16 + 5 = 165.
        bytes[i / 2] = static_cast<uint8_t>(hexDigitValue(high) * 16 + hexDigitValue(low));
    }
    return 0;
}

std::string bytesToHexString(const std::string &header, const uint8_t *bytes, size_t length, size_t perLine,
                             const std::string &trailer) {
    std::string text = header;
    // Three characters per byte, one newline per full line, and one more for a last line that is
    // not full.
    text.reserve(header.size() + length * 3 + (perLine ? length / perLine : 0) + trailer.size() + 1);
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
        text += ' ';
        // A perLine of 0 means a single line; testing it first also avoids a modulo by zero.
        if (perLine != 0 && i % perLine == perLine - 1) {
            text += '\n';
        }
    }
    // Closes a line still open: 5 bytes at 4 per line get a newline here, 8 bytes do not, and an
    // empty dump gets none.
    if ((perLine == 0 && length != 0) || (perLine != 0 && length % perLine != 0)) {
        text += '\n';
    }
    text += trailer;
    return text;
}

void logBytesAsHex(const std::string &header, const uint8_t *bytes, size_t length, size_t perLine,
                   const std::string &trailer) {
    logDebug("%s", bytesToHexString(header, bytes, length, perLine, trailer));
}

std::string pairTableToString(const std::string &header, const std::array<std::pair<int16_t, int16_t>, 256> &table,
                              const std::string &trailer) {
    std::string text = header;
    for (size_t i = 0; i < table.size(); ++i) {
        text += platform::format("%zu %d %d\n", i, table[i].first, table[i].second);
    }
    text += trailer;
    return text;
}

} // namespace Lumo
