// Element-wise loops compiled once per instruction set and chosen at run time. A loop body is
// written once as an always-inline function `<name>_body`; KV_SIMD_VARIANTS makes a baseline,
// an AVX2 and an AVX-512 build of it and a dispatcher `<name>` that runs the widest one this
// processor has. Only loops whose every operation is exactly rounded and independent of the
// vector width belong here (no reordered sums, no contraction: -ffp-contract=off holds in every
// build), so each build gives the same bits.
#pragma once

#include "common/cpu_features.hpp"

namespace kv::simd {

enum class Level { baseline, avx2, avx512 };

inline Level best_level() noexcept {
    if (cpu_has_avx512()) return Level::avx512;
    return cpu_has_avx2() ? Level::avx2 : Level::baseline;
}

}  // namespace kv::simd

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define KV_TARGET_AVX2 __attribute__((target("avx2")))
#define KV_TARGET_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,prefer-vector-width=512")))
#define KV_SIMD_VARIANTS(ret, name, params, args)                                  \
    ret name##_baseline params noexcept { return name##_body args; }              \
    KV_TARGET_AVX2 ret name##_avx2 params noexcept { return name##_body args; }   \
    KV_TARGET_AVX512 ret name##_avx512 params noexcept { return name##_body args; } \
    ret name params noexcept {                                                     \
        switch (kv::simd::best_level()) {                                          \
            case kv::simd::Level::avx512: return name##_avx512 args;               \
            case kv::simd::Level::avx2: return name##_avx2 args;                   \
            default: return name##_baseline args;                                  \
        }                                                                          \
    }
#else
#define KV_SIMD_VARIANTS(ret, name, params, args) \
    ret name params noexcept { return name##_body args; }
#endif
