// The FFT plan layer: the only unit that talks to FFTW. Every plan is built once with
// FFTW_ESTIMATE (so creating an engine stays cheap) and executed through FFTW's new-array
// interface, which needs buffers with the alignment the plan was made for: caller buffers are
// used directly when they have it and staged through the plan's own buffers otherwise.
#include <fftw3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/checked_size.hpp"
#include "spectral/pocketfft_internal.hpp"

namespace {

constexpr std::size_t kSimdMaxLength = std::size_t(1) << 26;

int fftw_direction(int sign) noexcept { return sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD; }

// True when `p` has the alignment of FFTW's allocator, which every plan here was made for.
bool aligned64(const void* p) noexcept {
    return fftw_alignment_of(static_cast<double*>(const_cast<void*>(p))) == 0;
}
bool aligned32(const void* p) noexcept {
    return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0;
}

fftw_complex* d(kv_cf64_t* p) noexcept { return reinterpret_cast<fftw_complex*>(p); }
fftw_complex* d(const kv_cf64_t* p) noexcept {
    return reinterpret_cast<fftw_complex*>(const_cast<kv_cf64_t*>(p));
}
fftwf_complex* f(kv_cf32_t* p) noexcept { return reinterpret_cast<fftwf_complex*>(p); }
fftwf_complex* f(const kv_cf32_t* p) noexcept {
    return reinterpret_cast<fftwf_complex*>(const_cast<kv_cf32_t*>(p));
}

template <class T>
T* alloc64(std::size_t count) noexcept {
    auto bytes = kv::checked_bytes<T>(count);
    return bytes ? static_cast<T*>(fftw_malloc(*bytes)) : nullptr;
}
template <class T>
T* alloc32(std::size_t count) noexcept {
    auto bytes = kv::checked_bytes<T>(count);
    return bytes ? static_cast<T*>(fftwf_malloc(*bytes)) : nullptr;
}

// Rank-1 or rank-2 row-major shape for FFTW's 64-bit guru interface.
struct Shape {
    int rank;
    fftw_iodim64 dims[2];
};

Shape shape_1d(std::size_t n) noexcept {
    Shape s{};
    s.rank = 1;
    s.dims[0] = {static_cast<ptrdiff_t>(n), 1, 1};
    return s;
}

Shape shape_2d(std::size_t ny, std::size_t nx) noexcept {
    Shape s{};
    s.rank = 2;
    s.dims[0] = {static_cast<ptrdiff_t>(ny), static_cast<ptrdiff_t>(nx), static_cast<ptrdiff_t>(nx)};
    s.dims[1] = {static_cast<ptrdiff_t>(nx), 1, 1};
    return s;
}

// FFTW_ESTIMATE never touches the arrays while planning; they only fix alignment and
// in-placeness.
fftw_plan plan64(const Shape& s, fftw_complex* in, fftw_complex* out, int sign) noexcept {
    return fftw_plan_guru64_dft(s.rank, s.dims, 0, nullptr, in, out, fftw_direction(sign), FFTW_ESTIMATE);
}
fftwf_plan plan32(const Shape& s, fftwf_complex* in, fftwf_complex* out, int sign) noexcept {
    return fftwf_plan_guru64_dft(s.rank, reinterpret_cast<const fftwf_iodim64*>(s.dims), 0, nullptr, in,
                                 out, fftw_direction(sign), FFTW_ESTIMATE);
}

void release_simd(pocketfft_plan_t* p) noexcept {
    if (p->f_plan) fftwf_destroy_plan(p->f_plan);
    fftwf_free(p->stage_a);
    fftwf_free(p->stage_b);
    p->f_plan = nullptr;
    p->stage_a = p->stage_b = nullptr;
}

std::size_t total(const pocketfft_plan_t* p) noexcept { return p->two_dimensional ? p->ny * p->nx : p->n; }

Shape shape(const pocketfft_plan_t* p) noexcept {
    return p->two_dimensional ? shape_2d(p->ny, p->nx) : shape_1d(p->n);
}

// Every plan attempts the single-precision path; failing to get it is never an error, the
// plan then runs single-precision input through its double-precision plan.
void try_simd_setup(pocketfft_plan_t* p) noexcept {
    if (p->two_dimensional ? !kv::fft::simd_eligible(p->nx) || !kv::fft::simd_eligible(p->ny)
                           : !kv::fft::simd_eligible(p->n))
        return;
    p->stage_a = alloc32<fftwf_complex>(total(p));
    p->stage_b = alloc32<fftwf_complex>(total(p));
    if (p->stage_a && p->stage_b) p->f_plan = plan32(shape(p), p->stage_a, p->stage_b, p->sign);
    if (!p->f_plan) release_simd(p);
}

pocketfft_plan_t* new_record(int sign) noexcept {
    kv::fft::make_planner_thread_safe();
    auto* p = new (std::nothrow) pocketfft_plan_t();
    if (p) p->sign = sign;
    return p;
}

// Double-precision transform of an aligned `src` (the caller's input or `work`) into `out`.
// 1-D runs out of place, staging whatever is misaligned or in place through `work`;
// 2-D runs in place on `out` when aligned and on `work` otherwise.
void run_double(pocketfft_plan_t* p, const kv_cf64_t* in, kv_cf64_t* out) noexcept {
    const std::size_t n = total(p);
    const std::size_t bytes = n * sizeof(kv_cf64_t);
    if (p->two_dimensional) {
        fftw_complex* buf = aligned64(out) ? d(out) : p->work;
        if (static_cast<const void*>(in) != buf) std::memcpy(buf, in, bytes);
        fftw_execute_dft(p->d_plan, buf, buf);
        if (buf != d(out)) std::memcpy(out, buf, bytes);
        return;
    }
    fftw_complex* src = d(in);
    if (in == out || !aligned64(in)) {
        std::memcpy(p->work, in, bytes);
        src = p->work;
    }
    if (aligned64(out)) {
        fftw_execute_dft(p->d_plan, src, d(out));
    } else {
        fftw_execute_dft(p->d_plan, src, p->work + n);
        std::memcpy(out, p->work + n, bytes);
    }
}

// Where a staged double-precision transform leaves its result.
double* double_result(pocketfft_plan_t* p) noexcept {
    return reinterpret_cast<double*>(p->two_dimensional ? p->work : p->work + p->n);
}

// Runs the double plan on `work`, which the caller has filled.
void run_double_on_work(pocketfft_plan_t* p) noexcept {
    if (p->two_dimensional)
        fftw_execute_dft(p->d_plan, p->work, p->work);
    else
        fftw_execute_dft(p->d_plan, p->work, p->work + p->n);
}

// Single precision on the SIMD plan: the caller's buffers directly when aligned, stage A / B
// otherwise; in-place calls stage the input so the one out-of-place plan serves them too.
void run_single(pocketfft_plan_t* p, const kv_cf32_t* in, kv_cf32_t* out) noexcept {
    const std::size_t bytes = total(p) * sizeof(kv_cf32_t);
    fftwf_complex* src = f(in);
    if (in == out || !aligned32(in)) {
        std::memcpy(p->stage_a, in, bytes);
        src = p->stage_a;
    }
    if (aligned32(out)) {
        fftwf_execute_dft(p->f_plan, src, f(out));
    } else {
        fftwf_execute_dft(p->f_plan, src, p->stage_b);
        std::memcpy(out, p->stage_b, bytes);
    }
}

// Single-precision input without the SIMD plan: widened to double, transformed, narrowed back
// to the nearest float.
void run_widened(pocketfft_plan_t* p, const kv_cf32_t* in, kv_cf32_t* out) noexcept {
    const std::size_t values = 2 * total(p);
    const float* src = &in->re;
    double* w = reinterpret_cast<double*>(p->work);
    for (std::size_t i = 0; i < values; ++i) w[i] = static_cast<double>(src[i]);
    run_double_on_work(p);
    const double* r = double_result(p);
    float* dst = &out->re;
    for (std::size_t i = 0; i < values; ++i) dst[i] = static_cast<float>(r[i]);
}

// Full-scale conversion of `count` complex integer samples into `dst` (n samples, the rest
// zero). Both scale factors are powers of two, so every product is exact.
template <class Int, class Out>
void convert_iq(const Int* iq, std::size_t count, std::size_t n, Out* dst) noexcept {
    constexpr float scale = sizeof(Int) == 2 ? 3.0517578125e-05f : 0.0078125f;
    const std::size_t k = std::min(count, n);
    for (std::size_t i = 0; i < 2 * k; ++i) dst[i] = static_cast<Out>(static_cast<float>(iq[i]) * scale);
    std::fill(dst + 2 * k, dst + 2 * n, Out(0));
}

// The conversion writes straight into the buffer the transform reads.
template <class Int>
void execute_iq(pocketfft_plan_t* p, const Int* iq, std::size_t count, kv_cf32_t* out) noexcept {
    const std::size_t n = p->n;
    if (p->f_plan) {
        convert_iq(iq, count, n, reinterpret_cast<float*>(p->stage_a));
        if (aligned32(out)) {
            fftwf_execute_dft(p->f_plan, p->stage_a, f(out));
        } else {
            fftwf_execute_dft(p->f_plan, p->stage_a, p->stage_b);
            std::memcpy(out, p->stage_b, n * sizeof(kv_cf32_t));
        }
        return;
    }
    convert_iq(iq, count, n, reinterpret_cast<double*>(p->work));
    run_double_on_work(p);
    const double* r = double_result(p);
    float* o = &out->re;
    for (std::size_t i = 0; i < 2 * n; ++i) o[i] = static_cast<float>(r[i]);
}

}  // namespace

pocketfft_plan_t::~pocketfft_plan_t() {
    if (d_plan) fftw_destroy_plan(d_plan);
    fftw_free(work);
    release_simd(this);
}

namespace kv::fft {

// Native callers may create engines from several threads; FFTW's planner is not re-entrant
// until told so, once per precision.
void make_planner_thread_safe() noexcept {
    static const bool done = [] {
        fftw_make_planner_thread_safe();
        fftwf_make_planner_thread_safe();
        return true;
    }();
    (void)done;
}

bool simd_eligible(std::size_t length) noexcept {
    if (length < 16 || length % 16 != 0 || length > kSimdMaxLength) return false;
    for (std::size_t factor : {2u, 3u, 5u})
        while (length % factor == 0) length /= factor;
    return length == 1;
}

void execute_1d_ci16_count(pocketfft_plan_t* plan, const std::int16_t* iq, std::size_t count,
                           kv_cf32_t* out) noexcept {
    execute_iq(plan, iq, count, out);
}

void execute_1d_ci8_count(pocketfft_plan_t* plan, const std::int8_t* iq, std::size_t count,
                          kv_cf32_t* out) noexcept {
    execute_iq(plan, iq, count, out);
}

}  // namespace kv::fft

extern "C" {

pocketfft_plan_t* pocketfft_plan_1d(std::size_t n, int sign) {
    if (n == 0 || !kv::checked_mul(n, 2, sizeof(fftw_complex))) return nullptr;
    pocketfft_plan_t* p = new_record(sign);
    if (!p) return nullptr;
    p->n = n;
    p->work = alloc64<fftw_complex>(2 * n);
    if (p->work) p->d_plan = plan64(shape_1d(n), p->work, p->work + n, sign);
    if (!p->d_plan) {
        pocketfft_destroy_plan(p);
        return nullptr;
    }
    try_simd_setup(p);
    return p;
}

pocketfft_plan_t* pocketfft_plan_2d(std::size_t ny, std::size_t nx, int sign) {
    if (ny == 0 || nx == 0 || !kv::checked_mul(ny, nx, sizeof(fftw_complex))) return nullptr;
    pocketfft_plan_t* p = new_record(sign);
    if (!p) return nullptr;
    p->ny = ny;
    p->nx = nx;
    p->two_dimensional = 1;
    p->work = alloc64<fftw_complex>(ny * nx);
    if (p->work) p->d_plan = plan64(shape_2d(ny, nx), p->work, p->work, sign);
    if (!p->d_plan) {
        pocketfft_destroy_plan(p);
        return nullptr;
    }
    try_simd_setup(p);
    return p;
}

void pocketfft_destroy_plan(pocketfft_plan_t* p) { delete p; }

int pocketfft_execute_1d(pocketfft_plan_t* p, const kv_cf64_t* in, kv_cf64_t* out) {
    run_double(p, in, out);
    return 0;
}

void pocketfft_execute_1d_cf32(pocketfft_plan_t* p, const kv_cf32_t* in, kv_cf32_t* out) {
    if (p->f_plan)
        run_single(p, in, out);
    else
        run_widened(p, in, out);
}

void pocketfft_execute_1d_ci16(pocketfft_plan_t* p, const std::int16_t* iq, kv_cf32_t* out) {
    execute_iq(p, iq, p->n, out);
}

void pocketfft_execute_1d_ci8(pocketfft_plan_t* p, const std::int8_t* iq, kv_cf32_t* out) {
    execute_iq(p, iq, p->n, out);
}

void pocketfft_execute_2d(pocketfft_plan_t* p, const kv_cf64_t* in, kv_cf64_t* out) { run_double(p, in, out); }

void pocketfft_execute_2d_cf32(pocketfft_plan_t* p, const kv_cf32_t* in, kv_cf32_t* out) {
    if (p->f_plan)
        run_single(p, in, out);
    else
        run_widened(p, in, out);
}

}  // extern "C"
