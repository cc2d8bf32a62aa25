// The PSD estimator record, shared with its binding, which reads the parameters and the frame
// count from it.
#pragma once

#include "kvaro/acc_trace.h"
#include "kvaro/fft.h"
#include "kvaro/psd.h"

#include <cstddef>
#include <cstdint>

#include "common/buffer.hpp"
#include "spectral/acc_trace_record.hpp"

struct psd_t {
    kv::Handle<fft_state_t, fft_destroy> fft;            // forward, length nfft
    kv::Handle<acc_trace_t, acc_trace_destroy> trace;    // nfft bins
    kv::Buffer<float> window;      // n coefficients
    kv::Buffer<kv_cf32_t> frame;     // block_rows * nfft: windowed, zero-padded frames
    kv::Buffer<kv_cf32_t> spectrum;  // block_rows * nfft: their transforms
    std::size_t block_rows = 1;      // frames transformed together (the engine's block plan)
    kv::Buffer<float> power;       // nfft: the trace as float32, per query
    kv::Buffer<float> scratch;     // nfft: dBFS trace of the floor/SNR/SFDR queries
    double sum_w = 0.0;                      // S1
    double sum_w2 = 0.0;                     // S2
    double enbw = 0.0;                       // n * S2 / S1^2, bins
    std::size_t n = 0;
    std::size_t nfft = 0;
    double fs = 0.0;
    double full_scale = 0.0;
    std::uint64_t bits = 0;
    // As given at creation, so that the binding can rebuild the same estimator elsewhere.
    std::uint32_t window_kind = 0;
    float beta = 0.0f;
    std::size_t pad = 1;
};
