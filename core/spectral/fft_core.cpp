// 1-D FFT engine: two identical plans (double precision for cf64, single precision for cf32 and
// integer input) built at creation; execution only moves data and runs them.
#include <new>

#include "common/checked_size.hpp"
#include "spectral/fft_internal.hpp"

namespace {

std::size_t run_cf64(fft_state_t* s, const kv_cf64_t* in, std::size_t count, kv_cf64_t* out,
                     std::size_t capacity) noexcept {
    return kv::fft::execute(s->scratch, s->n, in, count, out, capacity,
                            [s](const kv_cf64_t* i, kv_cf64_t* o) { pocketfft_execute_1d(s->plan64, i, o); });
}

std::size_t run_cf32(fft_state_t* s, const kv_cf32_t* in, std::size_t count, kv_cf32_t* out,
                     std::size_t capacity) noexcept {
    return kv::fft::execute(s->scratch, s->n, in, count, out, capacity,
                            [s](const kv_cf32_t* i, kv_cf32_t* o) { pocketfft_execute_1d_cf32(s->plan32, i, o); });
}

}  // namespace

extern "C" {

fft_state_t* fft_create(std::size_t n, int sign, int /*nthreads*/) {
    // Every buffer of the engine is sized n * 16 bytes at most twice over.
    if (n == 0 || !kv::checked_mul(n, 32)) return nullptr;
    auto* s = static_cast<fft_state_t*>(std::calloc(1, sizeof(fft_state_t)));
    if (!s) return nullptr;
    s->plan64 = pocketfft_plan_1d(n, sign);
    s->plan32 = pocketfft_plan_1d(n, sign);
    if (!s->plan64 || !s->plan32) {
        fft_destroy(s);
        return nullptr;
    }
    s->n = n;
    s->sign = sign;
    return s;
}

void fft_destroy(fft_state_t* s) {
    if (!s) return;
    pocketfft_destroy_plan(s->plan64);
    pocketfft_destroy_plan(s->plan32);
    std::free(s->scratch);
    std::free(s);
}

void fft_reset(fft_state_t*) {}

std::size_t fft_execute_cf64(fft_state_t* s, const kv_cf64_t* in, std::size_t in_count, kv_cf64_t* out,
                             std::size_t out_capacity) {
    return run_cf64(s, in, in_count, out, out_capacity);
}
std::size_t fft_execute_cf32(fft_state_t* s, const kv_cf32_t* in, std::size_t in_count, kv_cf32_t* out,
                             std::size_t out_capacity) {
    return run_cf32(s, in, in_count, out, out_capacity);
}
std::size_t fft_execute_inplace_cf64(fft_state_t* s, const kv_cf64_t* in, std::size_t in_count,
                                     kv_cf64_t* out, std::size_t out_capacity) {
    return run_cf64(s, in, in_count, out, out_capacity);
}
std::size_t fft_execute_inplace_cf32(fft_state_t* s, const kv_cf32_t* in, std::size_t in_count,
                                     kv_cf32_t* out, std::size_t out_capacity) {
    return run_cf32(s, in, in_count, out, out_capacity);
}
std::size_t fft_execute_ci16(fft_state_t* s, const std::int16_t* iq, std::size_t in_count, kv_cf32_t* out) {
    kv::fft::execute_1d_ci16_count(s->plan32, iq, in_count, out);
    return s->n;
}
std::size_t fft_execute_ci8(fft_state_t* s, const std::int8_t* iq, std::size_t in_count, kv_cf32_t* out) {
    kv::fft::execute_1d_ci8_count(s->plan32, iq, in_count, out);
    return s->n;
}

std::size_t fft_execute_cf64_max_out(const fft_state_t* s) { return s->n; }
std::size_t fft_execute_cf32_max_out(const fft_state_t* s) { return s->n; }
std::size_t fft_execute_inplace_cf64_max_out(const fft_state_t* s) { return s->n; }
std::size_t fft_execute_inplace_cf32_max_out(const fft_state_t* s) { return s->n; }
std::size_t fft_execute_ci16_max_out(const fft_state_t* s) { return s->n; }
std::size_t fft_execute_ci8_max_out(const fft_state_t* s) { return s->n; }

}  // extern "C"
