// FFT engines, 1-D and 2-D: two identical plans (double precision for cf64, single precision
// for cf32 and integer input) built at creation; execution only moves data and runs them.
#include <new>

#include "common/checked_size.hpp"
#include "spectral/fft_internal.hpp"

namespace {

// Adapter that lets one execute template serve both engine kinds: total gives the samples of a
// whole transform, and the run overloads pick the plan from the sample type.
template <class S>
struct Grid;

template <>
struct Grid<fft_state_t> {
    static std::size_t total(const fft_state_t* s) noexcept { return s->n; }
    static void run(fft_state_t* s, const kv_cf64_t* i, kv_cf64_t* o) noexcept {
        pocketfft_execute_1d(s->plan64.get(), i, o);
    }
    static void run(fft_state_t* s, const kv_cf32_t* i, kv_cf32_t* o) noexcept {
        pocketfft_execute_1d_cf32(s->plan32.get(), i, o);
    }
};

template <>
struct Grid<fft2d_state_t> {
    // The product cannot wrap here, because fft2d_create refuses grids for which ny * nx * 32
    // overflows.
    static std::size_t total(const fft2d_state_t* s) noexcept { return s->ny * s->nx; }
    static void run(fft2d_state_t* s, const kv_cf64_t* i, kv_cf64_t* o) noexcept {
        kv::fft::split2d_execute_cf64(s->split.get(), i, o);
    }
    // Unlike the 1-D engine, which has a plan object per sample type, the grid engine has a single
    // split object that serves both precisions.
    static void run(fft2d_state_t* s, const kv_cf32_t* i, kv_cf32_t* o) noexcept {
        kv::fft::split2d_execute_cf32(s->split.get(), i, o);
    }
};

// The shared execute path. The transform runs into `out` when it can hold the whole result
// and into the engine's scratch otherwise, of which the leading `capacity` samples are then
// copied out. A full input is transformed straight from `in` (for the in-place operations
// too: copying it first and transforming in place gives the same result with one copy more);
// a short input is copied into the target and zero-filled, so nothing past `in_count` is read.
template <class S, class Sample>
std::size_t execute(S* s, const Sample* in, std::size_t in_count, Sample* out, std::size_t capacity) noexcept {
    // The scratch is shared by both sample types through the cast below, so no sample may be
    // larger than a cf64 one.
    static_assert(sizeof(Sample) <= sizeof(kv_cf64_t));
    const std::size_t total = Grid<S>::total(s);
    Sample* target = out;
    if (capacity < total) {
        // The scratch is allocated by the first call whose output is too small and is then kept
        // for later ones. The return value has no way to report a failed allocation, so that ends
        // the process.
        if (!s->scratch && !s->scratch.allocate(total, true)) std::abort();
        target = reinterpret_cast<Sample*>(s->scratch.data());
    }
    if (in_count >= total) {
        Grid<S>::run(s, in, target);
    } else {
        const std::size_t k = std::min(in_count, total);
        // An in-place call with enough capacity already has its samples where they belong.
        // Otherwise memmove is used because `in` and `out` may overlap.
        if (target != in) std::memmove(target, in, k * sizeof(Sample));
        // The target may still hold an earlier result or the caller's old data, which would
        // otherwise enter the transform. With in_count 0 the whole input becomes zeros.
        std::fill(target + k, target + total, Sample{});
        Grid<S>::run(s, target, target);
    }
    if (target == out) return total;
    // Only the scratch path gets here, so source and destination are distinct buffers.
    std::memcpy(out, target, capacity * sizeof(Sample));
    return capacity;
}

// An engine of the two plans `plan()` makes, or null.
template <class S, class Shape, class Plan>
S* create(int sign, Shape shape, Plan plan) noexcept {
    auto* s = new (std::nothrow) S();
    if (!s) return nullptr;
    shape(*s);
    s->sign = sign;
    s->plan64.reset(plan());
    s->plan32.reset(plan());
    // Both plans are required. If just one was made, deleting the engine releases it through its
    // owning member.
    if (!s->plan64 || !s->plan32) {
        delete s;
        return nullptr;
    }
    return s;
}

}  // namespace

extern "C" {

fft_state_t* fft_create(std::size_t n, int sign, int nthreads) {
    // Every buffer of the engine is sized n * 16 bytes at most twice over.
    if (n == 0 || !kv::checked_mul(n, 32)) return nullptr;
    fft_state_t* s = create<fft_state_t>(
        sign, [n](fft_state_t& e) noexcept { e.n = n; }, [=]() noexcept { return pocketfft_plan_1d(n, sign); });
    if (!s) return nullptr;
    s->nthreads = nthreads;
    // The thread count is capped by the batch scratch budget. For n = 2^20 a participant needs two
    // areas of 16 MiB, so 64 MiB allows 2 threads; from n = 2^21 on the result is 1 and no pool is
    // made.
    const unsigned threads = kv::fft::batch_max_threads(n, kv::resolve_threads(nthreads));
    if (threads > 1) s->pool.reset(kv::ThreadPool::create(threads));
    // The batch borrows both plans and the pool, so they must exist before it and stay in place as
    // long as it is used.
    s->batch.reset(kv::fft::batch_create(s->plan64.get(), s->plan32.get(), n, sign, s->pool.get()));
    // A pool that was wanted but not created fails the whole engine, even though the batch itself
    // accepts a null pool.
    if (!s->batch || (threads > 1 && !s->pool)) {
        delete s;
        return nullptr;
    }
    return s;
}

fft2d_state_t* fft2d_create(std::size_t ny, std::size_t nx, int sign, int nthreads) {
    if (ny == 0 || nx == 0 || !kv::checked_mul(ny, nx, 32)) return nullptr;
    auto* s = new (std::nothrow) fft2d_state_t();
    if (!s) return nullptr;
    s->ny = ny;
    s->nx = nx;
    s->sign = sign;
    s->nthreads = nthreads;
    // More threads than rows or columns would only wait on each other.
    const std::size_t most = ny > nx ? ny : nx;
    const unsigned threads = kv::resolve_threads(nthreads);
    // A 4 x 6 grid with 16 threads requested gets a pool of 6. The cast loses nothing, since
    // `most` is no larger than `threads` when it is chosen.
    if (threads > 1) s->pool.reset(kv::ThreadPool::create(threads < most ? threads : static_cast<unsigned>(most)));
    s->split.reset(kv::fft::split2d_create(ny, nx, sign, s->pool.get()));
    if (!s->split || (threads > 1 && !s->pool)) {
        delete s;
        return nullptr;
    }
    return s;
}

void fft_destroy(fft_state_t* s) { delete s; }
void fft2d_destroy(fft2d_state_t* s) { delete s; }

// Nothing to clear: no samples carry over between calls, as the scratch is fully rewritten before
// it is read.
void fft_reset(fft_state_t*) {}
void fft2d_reset(fft2d_state_t*) {}

std::size_t fft_execute_cf64(fft_state_t* s, const kv_cf64_t* in, std::size_t in_count, kv_cf64_t* out,
                             std::size_t out_capacity) {
    return execute(s, in, in_count, out, out_capacity);
}
std::size_t fft_execute_cf32(fft_state_t* s, const kv_cf32_t* in, std::size_t in_count, kv_cf32_t* out,
                             std::size_t out_capacity) {
    return execute(s, in, in_count, out, out_capacity);
}
std::size_t fft_execute_inplace_cf64(fft_state_t* s, const kv_cf64_t* in, std::size_t in_count,
                                     kv_cf64_t* out, std::size_t out_capacity) {
    return execute(s, in, in_count, out, out_capacity);
}
std::size_t fft_execute_inplace_cf32(fft_state_t* s, const kv_cf32_t* in, std::size_t in_count,
                                     kv_cf32_t* out, std::size_t out_capacity) {
    return execute(s, in, in_count, out, out_capacity);
}
// There is no capacity argument, so `out` must have room for n samples whatever in_count is.
std::size_t fft_execute_ci16(fft_state_t* s, const std::int16_t* iq, std::size_t in_count, kv_cf32_t* out) {
    kv::fft::execute_1d_ci16_count(s->plan32.get(), iq, in_count, out);
    return s->n;
}
std::size_t fft_execute_ci8(fft_state_t* s, const std::int8_t* iq, std::size_t in_count, kv_cf32_t* out) {
    kv::fft::execute_1d_ci8_count(s->plan32.get(), iq, in_count, out);
    return s->n;
}

// in_count runs over the flattened grid: for 4 x 8 and in_count 20, the last 12 of the 32 samples
// are taken as zero.
std::size_t fft2d_execute_cf64(fft2d_state_t* s, const kv_cf64_t* in, std::size_t in_count, kv_cf64_t* out,
                               std::size_t out_capacity) {
    return execute(s, in, in_count, out, out_capacity);
}
std::size_t fft2d_execute_cf32(fft2d_state_t* s, const kv_cf32_t* in, std::size_t in_count, kv_cf32_t* out,
                               std::size_t out_capacity) {
    return execute(s, in, in_count, out, out_capacity);
}
std::size_t fft2d_execute_inplace_cf64(fft2d_state_t* s, const kv_cf64_t* in, std::size_t in_count,
                                       kv_cf64_t* out, std::size_t out_capacity) {
    return execute(s, in, in_count, out, out_capacity);
}
std::size_t fft2d_execute_inplace_cf32(fft2d_state_t* s, const kv_cf32_t* in, std::size_t in_count,
                                       kv_cf32_t* out, std::size_t out_capacity) {
    return execute(s, in, in_count, out, out_capacity);
}

// An `out` of at least this many samples receives the whole result directly and never needs the
// engine's scratch.
std::size_t fft_execute_cf64_max_out(const fft_state_t* s) { return s->n; }
std::size_t fft_execute_cf32_max_out(const fft_state_t* s) { return s->n; }
std::size_t fft_execute_inplace_cf64_max_out(const fft_state_t* s) { return s->n; }
std::size_t fft_execute_inplace_cf32_max_out(const fft_state_t* s) { return s->n; }
std::size_t fft_execute_ci16_max_out(const fft_state_t* s) { return s->n; }
std::size_t fft_execute_ci8_max_out(const fft_state_t* s) { return s->n; }

std::size_t fft2d_execute_cf64_max_out(const fft2d_state_t* s) { return s->ny * s->nx; }
std::size_t fft2d_execute_cf32_max_out(const fft2d_state_t* s) { return s->ny * s->nx; }
std::size_t fft2d_execute_inplace_cf64_max_out(const fft2d_state_t* s) { return s->ny * s->nx; }
std::size_t fft2d_execute_inplace_cf32_max_out(const fft2d_state_t* s) { return s->ny * s->nx; }

}  // extern "C"

// Bypasses the shared execute path, so there is no zero-filling and no capacity check: each row
// must supply n samples. The return value counts transformed samples, not the span they cover.
// With n = 4, 3 rows and out_stride 10, `out` must reach 24 samples, yet 12 is returned.
std::size_t fft_execute_many_cf32(fft_state_t* s, const kv_cf32_t* in, std::ptrdiff_t in_stride, kv_cf32_t* out,
                                  std::ptrdiff_t out_stride, std::size_t rows, float scale) noexcept {
    kv::fft::batch_execute_cf32(s->batch.get(), in, in_stride, out, out_stride, rows, scale);
    return rows * s->n;
}

std::size_t fft_execute_many_cf64(fft_state_t* s, const kv_cf64_t* in, std::ptrdiff_t in_stride, kv_cf64_t* out,
                                  std::ptrdiff_t out_stride, std::size_t rows, double scale) noexcept {
    kv::fft::batch_execute_cf64(s->batch.get(), in, in_stride, out, out_stride, rows, scale);
    return rows * s->n;
}
