#!/usr/bin/env python3
# Writes the reverse-table file fuzzer's seeds: a mode byte (0 whole file, 1 cut to the next
# little-endian u16), a file's bytes, then lookups (channel byte, two little-endian doubles). The
# first seed holds the W301's built-in tables.
# Run from fuzz/measurementengine/corpus/reverse_lut_file.
import math, re, struct, sys, os

unit = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                    '../../ostrand/Libraries/SensorFusion/MeasurementEngine/BuiltIn/BuiltInReverseLUTs_W301.cpp')
text = open(unit).read()
cells = re.findall(r'\{(-?\d+|E), (-?\d+|E)\}', text.split('= {', 1)[1])
built_in = b''.join(struct.pack('<hh', *(0x7FFF if v == 'E' else int(v) for v in c)) for c in cells)
assert len(built_in) == 32856, len(built_in)

def lookups(pairs):
    return b''.join(bytes([ch]) + struct.pack('<dd', el, az) for ch, el, az in pairs)

grid = [(0, -30.0, 5.0), (1, -177.5, -180.0), (1, 180.0, 180.0), (0, 5.0, -95.0)]
odd = [(1, math.nan, 0.0), (0, 185.0, 0.0), (1, -181.0, 3.0), (0, math.inf, -math.inf), (7, 1e300, -1e-300)]
whole = b'\x00'
def cut(n): return b'\x01' + struct.pack('<H', n)
seeds = {
    'built_in_w301': whole + built_in + lookups(grid + odd),
    'patterned': whole + bytes((i * 7 + i // 256) & 0xFF for i in range(32856)) + lookups(grid),
    'one_byte_short': cut(32855) + built_in[:-1] + lookups(grid),
    'channel_5_only': cut(16428) + built_in[:16428] + lookups(grid),
    'empty_cells': whole + bytes([0xFF, 0x7F]) * (32856 // 2) + lookups(grid),
}
for name, data in seeds.items():
    open(name, 'wb').write(data)
