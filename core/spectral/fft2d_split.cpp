// Row pass, then column pass, in place on the output grid. The plans are made unaligned and
// in place, so one plan serves every row (and one every gathered block) wherever it lies, and
// FFTW's new-array execute may run one plan from several threads at once.
#include "spectral/fft2d_split.hpp"

#include <fftw3.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/checked_size.hpp"
#include "common/thread_pool.hpp"
#include "spectral/pocketfft_internal.hpp"

namespace kv::fft {

namespace {

// Columns gathered together into contiguous scratch for the column pass: a few cache lines of
// each row per gather, and enough blocks for a team to share.
constexpr std::size_t kColumnBlock = 16;

int direction(int sign) noexcept { return sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD; }

constexpr unsigned kFlags = FFTW_ESTIMATE | FFTW_UNALIGNED;

// One precision's plans: a contiguous row of nx, and a block of columns of ny gathered row-major
// into scratch (kColumnBlock wide, and the narrower last block when nx is not a multiple).
template <class Plan>
struct Plans {
    Plan row = nullptr;
    Plan block = nullptr;
    Plan tail = nullptr;
};

template <class Dim>
Dim dim(std::size_t n, std::size_t stride) noexcept {
    return {static_cast<ptrdiff_t>(n), static_cast<ptrdiff_t>(stride), static_cast<ptrdiff_t>(stride)};
}

// `width` columns of `n` rows, row-major in place (width 1 is a contiguous row of n).
fftw_plan make(std::size_t n, std::size_t width, fftw_complex* x, int dir) noexcept {
    const auto d = dim<fftw_iodim64>(n, width), v = dim<fftw_iodim64>(width, 1);
    return fftw_plan_guru64_dft(1, &d, width > 1, &v, x, x, dir, kFlags);
}
fftwf_plan make(std::size_t n, std::size_t width, fftwf_complex* x, int dir) noexcept {
    const auto d = dim<fftwf_iodim64>(n, width), v = dim<fftwf_iodim64>(width, 1);
    return fftwf_plan_guru64_dft(1, &d, width > 1, &v, x, x, dir, kFlags);
}

// Plans are made over `grid` (room for a gathered block, never touched with FFTW_ESTIMATE).
template <class Plan, class C>
bool make_plans(Plans<Plan>& p, std::size_t ny, std::size_t nx, int sign, C* grid) noexcept {
    const int dir = direction(sign);
    const std::size_t tail = nx % kColumnBlock;
    p.row = make(nx, 1, grid, dir);
    if (nx >= kColumnBlock) p.block = make(ny, kColumnBlock, grid, dir);
    if (tail) p.tail = make(ny, tail, grid, dir);
    return p.row && (nx < kColumnBlock || p.block) && (!tail || p.tail);
}

void release(Plans<fftw_plan>& p) noexcept {
    for (fftw_plan q : {p.row, p.block, p.tail})
        if (q) fftw_destroy_plan(q);
    p = {};
}
void release(Plans<fftwf_plan>& p) noexcept {
    for (fftwf_plan q : {p.row, p.block, p.tail})
        if (q) fftwf_destroy_plan(q);
    p = {};
}

void run(fftw_plan p, fftw_complex* x) noexcept { fftw_execute_dft(p, x, x); }
void run(fftwf_plan p, fftwf_complex* x) noexcept { fftwf_execute_dft(p, x, x); }

}  // namespace

struct Split2d {
    std::size_t ny = 0, nx = 0;
    ThreadPool* pool = nullptr;
    unsigned parts = 1;             // team size the scratch is cut for
    Plans<fftw_plan> d;
    Plans<fftwf_plan> f;            // all null unless both sizes qualify
    fftw_complex* wide = nullptr;   // ny*nx doubles' grid for widened single precision
    fftw_complex* gather = nullptr; // per part: kColumnBlock columns of ny (room for doubles)
};

namespace {

// The column pass over `grid`: blocks of up to kColumnBlock columns shared out in order; each
// block is copied into the part's scratch (cache-resident), transformed there and put back.
template <class Plan, class C>
void column_pass(const Split2d* s, const Plans<Plan>& p, C* grid) noexcept {
    const std::size_t ny = s->ny, nx = s->nx;
    const std::size_t blocks = (nx + kColumnBlock - 1) / kColumnBlock;
    auto body = [&](unsigned part, unsigned parts) {
        C* buf = reinterpret_cast<C*>(s->gather) + part * kColumnBlock * ny;
        auto [b, e] = part_range(blocks, part, parts);
        for (std::size_t k = b; k < e; ++k) {
            const std::size_t c0 = k * kColumnBlock;
            const std::size_t w = nx - c0 < kColumnBlock ? nx - c0 : kColumnBlock;
            for (std::size_t r = 0; r < ny; ++r) std::memcpy(buf + r * w, grid + r * nx + c0, w * sizeof(C));
            run(w == kColumnBlock ? p.block : p.tail, buf);
            for (std::size_t r = 0; r < ny; ++r) std::memcpy(grid + r * nx + c0, buf + r * w, w * sizeof(C));
        }
    };
    const unsigned parts = blocks < s->parts ? static_cast<unsigned>(blocks) : s->parts;
    if (parts <= 1 || !s->pool)
        body(0, 1);
    else
        s->pool->run_parts(body, parts);
}

template <class Plan, class C>
void rows_in_place(const Split2d* s, const Plans<Plan>& p, const C* in, C* out) noexcept {
    const std::size_t nx = s->nx;
    parallel_for(s->pool, s->ny, [&](std::size_t b, std::size_t e) {
        if (in != out) std::memcpy(out + b * nx, in + b * nx, (e - b) * nx * sizeof(C));
        for (std::size_t r = b; r < e; ++r) run(p.row, out + r * nx);
    });
}

}  // namespace

Split2d* split2d_create(std::size_t ny, std::size_t nx, int sign, ThreadPool* pool) noexcept {
    auto total = checked_mul(ny, nx);
    const unsigned parts = pool ? pool->size() : 1;
    auto gather = checked_mul(kColumnBlock * parts, ny, sizeof(fftw_complex));
    if (!ny || !nx || !total || !checked_mul(*total, sizeof(fftw_complex)) || !gather) return nullptr;
    make_planner_thread_safe();
    auto* s = new (std::nothrow) Split2d();
    if (!s) return nullptr;
    s->ny = ny;
    s->nx = nx;
    s->pool = pool;
    s->parts = parts;
    s->gather = static_cast<fftw_complex*>(fftw_malloc(*gather));
    const bool eligible = simd_eligible(nx) && simd_eligible(ny);
    if (!eligible) s->wide = static_cast<fftw_complex*>(fftw_malloc(*total * sizeof(fftw_complex)));
    // FFTW_ESTIMATE reads no array; the plans only need one of the right extent.
    auto* grid = s->gather;
    bool ok = grid && (eligible || s->wide) && make_plans(s->d, ny, nx, sign, grid);
    if (ok && eligible) ok = make_plans(s->f, ny, nx, sign, reinterpret_cast<fftwf_complex*>(grid));
    if (!ok) {
        split2d_destroy(s);
        return nullptr;
    }
    return s;
}

void split2d_destroy(Split2d* s) noexcept {
    if (!s) return;
    release(s->d);
    release(s->f);
    fftw_free(s->wide);
    fftw_free(s->gather);
    delete s;
}

void split2d_execute_cf64(Split2d* s, const kv_cf64_t* in, kv_cf64_t* out) noexcept {
    auto* o = reinterpret_cast<fftw_complex*>(out);
    rows_in_place(s, s->d, reinterpret_cast<const fftw_complex*>(in), o);
    column_pass(s, s->d, o);
}

void split2d_execute_cf32(Split2d* s, const kv_cf32_t* in, kv_cf32_t* out) noexcept {
    if (s->f.row) {
        auto* o = reinterpret_cast<fftwf_complex*>(out);
        rows_in_place(s, s->f, reinterpret_cast<const fftwf_complex*>(in), o);
        column_pass(s, s->f, o);
        return;
    }
    const std::size_t nx = s->nx;
    double* w = reinterpret_cast<double*>(s->wide);
    parallel_for(s->pool, s->ny, [&](std::size_t b, std::size_t e) {
        const float* src = &in[b * nx].re;
        for (std::size_t i = 0; i < 2 * (e - b) * nx; ++i) w[2 * b * nx + i] = static_cast<double>(src[i]);
        for (std::size_t r = b; r < e; ++r) run(s->d.row, s->wide + r * nx);
    });
    column_pass(s, s->d, s->wide);
    parallel_for(s->pool, s->ny, [&](std::size_t b, std::size_t e) {
        float* dst = &out[b * nx].re;
        for (std::size_t i = 0; i < 2 * (e - b) * nx; ++i) dst[i] = static_cast<float>(w[2 * b * nx + i]);
    });
}

}  // namespace kv::fft
