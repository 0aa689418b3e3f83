/*
 * Turns the constant transmit-power rows into maps keyed by group, then pairs a device with two of
 * them and answers lookups in that pair. A device selection triggers the build through
 * txPowerTables, and later lookups only search finished maps. The selection holds references, so
 * the maps and the empty fallbacks are allocated once and kept for the life of the process.
 */
#include "TxPowerTables.h"

#include <algorithm>

namespace {

// The position in the row array becomes the map key. Each table is created at its full row count
// first, because the copy writes into existing rows and does not append.
TxPowerTableMap buildTxPowerTables(TxPowerTableSet set) {
    TxPowerTableMap map;
    const auto &groups = kTxPowerTableRows[static_cast<size_t>(set)];
    for (size_t group = 0; group < kTxPowerTableGroupCount; ++group) {
        TxPowerTable table(kTxPowerTableRowCount);
        for (size_t r = 0; r < kTxPowerTableRowCount; ++r) {
            std::copy(std::begin(groups[group][r]), std::end(groups[group][r]), table[r].begin());
        }
        map.emplace(static_cast<uint8_t>(group), std::move(table));
    }
    return map;
}

} // namespace

const TxPowerTable &emptyTxPowerTable() {
    static const TxPowerTable *const table = new TxPowerTable;
    return *table;
}

const TxPowerTableMap &emptyTxPowerTableMap() {
    static const TxPowerTableMap *const map = new TxPowerTableMap;
    return *map;
}

// The set's numeric value indexes this array as well as the row array, so the enum and both arrays
// must keep the same order. Static initialization lets concurrent first callers wait for one
// build.
const TxPowerTableMap &txPowerTables(TxPowerTableSet set) {
    // All six at once, in set order.
    static const TxPowerTableMap *const sets[kTxPowerTableSetCount] = {
        new TxPowerTableMap(buildTxPowerTables(TxPowerTableSet::W301)),
        new TxPowerTableMap(buildTxPowerTables(TxPowerTableSet::W301BatteryCase)),
        new TxPowerTableMap(buildTxPowerTables(TxPowerTableSet::M521)),
        new TxPowerTableMap(buildTxPowerTables(TxPowerTableSet::M521BatteryCase)),
        new TxPowerTableMap(buildTxPowerTables(TxPowerTableSet::M531)),
        new TxPowerTableMap(buildTxPowerTables(TxPowerTableSet::M531BatteryCase)),
    };
    return *sets[static_cast<size_t>(set)];
}

DeviceTxPowerTables selectDeviceTxPowerTables(platform::DeviceType deviceType) {
    std::vector<std::string> models;
    if (auto model = platform::batteryCaseModelNumber(deviceType)) {
        models.push_back(*model);
    }
    switch (deviceType) {
    case platform::DeviceType::W301:
        return {txPowerTables(TxPowerTableSet::W301BatteryCase), txPowerTables(TxPowerTableSet::W301), models};
    case platform::DeviceType::M521:
        return {txPowerTables(TxPowerTableSet::M521BatteryCase), txPowerTables(TxPowerTableSet::M521), models};
    case platform::DeviceType::M531:
        return {txPowerTables(TxPowerTableSet::M531BatteryCase), txPowerTables(TxPowerTableSet::M531), models};
    default:
        return {emptyTxPowerTableMap(), emptyTxPowerTableMap(), {kNoBatteryCaseModel}};
    }
}

// Flags 3 selects the battery-case set, since 3 & 1 is 1, while flags 2 selects the plain one.
const TxPowerTable &getTxPowerTableForGroup(const DeviceTxPowerTables &tables, uint8_t group, uint16_t flags) {
    const TxPowerTableMap &set = (flags & 1) ? tables.batteryCase : tables.plain;
    auto it = set.find(group);
    return it == set.end() ? emptyTxPowerTable() : it->second;
}
