// Plan-layer record and the internal entry points the FFT engines use. The record's insides sit
// on FFTW: double-precision plans carry all double work and the fallback of the single-precision
// path; single-precision plans serve qualifying lengths.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <cstdint>

#include "kvaro/pocketfft.h"

struct pocketfft_plan_t {
    std::int32_t sign;
    std::size_t n;   // 1-D length, 0 in a 2-D plan
    std::size_t ny;  // 2-D rows, 0 in a 1-D plan
    std::size_t nx;  // 2-D columns, 0 in a 1-D plan
    std::int32_t two_dimensional;
    std::int32_t transpose;  // 2-D: nx is a power of two (kept for introspection)

    // Double precision. 1-D: in-place and out-of-place plans of length n over `work`.
    // 2-D: in-place plan of the grid, plus in-place row (nx) and column (ny) plans over the
    // scratch rows, used for the row-column passes.
    fftw_plan d_inplace;
    fftw_plan d_outplace;
    fftw_plan d_row;
    fftw_plan d_col;
    fftw_complex* work;         // 1-D: 2n samples (second half only fixes the out-of-place shape)
    fftw_complex* row_scratch;  // 2-D: nx samples
    fftw_complex* col_scratch;  // 2-D: ny samples

    // Single precision, all present or all null. Out-of-place A -> B and in-place plans.
    fftwf_plan f_outplace;
    fftwf_plan f_inplace;
    fftwf_complex* stage_a;  // n or ny*nx samples
    fftwf_complex* stage_b;
};

namespace kv::fft {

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
