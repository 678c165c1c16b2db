"""Writes float_text.tsv: doubles (as their 64 bits in hex) with the text the
interpreter gives them: repr(), format(x, '.6g') and, for positive finite
values, the BED shade max(0, min(1000, round(100 * log10(x)))).

    python tests/cpp/data/make_float_text.py > tests/cpp/data/float_text.tsv
"""

import math
import random
import struct
import sys

rng = random.Random(20261218)
values = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
          float("inf"), float("-inf"), float("nan"), 1.0, -1.0, 0.1, 0.5, 1e-4, 1e-5,
          9.999999999999999e-05, 0.00010000000000000002, 1e15, 1e16, 9999999999999998.0,
          1.0000000000000002e16, 1.5e16, 123456789012345680.0, 2.0 ** 53, 2.0 ** 53 + 2,
          123456.5, 1234565.0, 999999.5, 9999995.0, 0.0000999995, 100.0, 1e22, 1e23,
          1e-7, 1.5e-7, 50.0, 941334.2, 3.14159e-300]
for exponent in range(-307, 308):  # every decimal exponent, and subnormals
    values.append(float(f"{rng.uniform(1, 10)!r}e{exponent}"))
    values.append(struct.unpack("<d", struct.pack("<Q", rng.getrandbits(52)))[0])
for _ in range(400):  # any bit pattern
    values.append(struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0])
for _ in range(400):  # the range of scores, and shades near a half
    values.append(10.0 ** rng.uniform(-6, 12))
    values.append(10.0 ** ((rng.randrange(0, 1100) + 0.5) / 100.0))

out = sys.stdout
out.write("# bits\trepr\t.6g\tshade\n")
for x in values:
    bits = struct.unpack("<Q", struct.pack("<d", x))[0]
    shade = ""
    if x > 0 and math.isfinite(x):
        shade = str(max(0, min(1000, round(100.0 * math.log10(x)))))
    out.write(f"{bits:016x}\t{x!r}\t{x:.6g}\t{shade}\n")
