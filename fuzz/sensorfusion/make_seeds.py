#!/usr/bin/env python3
# Writes the manager fuzzer's seed corpus: short scripts in the byte order the fuzzer reads.
# Run from fuzz/sensorfusion/corpus/sensorfusion_manager.
import struct

def small(v):  # a number the fuzzer reads as v (steps of 1/32)
    return bytes([0, int(round(v * 32)) & 0xFF])

def anything(v):
    return bytes([255]) + struct.pack('<d', v)

def motion(rate=0.0, step=None, quaternion=None):
    b = bytes([0]) + (bytes([1]) if step is None else bytes([0]) + step)
    b += small(0) + small(rate * 4) + small(0) + small(0)  # acceleration, then rates x1, x0, x2
    b += bytes([0]) if quaternion is None else bytes([1]) + b''.join(small(q) for q in quaternion)
    return b

def batch(hypotheses, target=0, ticket=0, zones=b'\x00'):
    b = bytes([1, target]) + zones + bytes([len(hypotheses)])
    for (dt, rng, el, az) in hypotheses:
        b += bytes([0]) + small(dt / 0.05) + small(rng - 2) + small(el / 0.4) + small(az / 0.4) + bytes([1])
    return b + bytes([ticket])

def remove(ticket=0): return bytes([2, ticket])
def query(target=0): return bytes([3, target, target])

def cycles(n, hypotheses, rate=0.0, **kw):
    out = b''
    for k in range(n):
        out += motion(rate) * 5 + batch(hypotheses(k), **kw) + query()
    return out

seeds = {
    'still_peer': bytes([0]) + cycles(12, lambda k: [(0.01, 3.0, -0.2, 0.1)]),
    'true_and_random': bytes([0]) + cycles(12, lambda k: [(0.01, 3.0, -0.2, 0.1), (0.01, 3.0, -0.1 * (k % 4), 0.3 - 0.1 * k)]),
    'turning': bytes([1]) + cycles(12, lambda k: [(0.01, 3.0, -0.2, 0.1 - 0.05 * k)], rate=0.5),
    'zone_six': bytes([0]) + cycles(10, lambda k: [(0.01, 3.0, -0.2, 0.1)], zones=bytes([2, 6])),
    'two_peers_and_stops': bytes([0]) + cycles(6, lambda k: [(0.01, 3.0, -0.2, 0.1)], target=0, ticket=0)
        + cycles(6, lambda k: [(0.01, 2.5, -0.3, -0.2)], target=1, ticket=1) + remove(0) + cycles(3, lambda k: [(0.01, 2.5, -0.3, -0.2)], target=1, ticket=2) + remove(1) + remove(2),
    'late_gap_and_time_out': bytes([0]) + cycles(4, lambda k: [(-0.04, 3.0, -0.2, 0.1)]) + motion(step=anything(3.5)) + query()
        + cycles(2, lambda k: [(0.01, 3.0, -0.2, 0.1)]) + motion(step=anything(1.5)) * 3,
    'not_finite': bytes([0]) + cycles(3, lambda k: [(0.01, 3.0, -0.2, 0.1)]) + motion(quaternion=[1, 0, 0, 0]) + bytes([0, 0]) + anything(float('nan')) + small(0) + small(0) + small(0) + bytes([0])
        + bytes([1, 0, 0, 1, 0]) + anything(float('inf')) + small(1) + small(0) + small(0) + bytes([1, 0]),
}
for name, data in seeds.items():
    with open(name, 'wb') as f:
        f.write(data)
