// Row pass into the output grid, then column pass over it. The plans are made aligned (FFTW's
// SIMD codelets need that) over the engine's own buffers: a batch of rows out of place from
// stage A into stage B, a block of columns in place in the gather scratch. The row plan runs
// straight from the caller's input into its output when both have the plans' alignment and
// through A and B otherwise; the column pass gathers every block into its scratch anyway, so
// the output needs no alignment. FFTW's new-array execute runs one plan from several threads at
// once on distinct arrays.
#include "spectral/fft2d_split.hpp"

#include <fftw3.h>

#include <cstring>
#include <new>
#include <type_traits>

#include "common/checked_size.hpp"
#include "common/thread_pool.hpp"

namespace kv::fft {

namespace {

// Columns gathered together into contiguous scratch for the column pass: a cache line or two of
// each row per gather, and enough blocks for a team to share.
template <class C>
constexpr std::size_t kColumnBlock = sizeof(C) == sizeof(fftwf_complex) ? 8 : 16;
// Rows per batch of the row pass: about kRowBatchBytes of them, at most kMaxRowBatch, at least one.
constexpr std::size_t kRowBatchBytes = std::size_t(64) << 10;
constexpr std::size_t kMaxRowBatch = 16;

template <class C>
std::size_t row_batch(std::size_t ny, std::size_t nx) noexcept {
    std::size_t rows = kRowBatchBytes / (nx * sizeof(C));
    rows = rows < 1 ? 1 : rows > kMaxRowBatch ? kMaxRowBatch : rows;
    return rows < ny ? rows : ny;
}

template <class Dim>
Dim dim(std::size_t n, std::size_t stride) noexcept {
    return {static_cast<ptrdiff_t>(n), static_cast<ptrdiff_t>(stride), static_cast<ptrdiff_t>(stride)};
}

// One precision's plans: a batch of `rows` rows of nx, and a block of columns of ny gathered
// row-major into scratch (kColumnBlock<C> wide, and the narrower last block when nx is not a
// multiple).
template <class C>
struct Plans {
    using Plan = typename Fftw<C>::Plan;
    Plan row = nullptr;
    Plan block = nullptr;
    Plan tail = nullptr;
    std::size_t rows = 0;
    bool measured = false;  // every plan came from wisdom

    void release() noexcept {
        for (Plan q : {row, block, tail})
            if (q) Fftw<C>::destroy(q);
        *this = {};
    }
};

template <class C>
bool make_plans(Plans<C>& p, std::size_t ny, std::size_t nx, int sign, void* a, void* b, void* gather,
                Planning how, double seconds) noexcept {
    using Dim = typename Fftw<C>::Dim;
    C* const ca = static_cast<C*>(a);
    C* const cb = static_cast<C*>(b);
    C* const cg = static_cast<C*>(gather);
    const std::size_t tail = nx % kColumnBlock<C>;
    bool measured = false, all = true;
    p.rows = row_batch<C>(ny, nx);
    p.row = plan_dft(dim<Dim>(nx, 1), dim<Dim>(p.rows, nx), ca, cb, sign, how, seconds, measured);
    all = all && measured;
    if (nx >= kColumnBlock<C>) {
        p.block = plan_dft(dim<Dim>(ny, kColumnBlock<C>), dim<Dim>(kColumnBlock<C>, 1), cg, cg, sign, how, seconds, measured);
        all = all && measured;
    }
    if (tail) {
        p.tail = plan_dft(dim<Dim>(ny, tail), dim<Dim>(tail, 1), cg, cg, sign, how, seconds, measured);
        all = all && measured;
    }
    p.measured = all;
    return p.row && (nx < kColumnBlock<C> || p.block) && (!tail || p.tail);
}

}  // namespace

struct Split2d {
    std::size_t ny = 0, nx = 0;
    ThreadPool* pool = nullptr;
    Plans<fftw_complex> d;
    Plans<fftwf_complex> f;          // all null unless both sizes qualify
    std::size_t stage_bytes = 0;     // per row part: A then B, each one batch of either precision
    std::size_t gather_bytes = 0;    // per column part: a block of ny rows of either precision
    unsigned char* stage = nullptr;  // per row part, zeroed so a short batch pads with zeros
    unsigned char* gather = nullptr;
    fftw_complex* wide = nullptr;    // ny*nx doubles' grid for widened single precision
};

namespace {

// Row batches shared out in order; batch k is rows [k*rows, k*rows + rows) whatever the team.
// Src is C, or kv_cf32_t widened to double on the way into stage A.
template <class C, class Src>
void row_pass(const Split2d* s, const Plans<C>& p, const Src* in, C* out) noexcept {
    const std::size_t ny = s->ny, nx = s->nx, rows = p.rows;
    const std::size_t batches = (ny + rows - 1) / rows;
    parallel_parts(s->pool, batches, [&](std::size_t b, std::size_t e, unsigned scratch) {
        C* const a = reinterpret_cast<C*>(s->stage + 2 * scratch * s->stage_bytes);
        C* const bb = reinterpret_cast<C*>(s->stage + (2 * scratch + 1) * s->stage_bytes);
        for (std::size_t k = b; k < e; ++k) {
            const std::size_t r0 = k * rows;
            const std::size_t count = ny - r0 < rows ? ny - r0 : rows;
            const std::size_t values = count * nx;
            C* const dst = out + r0 * nx;
            C* src = a;
            if constexpr (std::is_same_v<Src, C>) {
                const C* from = in + r0 * nx;
                if (count == rows && static_cast<const void*>(in) != static_cast<void*>(out) && Fftw<C>::aligned(from) &&
                    Fftw<C>::aligned(dst))
                    src = const_cast<C*>(from);
                else
                    std::memcpy(a, from, values * sizeof(C));
            } else {
                const float* from = &in[r0 * nx].re;
                double* to = &a[0][0];
                for (std::size_t i = 0; i < 2 * values; ++i) to[i] = static_cast<double>(from[i]);
            }
            if (count == rows && Fftw<C>::aligned(dst)) {
                Fftw<C>::run(p.row, src, dst);
            } else {
                Fftw<C>::run(p.row, src, bb);
                std::memcpy(dst, bb, values * sizeof(C));
            }
        }
    });
}

// `w` columns from `c0` of each of `ny` rows of `grid` into `buf`, row-major; the full width is
// a copy of constant size.
template <class C>
void gather_block(const C* grid, std::size_t ny, std::size_t nx, std::size_t c0, std::size_t w, C* buf) noexcept {
    if (w == kColumnBlock<C>) {
        for (std::size_t r = 0; r < ny; ++r) std::memcpy(buf + r * kColumnBlock<C>, grid + r * nx + c0, sizeof(C) * kColumnBlock<C>);
    } else {
        for (std::size_t r = 0; r < ny; ++r) std::memcpy(buf + r * w, grid + r * nx + c0, w * sizeof(C));
    }
}

// The column pass over `grid` into `out` (the same grid, or floats narrowed from the doubles):
// blocks of up to kColumnBlock<C> columns shared out in order; each block is copied into its range's
// scratch (cache-resident), transformed there and put back.
template <class C, class Dst>
void column_pass(const Split2d* s, const Plans<C>& p, const C* grid, Dst* out) noexcept {
    const std::size_t ny = s->ny, nx = s->nx;
    const std::size_t blocks = (nx + kColumnBlock<C> - 1) / kColumnBlock<C>;
    parallel_parts(s->pool, blocks, [&](std::size_t b, std::size_t e, unsigned scratch) {
        C* const buf = reinterpret_cast<C*>(s->gather + scratch * s->gather_bytes);
        for (std::size_t k = b; k < e; ++k) {
            const std::size_t c0 = k * kColumnBlock<C>;
            const std::size_t w = nx - c0 < kColumnBlock<C> ? nx - c0 : kColumnBlock<C>;
            gather_block(grid, ny, nx, c0, w, buf);
            Fftw<C>::run(w == kColumnBlock<C> ? p.block : p.tail, buf, buf);
            for (std::size_t r = 0; r < ny; ++r) {
                if constexpr (std::is_same_v<Dst, C>) {
                    std::memcpy(out + r * nx + c0, buf + r * w, w * sizeof(C));
                } else {
                    const double* from = &buf[r * w][0];
                    float* to = &out[r * nx + c0].re;
                    for (std::size_t i = 0; i < 2 * w; ++i) to[i] = static_cast<float>(from[i]);
                }
            }
        }
    });
}

// Both passes, `in` to `out`; a single row needs no column pass (a DFT of length 1 is the value).
template <class C, class Src, class Dst>
void transform(const Split2d* s, const Plans<C>& p, const Src* in, C* grid, Dst* out) noexcept {
    row_pass(s, p, in, grid);
    if (s->ny > 1) {
        column_pass(s, p, grid, out);
    } else if constexpr (!std::is_same_v<Dst, C>) {
        for (std::size_t i = 0; i < 2 * s->nx; ++i) (&out[0].re)[i] = static_cast<float>((&grid[0][0])[i]);
    }
}

unsigned parts_for(const ThreadPool* pool, std::size_t count) noexcept {
    const unsigned threads = pool ? pool->size() : 1;
    return count < threads ? static_cast<unsigned>(count) : threads;
}

}  // namespace

Split2d* split2d_create(std::size_t ny, std::size_t nx, int sign, ThreadPool* pool, Planning how,
                        double seconds) noexcept {
    const auto total = checked_mul(ny, nx);
    if (!ny || !nx || !total || !checked_mul(*total, sizeof(fftw_complex))) return nullptr;
    const bool eligible = simd_eligible(nx) && simd_eligible(ny);
    // Stage A and B hold one batch of either precision, rounded to whole cache lines.
    const std::size_t rows_d = row_batch<fftw_complex>(ny, nx), rows_f = row_batch<fftwf_complex>(ny, nx);
    const auto batch_d = checked_mul(rows_d, nx, sizeof(fftw_complex));
    const auto batch_f = checked_mul(rows_f, nx, sizeof(fftwf_complex));
    const auto gather = checked_mul(kColumnBlock<fftw_complex>, ny, sizeof(fftw_complex));
    if (!batch_d || !batch_f || !gather) return nullptr;
    const std::size_t batch = *batch_d > *batch_f ? *batch_d : *batch_f;
    const auto stage_bytes = checked_add(batch, 63);
    const std::size_t row_parts = parts_for(pool, (ny + rows_d - 1) / rows_d);
    const std::size_t col_parts = parts_for(pool, (nx + kColumnBlock<fftwf_complex> - 1) / kColumnBlock<fftwf_complex>);
    if (!stage_bytes) return nullptr;
    const std::size_t per_stage = *stage_bytes & ~std::size_t(63);
    const auto stage_total = checked_mul(2 * row_parts, per_stage);
    const auto gather_total = checked_mul(col_parts, *gather);
    if (!stage_total || !gather_total) return nullptr;
    make_planner_thread_safe();
    auto* s = new (std::nothrow) Split2d();
    if (!s) return nullptr;
    s->ny = ny;
    s->nx = nx;
    s->pool = pool;
    s->stage_bytes = per_stage;
    s->gather_bytes = *gather;
    s->stage = static_cast<unsigned char*>(fftw_malloc(*stage_total));
    s->gather = static_cast<unsigned char*>(fftw_malloc(*gather_total));
    if (!eligible) s->wide = static_cast<fftw_complex*>(fftw_malloc(*total * sizeof(fftw_complex)));
    bool ok = s->stage && s->gather && (eligible || s->wide);
    if (ok) std::memset(s->stage, 0, *stage_total);
    // Estimating and planning from wisdom read no array; measuring writes only these.
    ok = ok && make_plans(s->d, ny, nx, sign, s->stage, s->stage + per_stage, s->gather, how, seconds);
    if (ok && eligible) ok = make_plans(s->f, ny, nx, sign, s->stage, s->stage + per_stage, s->gather, how, seconds);
    if (ok && how != Planning::stored) std::memset(s->stage, 0, *stage_total);
    if (!ok) {
        split2d_destroy(s);
        return nullptr;
    }
    return s;
}

void split2d_destroy(Split2d* s) noexcept {
    if (!s) return;
    s->d.release();
    s->f.release();
    fftw_free(s->wide);
    fftw_free(s->gather);
    fftw_free(s->stage);
    delete s;
}

std::int32_t split2d_measured(const Split2d* s) noexcept {
    std::int32_t bits = s->d.measured ? POCKETFFT_MEASURED_DOUBLE : 0;
    if (s->f.row) bits |= POCKETFFT_HAS_SINGLE | (s->f.measured ? POCKETFFT_MEASURED_SINGLE : 0);
    return bits;
}

void split2d_execute_cf64(Split2d* s, const kv_cf64_t* in, kv_cf64_t* out) noexcept {
    auto* o = reinterpret_cast<fftw_complex*>(out);
    transform(s, s->d, reinterpret_cast<const fftw_complex*>(in), o, o);
}

void split2d_execute_cf32(Split2d* s, const kv_cf32_t* in, kv_cf32_t* out) noexcept {
    if (s->f.row) {
        auto* o = reinterpret_cast<fftwf_complex*>(out);
        transform(s, s->f, reinterpret_cast<const fftwf_complex*>(in), o, o);
    } else {
        transform(s, s->d, in, s->wide, out);
    }
}

}  // namespace kv::fft
