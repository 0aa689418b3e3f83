#!/usr/bin/env python3
# Writes the engine fuzzer's seed corpus: short event scripts in the byte order the fuzzer reads.
# Run from fuzz/measurementengine/corpus/measurement_engine.
import struct
def pick(i): return bytes([i])
def num(v): return bytes([0]) + struct.pack('<h', int(v*2))
def some(v): return bytes([0]) + num(v)
def flag(b): return bytes([1 if b else 0])

def range_result(t=0, cyc=0, anchor=0, range_m=1.0, pdoa=(20,-30), snr=30, fpi=10, hyps=2, channel=1, outlier=False, host=100):
    b = bytes([0]) + pick(0) + pick(cyc) + pick(0) + num(range_m)
    b += some(pdoa[0]) + some(pdoa[1])
    b += some(snr)*3 + some(fpi)*3
    b += flag(True) + pick(anchor)
    b += bytes([hyps]) + (num(10)+num(-5)+num(0.5))*hyps
    b += pick(t) + num(host)
    b += flag(False) + pick(channel)
    b += some(50)
    b += flag(outlier)
    return b

def local(t=0, cyc=0, anchor=0):
    report = bytearray(86)
    report[4] = 17
    struct.pack_into('<QQ', report, 28, 2000, 1000)
    b = bytes([1]) + bytes(report) + pick(0) + pick(cyc) + pick(0) + pick(anchor)
    b += flag(False) + pick(t) + num(100) + flag(False) + pick(1) + some(105) + flag(False)
    return b

def remote(t=0, cyc=0):
    return bytes([2]) + pick(cyc) + pick(0) + pick(0) + pick(0) + some(100) + pick(t) + flag(False) + pick(1)

TAPS = b''.join(struct.pack('<hh', x, 0) for x in [1, 2, 5, 90, 100, 20, 10, 1])
def aoa(t=0, cyc=0, anchor=0): return bytes([3]) + pick(t) + pick(cyc) + flag(True) + pick(anchor) + TAPS * 3
def toa(t=0, cyc=0, anchor=0): return bytes([4]) + pick(t) + pick(cyc) + flag(True) + pick(anchor) + TAPS
def debug(t=0, cyc=0): return bytes([5]) + pick(t) + pick(0) + pick(cyc)
def clear(t=0): return bytes([6]) + pick(t)

seeds = {
    'range_result_alone': bytes([0]) + range_result(),
    'range_result_with_cir': bytes([0x0f]) + debug() + aoa() + range_result() + toa(cyc=1) + range_result(cyc=1, anchor=2),
    'timestamp_pair': bytes([0x03]) + aoa() + local() + remote() + local(cyc=1) + remote(cyc=1),
    'two_peers_and_clear': bytes([0x1f]) + num(60) + num(20) + local() + range_result() + remote() + clear() + range_result(t=1) + clear(1),
    'outlier_history': bytes([0x02]) + b''.join(range_result(cyc=i % 2, range_m=(1.0 if i < 9 else 3.0), outlier=True, host=100) for i in range(10)),
}
for name, data in seeds.items():
    open(name, 'wb').write(data)
