// The six transmit-power table sets (three models, plain and with a battery case), the choice
// of the running model's two, and the lookup by group and battery-case flags. Everything here
// is built once on first use over constant rows and never destroyed, so a reference handed out
// stays valid on every thread until the process has gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TxPowerTable.h"
#include "TxPowerTableRows.h"
#include "platform/device_type.h"

// The table and the map of "no table".
const TxPowerTable &emptyTxPowerTable();
const TxPowerTableMap &emptyTxPowerTableMap();

// One set: the eight groups 0 to 7, each 48 rows.
const TxPowerTableMap &txPowerTables(TxPowerTableSet set);

// The battery-case model list of a device that has no battery case: a placeholder that the
// battery-case monitor never matches, whatever model number an accessory reports.
inline constexpr const char *kNoBatteryCaseModel = "----";

struct DeviceTxPowerTables {
    const TxPowerTableMap &batteryCase;
    const TxPowerTableMap &plain;
    std::vector<std::string> batteryCaseModels;
};

// W301, M521 and M531 get their two sets and battery-case model; any other device gets the empty
// map twice and [kNoBatteryCaseModel].
DeviceTxPowerTables selectDeviceTxPowerTables(platform::DeviceType deviceType);

// The battery-case set when bit 0 of flags is set, else the plain set (other bits play no part);
// in it the group's table, or the empty table when the set has no such group.
const TxPowerTable &getTxPowerTableForGroup(const DeviceTxPowerTables &tables, uint8_t group, uint16_t flags);
