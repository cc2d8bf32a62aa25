// Shared inside the ber library: constants and small helpers that several units use, kept
// in one place so the decision rule, the reference constellation and the Gray code cannot
// drift apart between alignment, scoring and EVM.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kvaro/ber_meter.h"
#include "kvaro/frame_meter.h"

namespace kv::ber {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kInvTwoPi = 0.15915494309189535;   // 1/(2 pi)
inline constexpr double kInvSqrt2 = 0.7071067811865475;    // 1/sqrt(2) as the Q function uses it
inline constexpr double kLn10Tenth = 2.302585092994046;    // ln 10, used as exp(x * 0.1 * ln 10)
inline constexpr double kQpskOffset = 0.7853981633974483;  // pi/4

inline constexpr std::uint64_t kDefaultMarker = 256;
inline constexpr int kDefaultLagSpan = 200;
inline constexpr int kMaxLagSpan = 1023;
inline constexpr std::uint64_t kDefaultTargetErrors = 200;
inline constexpr double kDefaultConf = 0.99;
inline constexpr double kDefaultPfa = 1e-6;

// log2(m) for the constellations the meters accept; 0 marks an order they refuse.
inline constexpr int kBitsPerSymbol[7] = {1, 0, 2, 0, 0, 0, 3};

inline int bits_per_symbol(int m) noexcept {
    return (m >= 2 && m <= 8) ? kBitsPerSymbol[m - 2] : 0;
}

// Reference constellation offset: QPSK sits at pi/4 + k pi/2, the others start at 0.
inline double constellation_offset(int m) noexcept { return m == 4 ? kQpskOffset : 0.0; }

// Nearest integer, halves away from zero. llround has no undefined cases (NaN and
// out-of-range values give an unspecified value, never a trap), unlike a cast.
inline std::int64_t round_half_away(double x) noexcept { return static_cast<std::int64_t>(std::llround(x)); }

// Sector index reduced into 0..m-1 by truncating remainders, as the decision rule needs.
inline std::int64_t wrap_index(std::int64_t k, std::int64_t m) noexcept { return ((k % m) + m) % m; }

// Binary-reflected Gray code.
constexpr unsigned gray(unsigned v) noexcept { return v ^ (v >> 1); }

// The smallest positive double t <= top with !below(t), for a predicate that holds up to some
// point and fails beyond it: bisection over the bit patterns of the doubles (ordered like their
// values), so that even a tiny t is found to the last bit, in at most 64 steps.
template <class Below>
double bisect_doubles(double top, Below below) noexcept {
    std::uint64_t lo = 0, hi = 0;
    std::memcpy(&hi, &top, sizeof hi);
    while (hi - lo > 1) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        double t = 0.0;
        std::memcpy(&t, &mid, sizeof t);
        if (below(t))
            lo = mid;
        else
            hi = mid;
    }
    double t = 0.0;
    std::memcpy(&t, &hi, sizeof t);
    return t;
}

// Regularized lower incomplete gamma P(a, x) = 1 - Q(a, x), for x up to about a, computed
// without the subtraction (its lower tail keeps its digits). Lives with Q in marcum_q.
double gammap(double a, double x) noexcept;

// T with P(n, T^2/2) = p: the lower-tail counterpart of det_threshold_noncoherent, for a p so
// small that passing 1 - p would round away its digits. Lives with that function.
double gamma_lower_threshold(int n, double p) noexcept;

// Adds src[k] to *dst[k] for every k, or changes nothing when any sum would pass 64 bits: the
// counts of two meters combine whole or not at all.
template <std::size_t N>
bool add_counters(std::uint64_t* const (&dst)[N], const std::uint64_t (&src)[N]) noexcept {
    std::uint64_t sum[N];
    for (std::size_t k = 0; k < N; ++k)
        if (__builtin_add_overflow(*dst[k], src[k], &sum[k])) return false;
    for (std::size_t k = 0; k < N; ++k) *dst[k] = sum[k];
    return true;
}

// Why an alignment record with its marker geometry (t0, n_marker, period as stored) is not
// one that aligning a meter stores, or null; `has_truth`: the meter holds a truth with it.
const char* alignment_refusal(const ber_align_t& a, std::uint64_t t0, std::uint64_t n_marker, std::uint64_t period,
                              bool has_truth) noexcept;

// Probability in the decibel domain: exp(x * 0.1 * ln 10) == 10^(x/10).
inline double db_to_linear(double db) noexcept { return std::exp(db * 0.1 * kLn10Tenth); }

}  // namespace kv::ber

// Why the meters refuse a snapshot (the rule and its field), or null; for the binding's message.
const char* state_refusal(ber_meter_t* meter, const void* buf) noexcept;
const char* state_refusal(frame_meter_t* fm, const void* buf) noexcept;
