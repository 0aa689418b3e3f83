// The chip's transmit-power limits as the regulatory logic hands them out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

// One row goes to the chip unchanged as one configuration item.
inline constexpr std::size_t kTxPowerTableRowSize = 23;
using TxPowerTableRow = std::array<int8_t, kTxPowerTableRowSize>;

// Rows in the order the chip receives them; an empty table stands for no table.
using TxPowerTable = std::vector<TxPowerTableRow>;

// Tables by regulatory group.
using TxPowerTableMap = std::unordered_map<uint8_t, TxPowerTable>;
