// The PSD estimator record, shared with its binding, which reads the parameters and the frame
// count from it.
#pragma once

#include "kvaro/acc_trace.h"
#include "kvaro/fft.h"
#include "kvaro/psd.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace kv::psd_detail {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
struct FftDeleter {
    void operator()(fft_state_t* f) const noexcept { fft_destroy(f); }
};
struct TraceDeleter {
    void operator()(acc_trace_t* t) const noexcept { acc_trace_destroy(t); }
};

template <class T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;

}  // namespace kv::psd_detail

struct psd_t {
    std::unique_ptr<fft_state_t, kv::psd_detail::FftDeleter> fft;      // forward, length nfft
    std::unique_ptr<acc_trace_t, kv::psd_detail::TraceDeleter> trace;  // nfft bins
    kv::psd_detail::Buffer<float> window;    // n coefficients
    kv::psd_detail::Buffer<kv_cf32_t> frame;     // nfft: windowed, zero-padded frame
    kv::psd_detail::Buffer<kv_cf32_t> spectrum;  // nfft: FFT output
    kv::psd_detail::Buffer<float> power;     // nfft: last frame's power, then the trace per query
    kv::psd_detail::Buffer<float> scratch;   // nfft: dBFS trace of the floor/SNR/SFDR queries
    double sum_w = 0.0;                      // S1
    double sum_w2 = 0.0;                     // S2
    double enbw = 0.0;                       // n * S2 / S1^2, bins
    std::size_t n = 0;
    std::size_t nfft = 0;
    double fs = 0.0;
    double full_scale = 0.0;
    std::uint64_t bits = 0;
};
