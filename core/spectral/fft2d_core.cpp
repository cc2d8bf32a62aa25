// 2-D FFT engine over a row-major ny x nx grid: the 1-D engine's structure with 2-D plans.
#include "common/checked_size.hpp"
#include "common/thread_pool.hpp"
#include "spectral/fft_internal.hpp"

namespace {

// The product cannot wrap: fft2d_create refuses any grid where ny * nx * 32 overflows.
std::size_t total(const fft2d_state_t* s) noexcept { return s->ny * s->nx; }

// Serves both the plain and the in-place entry points, since the split transform accepts the same
// array as input and output. Calls on one engine must not overlap: they share its scratch and the
// split's stage and gather buffers.
std::size_t run_cf64(fft2d_state_t* s, const kv_cf64_t* in, std::size_t count, kv_cf64_t* out,
                     std::size_t capacity) noexcept {
    return kv::fft::execute(s->scratch, total(s), in, count, out, capacity,
                            [s](const kv_cf64_t* i, kv_cf64_t* o) { kv::fft::split2d_execute_cf64(s->split, i, o); });
}

// The split picks the arithmetic here: float plans if both sizes qualify, otherwise a pass through
// its double grid.
std::size_t run_cf32(fft2d_state_t* s, const kv_cf32_t* in, std::size_t count, kv_cf32_t* out,
                     std::size_t capacity) noexcept {
    return kv::fft::execute(s->scratch, total(s), in, count, out, capacity,
                            [s](const kv_cf32_t* i, kv_cf32_t* o) { kv::fft::split2d_execute_cf32(s->split, i, o); });
}

}  // namespace

extern "C" {

fft2d_state_t* fft2d_create(std::size_t ny, std::size_t nx, int sign, int nthreads) {
    if (ny == 0 || nx == 0 || !kv::checked_mul(ny, nx, 32)) return nullptr;
    // Zeroed memory lets fft2d_destroy run on a half-built engine, whose unset pointers are null.
    auto* s = static_cast<fft2d_state_t*>(std::calloc(1, sizeof(fft2d_state_t)));
    if (!s) return nullptr;
    // More threads than rows would only wait on each other.
    const std::size_t most = ny > nx ? ny : nx;
    const unsigned threads = kv::resolve_threads(nthreads);
    // The cap is the longer side because rows and columns are shared out in separate passes: a 4 x
    // 6 grid with 16 threads gets a pool of 6. The cast cannot truncate, as it is reached only
    // when `most` is no larger than `threads`.
    if (threads > 1) s->pool = kv::ThreadPool::create(threads < most ? threads : static_cast<unsigned>(most));
    s->split = kv::fft::split2d_create(ny, nx, sign, s->pool);
    // A null pool is valid only for one thread; otherwise creation fails rather than running
    // single-threaded unannounced.
    if (!s->split || (threads > 1 && !s->pool)) {
        fft2d_destroy(s);
        return nullptr;
    }
    s->ny = ny;
    s->nx = nx;
    s->sign = sign;
    return s;
}

void fft2d_destroy(fft2d_state_t* s) {
    if (!s) return;
    // The split borrows the pool, so it goes first.
    kv::fft::split2d_destroy(s->split);
    kv::ThreadPool::destroy(s->pool);
    std::free(s->scratch);
    std::free(s);
}

// No signal state carries over between transforms, so there is nothing to clear.
void fft2d_reset(fft2d_state_t*) {}

std::size_t fft2d_execute_cf64(fft2d_state_t* s, const kv_cf64_t* in, std::size_t in_count, kv_cf64_t* out,
                               std::size_t out_capacity) {
    return run_cf64(s, in, in_count, out, out_capacity);
}
std::size_t fft2d_execute_cf32(fft2d_state_t* s, const kv_cf32_t* in, std::size_t in_count, kv_cf32_t* out,
                               std::size_t out_capacity) {
    return run_cf32(s, in, in_count, out, out_capacity);
}
std::size_t fft2d_execute_inplace_cf64(fft2d_state_t* s, const kv_cf64_t* in, std::size_t in_count,
                                       kv_cf64_t* out, std::size_t out_capacity) {
    return run_cf64(s, in, in_count, out, out_capacity);
}
std::size_t fft2d_execute_inplace_cf32(fft2d_state_t* s, const kv_cf32_t* in, std::size_t in_count,
                                       kv_cf32_t* out, std::size_t out_capacity) {
    return run_cf32(s, in, in_count, out, out_capacity);
}

// Depends on the grid alone: 3 x 5 gives 15 samples in either precision.
std::size_t fft2d_execute_cf64_max_out(const fft2d_state_t* s) { return total(s); }
std::size_t fft2d_execute_cf32_max_out(const fft2d_state_t* s) { return total(s); }
std::size_t fft2d_execute_inplace_cf64_max_out(const fft2d_state_t* s) { return total(s); }
std::size_t fft2d_execute_inplace_cf32_max_out(const fft2d_state_t* s) { return total(s); }

}  // extern "C"
