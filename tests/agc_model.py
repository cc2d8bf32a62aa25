"""Reference model of the AGC loop, written from the algorithm rather than from the native code.

Float32 steps are numpy float32 operations (IEEE single, correctly rounded); float64 steps are
Python floats; each fused multiply-add is computed exactly with rationals and rounded once.
"""

from __future__ import annotations

import math
import struct
from fractions import Fraction

import numpy as np

DB_TO_LIN_BOUND = 6159.073711285056
POW_LIMIT = 2.0**257


def fma(a: float, b: float, c: float) -> float:
    """a * b + c with a single rounding (finite arguments)."""
    if not (math.isfinite(a) and math.isfinite(b) and math.isfinite(c)):
        return a * b + c
    exact = Fraction(a) * Fraction(b) + Fraction(c)
    if exact == 0:
        product_negative = (math.copysign(1.0, a) * math.copysign(1.0, b)) < 0
        both_negative = product_negative and math.copysign(1.0, c) < 0
        return -0.0 if both_negative and (a == 0 or b == 0) and c == 0 else 0.0
    try:
        return float(exact)
    except OverflowError:
        return math.inf if exact > 0 else -math.inf


if hasattr(math, "fma"):  # Python 3.13+: the library's correctly rounded fma
    fma = math.fma  # noqa: F811


def db_to_lin(x: float) -> float:
    if not x >= -DB_TO_LIN_BOUND:
        return 0.0
    if x > DB_TO_LIN_BOUND:
        return 2.0**1023
    y = x * 0.16609640474436813
    k = math.floor(y)
    f = (y - k) * 0.6931471805599453
    q = fma(f, 0.041666666666666664, 0.16666666666666666)
    q = fma(q, f, 0.5)
    q = fma(q, f, 1.0)
    q = fma(q, f, 1.0)
    # 2^k from its exponent field; a field of 0 is the value 0.
    scale = 0.0 if k == -1023 else math.ldexp(1.0, k)
    return q * scale


def pow_to_db(p: float) -> float:
    if p < 0:
        return -300.00004019312837
    if not p <= POW_LIMIT:
        return 773.6470888564317
    v = p + 1e-30
    bits = struct.unpack("<Q", struct.pack("<d", v))[0]
    e = float(((bits >> 52) & 0x7FF) - 1023)
    m = struct.unpack("<d", struct.pack("<Q", (bits & ((1 << 52) - 1)) | (1023 << 52)))[0]
    t = (m - 1.0) / (m + 1.0)
    return (e + (1.0 + t * t * (1.0 / 3.0)) * (t * 2.885390081777927)) * 3.010299956639812


def to_f32(x: float) -> np.float32:
    with np.errstate(over="ignore"):
        return np.float32(x)


def clamp(y, cl):
    """NaN-ignoring clamp to [-cl, cl] (elementwise for arrays)."""
    lo = np.where(y > -cl, y, -cl)
    return np.where(lo < cl, lo, cl).astype(np.float32)


class AgcModel:
    def __init__(self, ref_db: float = 0.0, loop_bw: float = 0.0025, alpha: float = 0.05) -> None:
        self.ref_db, self.loop_bw, self.alpha = ref_db, loop_bw, alpha
        self.decim = 8
        self.clip_db = 120.0
        self.gain_update_period = 1
        self.events: list = []  # (probe, float32 value) in publication order, decimation 1
        self.reset()

    def reset(self) -> None:
        self.gain_db = 0.0
        self.phase = 0
        self.g_last = 1.0
        self.clip_lin = to_f32(db_to_lin(self.clip_db))
        self.p_avg = math.exp(self.ref_db * 0.2302585092994046)

    def _publish(self, level: float) -> None:
        self.events.append((0, to_f32(self.gain_db)))
        self.events.append((1, to_f32(level)))

    def step(self, x: complex) -> complex:
        with np.errstate(all="ignore"):
            xr, xi = to_f32(x.real), to_f32(x.imag)
            period = self.gain_update_period or 1
            if self.phase == 0:
                self.g_last = db_to_lin(self.gain_db)
            g = to_f32(self.g_last)
            yr, yi = xr * g, xi * g
            w = float(yr) * float(yr) + float(yi) * float(yi)
            if not (0.0 <= w <= POW_LIMIT):
                w = POW_LIMIT
            if self.alpha >= 1.0:
                self.p_avg = w
            else:
                self.p_avg = self.p_avg + self.alpha * (w - self.p_avg)
            self.phase += 1
            if self.phase >= period:
                level = pow_to_db(self.p_avg)
                self.gain_db = fma(4.0 * self.loop_bw, float(period) * (self.ref_db - level), self.gain_db)
                self.clip_lin = to_f32(db_to_lin(self.clip_db))
                self.phase = 0
                self._publish(level)
            cl = self.clip_lin
            return complex(float(clamp(yr, cl)), float(clamp(yi, cl)))

    def _coefficients(self, length: int):
        loop4 = 4.0 * self.loop_bw
        if length == 1:
            return self.alpha, loop4
        if self.alpha <= 0.0:
            det = 0.0
        elif self.alpha >= 1.0:
            det = 1.0
        else:
            det = -math.expm1(length * math.log1p(-self.alpha))
        if loop4 <= 0.0:
            loop = 0.0
        elif self.loop_bw >= 0.25:
            loop = 1.0
        else:
            loop = -math.expm1(length * math.log1p(-loop4))
        return det, loop

    def steps(self, x: np.ndarray) -> np.ndarray:
        x = np.asarray(x, np.complex64).reshape(-1)
        out = np.empty_like(x)
        n = x.size
        decim = self.decim or 1
        cl = to_f32(db_to_lin(self.clip_db))
        w = self.g_last
        if n == 0:
            return out
        with np.errstate(all="ignore"):
            for start in range(0, n, decim):
                length = min(decim, n - start)
                det, loop = self._coefficients(length)
                inv = 1.0 / length
                target = db_to_lin(self.gain_db)
                slope = (target - w) * inv
                g = np.array([to_f32(fma(slope, float(i + 1), w)) for i in range(length)], np.float32)
                chunk = x[start : start + length]
                yr = chunk.real.astype(np.float32) * g
                yi = chunk.imag.astype(np.float32) * g
                total = np.add.accumulate(yr * yr + yi * yi, dtype=np.float32)[-1]
                power = float(total) * inv
                if not (0.0 <= power <= POW_LIMIT):
                    power = 0.0 if power < 0 else POW_LIMIT
                if det >= 1.0:
                    self.p_avg = power
                else:
                    self.p_avg = self.p_avg + det * (power - self.p_avg)
                level = pow_to_db(self.p_avg)
                self.gain_db = fma(loop, self.ref_db - level, self.gain_db)
                self._publish(level)
                out.real[start : start + length] = clamp(yr, cl)
                out.imag[start : start + length] = clamp(yi, cl)
                w = target
        self.g_last = w
        return out

    def applied_gain_db(self) -> float:
        g = self.g_last
        if 2.2250738585072014e-308 <= g <= 1.7976931348623157e308:
            return 20.0 * math.log10(g)
        if g > 1.7976931348623157e308:
            return 6165.094311198335
        return -6153.053111371775

    def state(self) -> bytes:
        header = struct.pack("<4sHBBII", b"AGC ", 3, 1, 0, 120, 0)
        payload = struct.pack(
            "<dddQdQdddQfI16x",
            self.ref_db,
            self.loop_bw,
            self.alpha,
            self.decim % 2**64,
            self.clip_db,
            self.gain_update_period % 2**64,
            self.gain_db,
            self.p_avg,
            self.g_last,
            self.phase,
            float(self.clip_lin),
            0,
        )
        return header + payload
