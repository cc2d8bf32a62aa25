// Small pieces shared by the correlators and the detectors: the cf32 sample and the
// single-precision complex kernels every frame runs through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "common/buffer.hpp"
#include "common/checked_size.hpp"
#include "common/cpu_features.hpp"
#include "kvaro/kv_common.h"

namespace kv::corr {

// One interleaved complex64 sample, layout-compatible with NumPy's complex64.
using cf32 = kv_cf32_t;
static_assert(sizeof(cf32) == 8);

// The AVX2 kernels below only widen the vectors: every product, sum and root is the same IEEE
// operation on the same operands as in the scalar formula (nothing is fused or reordered), so
// their results are bit for bit equal.
using kv::cpu_has_avx2;

namespace detail {

// Complex products of 4 samples at a time: with a = (xr*rr, xr*ri) and b = (xi*ri, xi*rr) per
// sample, addsub gives (xr*rr - xi*ri, xr*ri + xi*rr), the scalar formula term for term.
// Accumulate adds the products to acc (acc + p); otherwise acc = p + 0. Returns how many
// samples were done (a multiple of 4); the caller finishes the rest with the scalar loop.
// acc may be x itself: each block of x is read before the same block of acc is written.
#if defined(__x86_64__) || defined(__i386__)
template <bool Accumulate>
__attribute__((target("avx2"))) std::size_t complex_mul_avx2(cf32* acc, const cf32* x, const cf32* __restrict r,
                                                             std::size_t n) noexcept {
    std::size_t k = 0;
    const __m256 zero = _mm256_setzero_ps();
    for (; k + 4 <= n; k += 4) {
        const __m256 xv = _mm256_loadu_ps(&x[k].re);
        const __m256 rv = _mm256_loadu_ps(&r[k].re);
        const __m256 a = _mm256_mul_ps(_mm256_moveldup_ps(xv), rv);
        const __m256 b = _mm256_mul_ps(_mm256_movehdup_ps(xv), _mm256_permute_ps(rv, 0xB1));
        const __m256 p = _mm256_addsub_ps(a, b);
        if constexpr (Accumulate)
            _mm256_storeu_ps(&acc[k].re, _mm256_add_ps(_mm256_loadu_ps(&acc[k].re), p));
        else
            _mm256_storeu_ps(&acc[k].re, _mm256_add_ps(p, zero));
    }
    return k;
}
#endif

}  // namespace detail

// acc[k] += x[k] * r[k] in single precision, written out so no compiler contracts it.
inline void complex_mac(cf32* __restrict acc, const cf32* __restrict x, const cf32* __restrict r,
                        std::size_t n) noexcept {
    std::size_t k = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_has_avx2()) k = detail::complex_mul_avx2<true>(acc, x, r, n);
#endif
    for (; k < n; ++k) {
        const float xr = x[k].re, xi = x[k].im, rr = r[k].re, ri = r[k].im;
        acc[k].re += xr * rr - xi * ri;
        acc[k].im += xr * ri + xi * rr;
    }
}

// acc[k] = x[k] * r[k] + 0: bit for bit what complex_mac adds into an all-zero accumulator
// (adding +0 turns a -0 product into +0, exactly as 0 + product does).
inline void complex_mul_first(cf32* __restrict acc, const cf32* __restrict x, const cf32* __restrict r,
                              std::size_t n) noexcept {
    std::size_t k = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_has_avx2()) k = detail::complex_mul_avx2<false>(acc, x, r, n);
#endif
    for (; k < n; ++k) {
        const float xr = x[k].re, xi = x[k].im, rr = r[k].re, ri = r[k].im;
        acc[k].re = (xr * rr - xi * ri) + 0.0f;
        acc[k].im = (xr * ri + xi * rr) + 0.0f;
    }
}

// v[k] = v[k] * r[k] + 0 in place: complex_mul_first with the product over its own input.
inline void complex_mul_first_in_place(cf32* v, const cf32* __restrict r, std::size_t n) noexcept {
    std::size_t k = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_has_avx2()) k = detail::complex_mul_avx2<false>(v, v, r, n);
#endif
    for (; k < n; ++k) {
        const float xr = v[k].re, xi = v[k].im, rr = r[k].re, ri = r[k].im;
        v[k].re = (xr * rr - xi * ri) + 0.0f;
        v[k].im = (xr * ri + xi * rr) + 0.0f;
    }
}

inline void scale(cf32* v, std::size_t n, float s) noexcept {
    for (std::size_t k = 0; k < n; ++k) {
        v[k].re *= s;
        v[k].im *= s;
    }
}

inline void conjugate(cf32* v, std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) v[k].im = -v[k].im;
}

// Band-limited zero padding of a len-bin spectrum into len_out >= len bins: the DC and
// positive half stay at the bottom, the negative half moves to the top, and for even len the
// Nyquist bin is split in two halves so a real signal stays real after the inverse.
inline void zeropad_spectrum(const cf32* src, std::size_t len, cf32* dst, std::size_t len_out) noexcept {
    if (len_out == len) {
        std::memcpy(dst, src, len * sizeof(cf32));
        return;
    }
    std::memset(dst, 0, len_out * sizeof(cf32));
    const std::size_t h = len / 2;
    for (std::size_t j = 0; j <= h && j < len; ++j) dst[j] = src[j];
    for (std::size_t j = h + 1; j < len; ++j) dst[len_out - len + j] = src[j];
    if (len % 2 == 0 && len > 0) {
        const cf32 half{src[h].re * 0.5f, src[h].im * 0.5f};
        dst[h] = half;
        dst[len_out - h] = half;
    }
}

}  // namespace kv::corr
