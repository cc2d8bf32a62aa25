// Settling-time query: counts the samples a cold per-sample loop needs against a constant input,
// by running the real loop rather than a formula (the power detector makes quiet inputs settle
// more slowly than the loop filter's time constant suggests).
#include <cmath>

#include "agc/agc_record.hpp"
#include "common/buffer.hpp"

namespace {

// Samples until the gain is within tol_db of gain_err_db, or 0 after n_max + 1 samples.
[[gnu::always_inline]] inline std::uint64_t run_until_settled(agc_t& agc, kv_cf32_t x, double gain_err_db,
                                                             double tol_db, std::uint64_t n_max) noexcept {
    for (std::uint64_t i = 0;; ++i) {
        kv::agc::step(agc, x);
        if (std::fabs(agc.gain_db - gain_err_db) <= tol_db) return i + 1;
        if (i == n_max) return 0;
    }
}

KV_AGC_FAST_TARGET std::uint64_t run_fast(agc_t& agc, kv_cf32_t x, double gain_err_db, double tol_db,
                                          std::uint64_t n_max) noexcept {
    return run_until_settled(agc, x, gain_err_db, tol_db, n_max);
}

std::uint64_t run_baseline(agc_t& agc, kv_cf32_t x, double gain_err_db, double tol_db,
                           std::uint64_t n_max) noexcept {
    return run_until_settled(agc, x, gain_err_db, tol_db, n_max);
}

size_t count_settling(double loop_bw, double alpha, double gain_err_db, double tol_db) noexcept {
    if (!(loop_bw > 0.0) || !(alpha > 0.0 && alpha <= 1.0) || !(tol_db > 0.0) ||
        !std::isfinite(gain_err_db))
        return 0;
    if (std::fabs(gain_err_db) <= tol_db) return 1;
    kv::Handle<agc_t, agc_destroy> agc(agc_create(0.0, loop_bw, alpha));
    if (!agc) return 0;
    const double amplitude = std::exp(gain_err_db * -0.1151292546497023);  // ln(10) / 20
    const float hf = static_cast<float>(amplitude);
    const kv_cf32_t x{hf * 0.6f, hf * 0.8f};
    // 64 loop time constants; a limit that does not fit in 64 bits means "never".
    const double limit = std::floor(16.0 / loop_bw);
    if (!(limit < 0x1p64)) return 0;
    const auto n_max = static_cast<std::uint64_t>(limit);
    if (kv::agc::fast_target_available()) return static_cast<size_t>(run_fast(*agc, x, gain_err_db, tol_db, n_max));
    return static_cast<size_t>(run_baseline(*agc, x, gain_err_db, tol_db, n_max));
}

}  // namespace

extern "C" {

size_t agc_settling_samples(double loop_bw, double alpha, double gain_err_db, double tol_db) {
    return count_settling(loop_bw, alpha, gain_err_db, tol_db);
}

size_t settling_samples(double loop_bw, double alpha, double gain_err_db, double tol_db) {
    return count_settling(loop_bw, alpha, gain_err_db, tol_db);
}

}  // extern "C"
