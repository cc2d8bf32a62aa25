// The FFT plan layer: the only unit that talks to FFTW. Every plan is built once with
// FFTW_ESTIMATE (so creating an engine stays cheap) and executed through FFTW's new-array
// interface, which needs buffers with the alignment the plan was made for: caller buffers are
// used directly when they have it and staged through the plan's own buffers otherwise.
#include <fftw3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/checked_size.hpp"
#include "spectral/pocketfft_internal.hpp"

namespace {

constexpr std::size_t kSimdMaxLength = std::size_t(1) << 26;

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
    if (p->f_outplace) fftwf_destroy_plan(p->f_outplace);
    if (p->f_inplace) fftwf_destroy_plan(p->f_inplace);
    fftwf_free(p->stage_a);
    fftwf_free(p->stage_b);
    p->f_outplace = p->f_inplace = nullptr;
    p->stage_a = p->stage_b = nullptr;
}

// Every plan attempts the single-precision path; failing to get it is never an error, the
// plan then runs single-precision input through its double-precision plans.
void try_simd_setup(pocketfft_plan_t* p) noexcept {
    std::size_t total = 0;
    Shape s{};
    if (!p->two_dimensional) {
        if (!kv::fft::simd_eligible(p->n)) return;
        total = p->n;
        s = shape_1d(p->n);
    } else {
        if (!kv::fft::simd_eligible(p->nx) || !kv::fft::simd_eligible(p->ny)) return;
        total = p->ny * p->nx;  // checked at creation
        s = shape_2d(p->ny, p->nx);
    }
    p->stage_a = alloc32<fftwf_complex>(total);
    p->stage_b = alloc32<fftwf_complex>(total);
    if (p->stage_a && p->stage_b) {
        p->f_outplace = plan32(s, p->stage_a, p->stage_b, p->sign);
        p->f_inplace = plan32(s, p->stage_a, p->stage_a, p->sign);
    }
    if (!p->f_outplace || !p->f_inplace) release_simd(p);
}

pocketfft_plan_t* new_record(int sign) noexcept {
    make_planner_thread_safe();
    auto* p = static_cast<pocketfft_plan_t*>(std::calloc(1, sizeof(pocketfft_plan_t)));
    if (p) p->sign = sign;
    return p;
}

// Values widened to double, transformed in place, narrowed back to the nearest float.
void run_widened(fftw_plan plan, fftw_complex* buf, const float* in, std::size_t n, float* out) noexcept {
    double* w = reinterpret_cast<double*>(buf);
    for (std::size_t i = 0; i < 2 * n; ++i) w[i] = static_cast<double>(in[i]);
    fftw_execute_dft(plan, buf, buf);
    for (std::size_t i = 0; i < 2 * n; ++i) out[i] = static_cast<float>(w[i]);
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

template <class Int>
void execute_iq(pocketfft_plan_t* p, const Int* iq, std::size_t count, kv_cf32_t* out) noexcept {
    const std::size_t n = p->n;
    if (p->f_outplace) {
        convert_iq(iq, count, n, reinterpret_cast<float*>(p->stage_a));
        if (aligned32(out)) {
            fftwf_execute_dft(p->f_outplace, p->stage_a, f(out));
        } else {
            fftwf_execute_dft(p->f_outplace, p->stage_a, p->stage_b);
            std::memcpy(out, p->stage_b, n * sizeof(kv_cf32_t));
        }
        return;
    }
    double* w = reinterpret_cast<double*>(p->work);
    convert_iq(iq, count, n, w);
    fftw_execute_dft(p->d_inplace, p->work, p->work);
    float* o = reinterpret_cast<float*>(out);
    for (std::size_t i = 0; i < 2 * n; ++i) o[i] = static_cast<float>(w[i]);
}

}  // namespace

namespace kv::fft {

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
    if (p->work) {
        const Shape s = shape_1d(n);
        p->d_inplace = plan64(s, p->work, p->work, sign);
        p->d_outplace = plan64(s, p->work, p->work + n, sign);
    }
    if (!p->d_inplace || !p->d_outplace) {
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
    p->transpose = (nx & (nx - 1)) == 0;
    p->row_scratch = alloc64<fftw_complex>(nx);
    p->col_scratch = alloc64<fftw_complex>(ny);
    if (p->row_scratch && p->col_scratch) {
        p->d_row = plan64(shape_1d(nx), p->row_scratch, p->row_scratch, sign);
        p->d_col = plan64(shape_1d(ny), p->col_scratch, p->col_scratch, sign);
        p->d_inplace = plan64(shape_2d(ny, nx), p->row_scratch, p->row_scratch, sign);
    }
    if (!p->d_row || !p->d_col || !p->d_inplace) {
        pocketfft_destroy_plan(p);
        return nullptr;
    }
    try_simd_setup(p);
    return p;
}

void pocketfft_destroy_plan(pocketfft_plan_t* p) {
    if (!p) return;
    for (fftw_plan q : {p->d_inplace, p->d_outplace, p->d_row, p->d_col})
        if (q) fftw_destroy_plan(q);
    fftw_free(p->work);
    fftw_free(p->row_scratch);
    fftw_free(p->col_scratch);
    release_simd(p);
    std::free(p);
}

int pocketfft_execute_1d(pocketfft_plan_t* p, const kv_cf64_t* in, kv_cf64_t* out) {
    const std::size_t n = p->n;
    if (in == out && aligned64(out)) {
        fftw_execute_dft(p->d_inplace, d(out), d(out));
    } else if (aligned64(in) && aligned64(out)) {
        fftw_execute_dft(p->d_outplace, d(in), d(out));
    } else {
        std::memcpy(p->work, in, n * sizeof(kv_cf64_t));
        fftw_execute_dft(p->d_inplace, p->work, p->work);
        std::memcpy(out, p->work, n * sizeof(kv_cf64_t));
    }
    return 0;
}

void pocketfft_execute_1d_cf32(pocketfft_plan_t* p, const kv_cf32_t* in, kv_cf32_t* out) {
    const std::size_t n = p->n;
    if (!p->f_outplace) {
        run_widened(p->d_inplace, p->work, &in->re, n, &out->re);
    } else if (aligned32(in) && aligned32(out)) {
        fftwf_execute_dft(in == out ? p->f_inplace : p->f_outplace, f(in), f(out));
    } else {
        std::memcpy(p->stage_a, in, n * sizeof(kv_cf32_t));
        fftwf_execute_dft(p->f_outplace, p->stage_a, p->stage_b);
        std::memcpy(out, p->stage_b, n * sizeof(kv_cf32_t));
    }
}

void pocketfft_execute_1d_ci16(pocketfft_plan_t* p, const std::int16_t* iq, kv_cf32_t* out) {
    execute_iq(p, iq, p->n, out);
}

void pocketfft_execute_1d_ci8(pocketfft_plan_t* p, const std::int8_t* iq, kv_cf32_t* out) {
    execute_iq(p, iq, p->n, out);
}

void pocketfft_execute_2d(pocketfft_plan_t* p, const kv_cf64_t* in, kv_cf64_t* out) {
    const std::size_t ny = p->ny, nx = p->nx;
    if (in != out) std::memcpy(out, in, ny * nx * sizeof(kv_cf64_t));
    if (aligned64(out)) {
        fftw_execute_dft(p->d_inplace, d(out), d(out));
        return;
    }
    // Misaligned grid: row and column passes through the aligned scratch rows.
    for (std::size_t i = 0; i < ny; ++i) {
        std::memcpy(p->row_scratch, out + i * nx, nx * sizeof(kv_cf64_t));
        fftw_execute_dft(p->d_row, p->row_scratch, p->row_scratch);
        std::memcpy(out + i * nx, p->row_scratch, nx * sizeof(kv_cf64_t));
    }
    auto* col = reinterpret_cast<kv_cf64_t*>(p->col_scratch);
    for (std::size_t j = 0; j < nx; ++j) {
        for (std::size_t i = 0; i < ny; ++i) col[i] = out[i * nx + j];
        fftw_execute_dft(p->d_col, p->col_scratch, p->col_scratch);
        for (std::size_t i = 0; i < ny; ++i) out[i * nx + j] = col[i];
    }
}

void pocketfft_execute_2d_cf32(pocketfft_plan_t* p, const kv_cf32_t* in, kv_cf32_t* out) {
    const std::size_t ny = p->ny, nx = p->nx, total = ny * nx;
    if (p->f_outplace) {
        if (aligned32(in) && aligned32(out)) {
            fftwf_execute_dft(in == out ? p->f_inplace : p->f_outplace, f(in), f(out));
        } else {
            std::memcpy(p->stage_a, in, total * sizeof(kv_cf32_t));
            fftwf_execute_dft(p->f_outplace, p->stage_a, p->stage_b);
            std::memcpy(out, p->stage_b, total * sizeof(kv_cf32_t));
        }
        return;
    }
    // Row pass then column pass in double precision, the intermediate held as float.
    if (in != out) std::memcpy(out, in, total * sizeof(kv_cf32_t));
    for (std::size_t i = 0; i < ny; ++i) {
        float* row = &out[i * nx].re;
        run_widened(p->d_row, p->row_scratch, row, nx, row);
    }
    auto* col = reinterpret_cast<kv_cf64_t*>(p->col_scratch);
    for (std::size_t j = 0; j < nx; ++j) {
        for (std::size_t i = 0; i < ny; ++i) col[i] = {out[i * nx + j].re, out[i * nx + j].im};
        fftw_execute_dft(p->d_col, p->col_scratch, p->col_scratch);
        for (std::size_t i = 0; i < ny; ++i)
            out[i * nx + j] = {static_cast<float>(col[i].re), static_cast<float>(col[i].im)};
    }
}

}  // extern "C"
