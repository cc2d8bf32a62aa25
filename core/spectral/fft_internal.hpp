// FFT engine records, shared by the engines and their Python binding.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kvaro/fft.h"
#include "spectral/fft2d_split.hpp"
#include "spectral/pocketfft_internal.hpp"

struct fft_state_t {
    pocketfft_plan_t* plan64;  // cf64 operations
    pocketfft_plan_t* plan32;  // cf32, ci16 and ci8 operations
    std::size_t n;
    std::int32_t sign;
    void* scratch;  // n * 16 bytes, made on the first truncated output
};

struct fft2d_state_t {
    kv::fft::Split2d* split;  // row and column plans of both precisions
    kv::ThreadPool* pool;     // null for one thread
    std::size_t ny;
    std::size_t nx;
    std::int32_t sign;
    void* scratch;  // ny * nx * 16 bytes, made on the first truncated output
};

namespace kv::fft {

// The engines' shared execute path. The transform runs into `out` when it can hold the whole
// result and into the engine's scratch otherwise, of which the leading `capacity` samples are
// then copied out. A full input is transformed straight from `in` (for the in-place operations
// too: copying it first and transforming in place gives the same result with one copy more);
// a short input is copied into the target and zero-filled, so nothing past `in_count` is read.
template <class Sample, class Transform>
std::size_t execute(void*& scratch, std::size_t total, const Sample* in, std::size_t in_count, Sample* out,
                    std::size_t capacity, Transform transform) noexcept {
    Sample* target = out;
    if (capacity < total) {
        if (!scratch) {
            // Sized for the widest sample so one scratch serves every operation of the engine.
            scratch = std::calloc(total, 16);
            if (!scratch) std::abort();
        }
        target = static_cast<Sample*>(scratch);
    }
    if (in_count >= total) {
        transform(in, target);
    } else {
        const std::size_t k = std::min(in_count, total);
        if (target != in) std::memmove(target, in, k * sizeof(Sample));
        std::fill(target + k, target + total, Sample{});
        transform(target, target);
    }
    if (target == out) return total;
    std::memcpy(out, target, capacity * sizeof(Sample));
    return capacity;
}

}  // namespace kv::fft
