// 1-D correlator: frequency-domain cross-correlation with coherent integrate-and-dump.
//
// The conjugate reference spectrum is computed once; each frame costs one forward FFT and n
// complex multiply-adds into the cross-spectrum accumulator, and only a dump runs the inverse
// (summing spectra and inverting once equals summing the per-frame correlations).
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/checked_size.hpp"
#include "common/snapshot.hpp"
#include "spectral/corr_dwell.hpp"
#include "spectral/corr_record.hpp"

using kv::corr::cf32;

namespace {

constexpr std::uint32_t kMagic = kv::snapshot::magic("CORR");
constexpr std::uint16_t kVersion = 1;

void compute_ref_spec(corr_state_t* c, const cf32* ref) noexcept {
    if (c->ref.data() != ref) std::memcpy(c->ref.data(), ref, c->n * sizeof(cf32));
    fft_execute_cf32(c->forward, ref, c->n, c->ref_spec.data(), c->n);
    kv::corr::conjugate(c->ref_spec.data(), c->n);
}

}  // namespace

namespace kv::corr {

std::size_t execute_frame(corr_state_t* c, const cf32* x, std::size_t x_len, cf32* out, std::size_t out_cap,
                          bool scale_output) noexcept {
    // The engine reads at most x_len samples and zero-fills the rest of the frame.
    fft_execute_cf32(c->forward, x, x_len, spectrum_slot(*c, 0), c->n);
    fold_spectrum(*c, c->ref_spec.data(), 0, c->n);
    if (!frame_completes_dwell(*c)) return 0;

    const cf32* spectrum = c->accumulator.data();
    if (c->n_out != c->n) {
        zeropad_spectrum(c->accumulator.data(), c->n, c->padded.data(), c->n_out);
        spectrum = c->padded.data();
    }
    cf32* target = dump_target(*c, out, out_cap);
    fft_execute_cf32(c->inverse, spectrum, c->n_out, target, c->n_out);
    return finish_dump(*c, target, out, out_cap, scale_output ? output_scale(c) : 0.0f);
}

}  // namespace kv::corr

extern "C" {

corr_state_t* corr_create(const cf32* ref, size_t ref_len, uint64_t dwell, int nthreads, size_t n_out) {
    // A dwell of 0 would never dump: refused like the 2-D correlator does.
    if (ref == nullptr || ref_len == 0 || dwell == 0) return nullptr;
    if (n_out == 0) n_out = ref_len;
    if (n_out < ref_len) return nullptr;
    // Every buffer below is a multiple of these byte counts, and the snapshot size must exist.
    const auto ref_bytes = kv::checked_bytes<cf32>(ref_len);
    if (!kv::checked_bytes<cf32>(n_out) || !ref_bytes || !kv::checked_add(*ref_bytes, kv::corr::kCorrStateFixedBytes))
        return nullptr;

    auto* c = new (std::nothrow) corr_state_t();
    if (!c) return nullptr;
    c->forward = fft_create(ref_len, -1, nthreads);
    c->inverse = fft_create(n_out, +1, nthreads);
    bool ok = c->forward && c->inverse && c->ref.allocate(ref_len, false) && c->ref_spec.allocate(ref_len, false) &&
              c->frame_spec.allocate(ref_len, false) && c->accumulator.allocate(ref_len, true) &&
              (n_out == ref_len || c->padded.allocate(n_out, true));
    if (!ok) {
        delete c;
        return nullptr;
    }
    c->n = ref_len;
    c->n_out = n_out;
    c->dwell = dwell;
    c->count = 0;
    compute_ref_spec(c, ref);
    return c;
}

void corr_destroy(corr_state_t* c) { delete c; }

void corr_reset(corr_state_t* c) { kv::corr::restart_dwell(*c); }

void corr_set_ref(corr_state_t* c, const cf32* ref) {
    compute_ref_spec(c, ref);
    corr_reset(c);
}

size_t corr_execute(corr_state_t* c, const cf32* x, size_t x_len, cf32* out, size_t out_cap) {
    return kv::corr::execute_frame(c, x, x_len, out, out_cap, /*scale_output=*/true);
}

size_t corr_execute_max_out(const corr_state_t* c) { return c->n_out; }

size_t corr_state_bytes(const corr_state_t* c) { return kv::corr::dwell_state_bytes(*c); }

void corr_get_state(const corr_state_t* c, void* buf) { kv::corr::put_dwell_state(*c, buf, kMagic, kVersion); }

int32_t corr_set_state(corr_state_t* c, const void* buf) {
    return kv::snapshot::check_then_store([&](bool storing) { return corr_restore_pass(c, buf, storing); });
}

}  // extern "C"

kv::snapshot::Verdict corr_restore_pass(corr_state_t* c, const void* buf, bool storing) noexcept {
    return kv::corr::dwell_restore_pass(*c, buf, kMagic, kVersion, storing, c->n);
}

const char* state_refusal(corr_state_t* c, const void* buf) noexcept {
    return kv::snapshot::refusal([&](bool storing) { return corr_restore_pass(c, buf, storing); });
}
