// Hex text to bytes, and hex dump text of packets for the debug log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Lumo {

// 0 on success; 1, with an error log and the output untouched or partly filled, on an odd
// length or a character that is not a hex digit. Never throws.
int hexstr2bytes(const std::string &text, std::vector<uint8_t> &bytes);

// "0"-"9", "a"-"f", "A"-"F" to 0-15; throws std::range_error for anything else.
uint8_t hexDigitValue(char c);

std::string bytesToHexString(const std::string &header, const uint8_t *bytes, size_t length, size_t perLine,
                             const std::string &trailer);
void logBytesAsHex(const std::string &header, const uint8_t *bytes, size_t length, size_t perLine,
                   const std::string &trailer);

std::string pairTableToString(const std::string &header, const std::array<std::pair<int16_t, int16_t>, 256> &table,
                              const std::string &trailer);

} // namespace Lumo
