// The built-in table of where UWB may be used: per country code, and per special key
// ("_SPL::...") that stands for a situation, the channels allowed and the regulatory group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "RegulatoryCountryParams.h"

struct RegulatoryCountryRow {
    std::string_view iso; // the key
    std::string_view name;
    uint8_t ch5;
    uint8_t ch9;
    RegulatoryIsoGroup group;
};

// Constant rows, sorted by key: built before any code runs and never destroyed, so a reader on
// any thread, even while the process exits, needs no lock.
class RegulatoryCountryTable {
public:
    template <size_t N>
    constexpr explicit RegulatoryCountryTable(const RegulatoryCountryRow (&rows)[N]) : fRows(rows), fSize(N) {}

    // Exact, case-sensitive match of the whole key; null when the table has no such row.
    const RegulatoryCountryRow *find(std::string_view key) const;

    const RegulatoryCountryRow *begin() const { return fRows; }
    const RegulatoryCountryRow *end() const { return fRows + fSize; }
    size_t size() const { return fSize; }

private:
    const RegulatoryCountryRow *fRows;
    size_t fSize;
};

extern const RegulatoryCountryTable kRegulatoryCountryTable;
