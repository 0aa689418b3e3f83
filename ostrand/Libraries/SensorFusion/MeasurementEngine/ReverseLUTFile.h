// The reverse-table file and the linear cell order it shares with the calculator's linear-array
// constructor and the diagnostic log: channel, layer, row, column; theta before phi.
#pragma once

#include <string>
#include <vector>

#include "LumoReverseLUT.h"

namespace lumo {

// A table of three layers of 37 rows of 37 cells.
bool hasReverseLUTShape(const ReverseLUT &table);

// One channel's cells in file order, 16,428 bytes.
void appendReverseLUTBytes(const ReverseLUT &table, std::string &bytes);

// Reads the first 32,856 bytes of the file into two empty tables; false when it cannot be opened
// ("cannot open reverse LUT file") or ends early, the outputs then holding what was read.
bool readReverseLUTsFromFile(const std::string &path, ReverseLUT &out5, ReverseLUT &out9);

// Cells 1,369 l + 37 j + k of a channel's 4,107 into layer l, row j, column k; the array's size is
// the caller's to check.
ReverseLUT reverseLUTFromLinearArray(const ReverseLUTCell *cells);

} // namespace lumo
