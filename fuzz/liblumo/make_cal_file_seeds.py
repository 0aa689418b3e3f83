#!/usr/bin/env python3
# Writes the calibration-file fuzzer's seeds (layout in docs/calibration-file.md).
# Run from fuzz/liblumo/corpus/lumo_cal_file.
import struct

def header(version=1):
    name = b'ostrand-aoa-tables'
    return b'OSTC' + struct.pack('<HHHH', version, 0, 1, 2) + name + bytes(29 - len(name))

def table(min_az, max_az, min_el, max_el, base=0):
    count = (max_az - min_az + 1) * (max_el - min_el + 1)
    values = [((base + i * 37) % 361) - 180 for i in range(count)]
    return b'\x01' + struct.pack('<hhhh', min_az, max_az, min_el, max_el) + struct.pack('<%dh' % count, *values)

seeds = {
    'no_tables': header() + bytes(4),
    'four_small_tables': header() + table(0, 3, 0, 2) + table(-2, 2, 10, 12, 5) + table(0, 0, 0, 0) + table(5, 9, -3, 3, 7),
    'channel_5_only': header() + table(0, 4, 0, 4) + table(0, 4, 0, 4, 11) + bytes(2),
    'cut_in_a_table': (header() + table(0, 9, 0, 9))[:-7],
    'trailing_byte': header() + bytes(4) + b'\x00',
    'other_version': header(2) + bytes(4),
}
for name, data in seeds.items():
    open(name, 'wb').write(data)
