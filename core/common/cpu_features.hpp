// The one run-time processor probe every dispatching kernel asks. Each answer is computed
// once (thread-safe static initialisation) and is false off x86, so callers need no #ifdefs
// around the question, only around the vector code itself. The vector variants chosen by
// these answers must give the same bits as the scalar code; the probe only picks the speed.
#pragma once

namespace kv {

namespace detail {
struct CpuFeatures {
    bool avx2 = false;
    bool fma = false;
    bool avx512 = false;  // F, VL, BW and DQ together, as the AVX-512 kernels are built for
};

inline const CpuFeatures& cpu_features() noexcept {
    static const CpuFeatures f = [] {
        CpuFeatures r;
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
        __builtin_cpu_init();
        r.avx2 = __builtin_cpu_supports("avx2") != 0;
        r.fma = __builtin_cpu_supports("fma") != 0;
        r.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
#endif
        return r;
    }();
    return f;
}
}  // namespace detail

// AVX2 integer and float vectors (target("avx2") kernels).
inline bool cpu_has_avx2() noexcept { return detail::cpu_features().avx2; }

// AVX2 with hardware fused multiply-add: the x86-64-v3 level the arch=x86-64-v3 kernels need.
inline bool cpu_has_avx2_fma() noexcept {
    const auto& f = detail::cpu_features();
    return f.avx2 && f.fma;
}

// AVX-512 F/VL/BW/DQ (the kernels of simd_variants.hpp).
inline bool cpu_has_avx512() noexcept { return detail::cpu_features().avx512; }

}  // namespace kv
