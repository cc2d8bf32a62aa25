// Plan-layer record and the internal entry points the FFT engines use. The record's insides sit
// on FFTW: double-precision plans carry all double work and the fallback of the single-precision
// path; single-precision plans serve qualifying lengths.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <cstdint>

#include "common/buffer.hpp"
#include "kvaro/pocketfft.h"

namespace kv::fft {
struct Split2d;
}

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

    // Single precision, all present or all null: one out-of-place plan from stage A into B, at
    // every 2-3-5 length of a 1-D record.
    fftwf_plan f_plan = nullptr;
    fftwf_complex* stage_a = nullptr;  // n or ny*nx samples
    fftwf_complex* stage_b = nullptr;

    // 2-D: the row and column passes over the grid (no plan above is made then).
    kv::fft::Split2d* split = nullptr;

    // POCKETFFT_MEASURED_* bits: which plans came from stored wisdom.
    std::int32_t measured = 0;

    pocketfft_plan_t() noexcept = default;
    pocketfft_plan_t(const pocketfft_plan_t&) = delete;
    pocketfft_plan_t& operator=(const pocketfft_plan_t&) = delete;
    ~pocketfft_plan_t();  // releases the plans and their arrays
};

namespace kv::fft {

// The two precisions' FFTW types and calls, for code written once over both.
template <class C>
struct Fftw;
template <>
struct Fftw<fftw_complex> {
    using Plan = fftw_plan;
    using Dim = fftw_iodim64;
    using Real = double;
    static void run(Plan p, fftw_complex* in, fftw_complex* out) noexcept { fftw_execute_dft(p, in, out); }
    static void destroy(Plan p) noexcept { fftw_destroy_plan(p); }
    // The alignment every plan here was made for (FFTW's own test).
    static bool aligned(const void* p) noexcept {
        return fftw_alignment_of(static_cast<double*>(const_cast<void*>(p))) == 0;
    }
};
template <>
struct Fftw<fftwf_complex> {
    using Plan = fftwf_plan;
    using Dim = fftwf_iodim64;
    using Real = float;
    static void run(Plan p, fftwf_complex* in, fftwf_complex* out) noexcept { fftwf_execute_dft(p, in, out); }
    static void destroy(Plan p) noexcept { fftwf_destroy_plan(p); }
    static bool aligned(const void* p) noexcept {
        return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0;
    }
};

// How a plan is made: from stored wisdom or by estimate, or measured (only tuning does).
// patient: FFTW_PATIENT, a wider search than FFTW_MEASURE.
enum class Planning { stored, measure, patient };

// A batch of 1-D transforms (`dim`: length and stride; `batch`: count and distance, count 1 for
// one transform), planned from kvaro's wisdom or by estimate (measured when asked). `measured`
// tells whether wisdom gave the plan. The arrays fix alignment and in-placeness; only measuring
// writes them. Null when FFTW makes no plan.
fftw_plan plan_dft(const fftw_iodim64& dim, const fftw_iodim64& batch, fftw_complex* in, fftw_complex* out, int sign,
                   Planning how, double seconds, bool& measured) noexcept;
fftwf_plan plan_dft(const fftwf_iodim64& dim, const fftwf_iodim64& batch, fftwf_complex* in, fftwf_complex* out,
                    int sign, Planning how, double seconds, bool& measured) noexcept;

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

// Staging for one caller of a 1-D plan's cf32 path: A and B for the single-precision plan, work
// (2n doubles) for the widened one. A plan's own buffers serve its plain execute calls; parts of
// one call running at once each take their own.
struct Stage {
    fftwf_complex* a;
    fftwf_complex* b;
    fftw_complex* work;
};

// Staging for `parts` concurrent callers of one plan, made once.
class Stages {
public:
    bool allocate(const pocketfft_plan_t* plan, unsigned parts) noexcept;
    Stage part(unsigned k) noexcept;

private:
    Buffer<kv_cf32_t> a, b;
    Buffer<kv_cf64_t> work;
    std::size_t size = 0;  // samples per part
};

// pocketfft_execute_1d_cf32 on `stage` instead of the plan's own buffers: the same plan and the
// same bits, and safe to run from several threads at once with distinct stages and outputs.
void execute_1d_cf32_staged(pocketfft_plan_t* plan, const Stage& stage, const kv_cf32_t* in, kv_cf32_t* out) noexcept;
// pocketfft_execute_1d on `work` (2n aligned samples) instead of the plan's own.
void execute_1d_cf64_staged(pocketfft_plan_t* plan, fftw_complex* work, const kv_cf64_t* in, kv_cf64_t* out) noexcept;

}  // namespace kv::fft
