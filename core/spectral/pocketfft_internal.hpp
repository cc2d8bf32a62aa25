// Plan-layer record and the internal entry points the FFT engines use. The record's insides sit
// on FFTW: double-precision plans carry all double work and the fallback of the single-precision
// path; single-precision plans serve qualifying lengths.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <cstdint>

#include "kvaro/pocketfft.h"

struct pocketfft_plan_t {
    std::int32_t sign = 0;
    std::size_t n = 0;   // 1-D length, 0 in a 2-D plan
    std::size_t ny = 0;  // 2-D rows, 0 in a 1-D plan
    std::size_t nx = 0;  // 2-D columns, 0 in a 1-D plan
    std::int32_t two_dimensional = 0;

    // Double precision: one out-of-place plan of the length or grid from the first half of
    // `work` into the second. Each path runs one plan whatever the caller's buffers are, so
    // results never depend on their alignment.
    fftw_plan d_plan = nullptr;
    fftw_complex* work = nullptr;  // 2n or 2*ny*nx samples

    // Single precision, all present or all null: one out-of-place plan from stage A into B.
    fftwf_plan f_plan = nullptr;
    fftwf_complex* stage_a = nullptr;  // n or ny*nx samples
    fftwf_complex* stage_b = nullptr;

    // POCKETFFT_MEASURED_* bits: which plans came from stored wisdom.
    std::int32_t measured = 0;

    pocketfft_plan_t() noexcept = default;
    pocketfft_plan_t(const pocketfft_plan_t&) = delete;
    pocketfft_plan_t& operator=(const pocketfft_plan_t&) = delete;
    ~pocketfft_plan_t();  // releases the plans and their arrays
};

namespace kv::fft {

// Called before any planning: lets engines be created from several threads at once.
void make_planner_thread_safe() noexcept;

// The single-precision eligibility rule: at least 16, a multiple of 16, only the prime factors
// 2, 3 and 5, and at most 2^26.
bool simd_eligible(std::size_t length) noexcept;

// Integer I/Q of `count` complex samples (2*count values); samples from count to n-1 read as
// zero, so a short input is never read past its end.
void execute_1d_ci16_count(pocketfft_plan_t* plan, const std::int16_t* iq, std::size_t count,
                           kv_cf32_t* out) noexcept;
void execute_1d_ci8_count(pocketfft_plan_t* plan, const std::int8_t* iq, std::size_t count,
                          kv_cf32_t* out) noexcept;

}  // namespace kv::fft
