// 2-D correlator: full 2-D FFT path, single-row-reference row path, and single-lag mode.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/checked_size.hpp"
#include "common/snapshot.hpp"
#include "spectral/corr2d_record.hpp"
#include "spectral/corr_dwell.hpp"
#include "spectral/fft_internal.hpp"

using kv::corr::cf32;

namespace {

constexpr std::uint32_t kMagic = kv::snapshot::magic("CR2D");
constexpr std::uint16_t kVersion = 1;

bool is_zero(const cf32& v) noexcept { return v.re == 0.0f && v.im == 0.0f; }  // -0 counts as zero

// True when every sample outside row 0 is zero, so the map reduces to per-row 1-D correlations.
bool single_row(const cf32* ref, std::size_t ny, std::size_t nx) noexcept {
    // The scan starts at the first sample of row 1, so with ny = 1 it checks nothing and returns
    // true. A NaN compares unequal to zero and therefore counts as a nonzero sample.
    for (std::size_t i = nx; i < ny * nx; ++i)
        if (!is_zero(ref[i])) return false;
    return true;
}

// Expects row_forward and row_ref_spec to exist already. Conjugating here, once per reference,
// leaves a plain complex product to do for each frame. Whether conj_ref_row was allocated serves
// as the test for single-lag mode, so build_row_path must allocate it before calling this.
void set_row_reference(corr2d_state_t* c, const cf32* ref) noexcept {
    fft_execute_cf32(c->row_forward, ref, c->nx, c->row_ref_spec.data(), c->nx);
    kv::corr::conjugate(c->row_ref_spec.data(), c->nx);
    if (c->conj_ref_row) {
        std::memcpy(c->conj_ref_row.data(), ref, c->nx * sizeof(cf32));
        kv::corr::conjugate(c->conj_ref_row.data(), c->nx);
    }
}

void set_full_reference(corr2d_state_t* c, const cf32* ref) noexcept {
    fft2d_execute_cf32(c->forward2d, ref, c->n, c->ref_spec.data(), c->n);
    kv::corr::conjugate(c->ref_spec.data(), c->n);
}

// On failure this returns false with the record half built; corr2d_create then deletes it, and the
// destructor releases the plans that were made.
bool build_row_path(corr2d_state_t* c, const cf32* ref, int nthreads) noexcept {
    c->path = 1;
    c->ny_out = c->ny;
    c->n_out = c->ny * c->nx_out;  // representable: checked by the caller
    if (!c->frame_spec.allocate(c->n, false) || !c->accumulator.allocate(c->n, true)) return false;
    c->row_forward = fft_create(c->nx, -1, nthreads);
    c->row_inverse = fft_create(c->nx_out, +1, nthreads);
    if (!c->row_forward || !c->row_inverse || !c->row_ref_spec.allocate(c->nx, false)) return false;
    // More threads than rows would only wait on each other.
    const unsigned threads = kv::resolve_threads(nthreads);
    if (threads > 1 && c->ny > 1) {
        // The team is capped at one thread per row: 3 rows with 8 threads resolved gives a pool of
        // 3.
        c->pool.reset(kv::ThreadPool::create(c->ny < threads ? static_cast<unsigned>(c->ny) : threads));
        if (!c->pool) return false;
    }
    // Stages are sized by the number of parts, since each part of a parallel run picks its own
    // stage by its scratch index. Without a pool there is one part.
    const unsigned parts = c->pool ? c->pool->size() : 1;
    if (!c->forward_stages.allocate(c->row_forward->plan32.get(), parts) ||
        !c->inverse_stages.allocate(c->row_inverse->plan32.get(), parts))
        return false;
    if (c->nx_out != c->nx && !c->padded.allocate(c->n_out, false)) return false;
    // A single lag yields one value per row, so n_out drops from ny * nx to ny.
    // corr2d_execute_max_out and the dump both rely on this smaller count.
    if (c->col_out >= 0) {
        c->n_out = c->ny;
        if (!c->conj_ref_row.allocate(c->nx, false)) return false;
    }
    // Comes last because it runs the forward plan and fills the buffers allocated above.
    set_row_reference(c, ref);
    return true;
}

bool build_full_path(corr2d_state_t* c, const cf32* ref, int nthreads) noexcept {
    c->path = 0;
    if (!c->frame_spec.allocate(c->n, false) || !c->accumulator.allocate(c->n, true)) return false;
    c->forward2d = fft2d_create(c->ny, c->nx, -1, nthreads);
    c->inverse2d = fft2d_create(c->ny_out, c->nx_out, +1, nthreads);
    if (!c->forward2d || !c->inverse2d || !c->ref_spec.allocate(c->n, false)) return false;
    // The four padding buffers exist only when the output grid is larger than the input grid.
    // execute_full tests padded alone to decide whether to pad, so they have to be allocated
    // together.
    if (c->n_out != c->n || c->nx_out != c->nx) {
        if (!c->padded.allocate(c->n_out, false) || !c->row_padded.allocate(c->ny * c->nx_out, false) ||
            !c->column_in.allocate(c->ny, false) || !c->column_out.allocate(c->ny_out, false))
            return false;
    }
    set_full_reference(c, ref);
    return true;
}

// Samples of row i that x actually holds (the rest of the row reads as zero).
std::size_t row_available(std::size_t i, std::size_t nx, std::size_t x_len) noexcept {
    const std::size_t start = i * nx;
    // The comparison comes first because x_len - start would wrap around for a row past the end.
    // With nx = 4 and x_len = 10, row 1 has 4 samples, row 2 has 2 and row 3 has 0.
    return x_len <= start ? 0 : std::min(nx, x_len - start);
}

// Each frame is transformed, multiplied by the conjugated reference spectrum and folded into the
// accumulator. The inverse runs only when the dwell completes: the transform is linear, so one
// inverse of the summed spectra gives the sum of the per-frame maps. Until then the result is 0
// and out is not written.
std::size_t execute_full(corr2d_state_t* c, const cf32* x, std::size_t x_len, cf32* out, std::size_t out_cap,
                         float scale_by) noexcept {
    fft2d_execute_cf32(c->forward2d, x, x_len, kv::corr::spectrum_slot(*c, 0), c->n);
    kv::corr::fold_spectrum(*c, c->ref_spec.data(), 0, c->n);
    if (!kv::corr::frame_completes_dwell(*c)) return 0;

    const cf32* spectrum = c->accumulator.data();
    if (c->padded) {
        // Separable zero padding: along each row first, then along each column.
        for (std::size_t r = 0; r < c->ny; ++r)
            kv::corr::zeropad_spectrum(c->accumulator.data() + r * c->nx, c->nx, c->row_padded.data() + r * c->nx_out,
                                       c->nx_out);
        // Columns are not contiguous in memory, so each one is gathered into column_in, padded,
        // and scattered back. Going from 2 x 4 to 4 x 8, the row step gives 2 x 8 and then 8
        // columns grow from 2 to 4 bins.
        for (std::size_t j = 0; j < c->nx_out; ++j) {
            for (std::size_t r = 0; r < c->ny; ++r) c->column_in[r] = c->row_padded[r * c->nx_out + j];
            kv::corr::zeropad_spectrum(c->column_in.data(), c->ny, c->column_out.data(), c->ny_out);
            for (std::size_t r = 0; r < c->ny_out; ++r) c->padded[r * c->nx_out + j] = c->column_out[r];
        }
        spectrum = c->padded.data();
    }
    // The inverse writes all n_out samples whatever out_cap is, so it needs a target of full size;
    // finish_dump then receives both the target and the caller's buffer.
    cf32* target = kv::corr::dump_target(*c, out, out_cap);
    fft2d_execute_cf32(c->inverse2d, spectrum, c->n_out, target, c->n_out);
    return kv::corr::finish_dump(*c, target, out, out_cap, scale_by);
}

// Each row is correlated on its own with the same two 1-D plans, so the rows are shared out
// across the team in contiguous ranges, each staging through its own buffers.
std::size_t execute_rows(corr2d_state_t* c, const cf32* x, std::size_t x_len, cf32* out, std::size_t out_cap,
                         float scale_by) noexcept {
    const std::size_t ny = c->ny, nx = c->nx, nx_out = c->nx_out;
    pocketfft_plan_t* forward = c->row_forward->plan32.get();
    kv::parallel_parts(c->pool.get(), ny, [&](std::size_t b, std::size_t e, unsigned scratch) {
        const kv::fft::Stage stage = c->forward_stages.part(scratch);
        for (std::size_t i = b; i < e; ++i) {
            cf32* slot = kv::corr::spectrum_slot(*c, i * nx);
            const std::size_t have = row_available(i, nx, x_len);
            // A full row is transformed straight from x. A partial one is first built in its own
            // spectrum slot and transformed there in place, so x is not read past x_len.
            if (have == nx) {
                kv::fft::execute_1d_cf32_staged(forward, stage, x + i * nx, slot);
            } else {
                // A row that x holds only in part (or not at all) reads as zeros past its end.
                if (have) std::memcpy(slot, x + i * nx, have * sizeof(cf32));
                std::fill(slot + have, slot + nx, cf32{});
                kv::fft::execute_1d_cf32_staged(forward, stage, slot, slot);
            }
            kv::corr::fold_spectrum(*c, c->row_ref_spec.data(), i * nx, nx);
        }
    });
    // Called once per frame, outside the parallel section, after every row has been folded; the
    // dwell advances by frames, not by rows.
    if (!kv::corr::frame_completes_dwell(*c)) return 0;

    cf32* target = kv::corr::dump_target(*c, out, out_cap);
    pocketfft_plan_t* inverse = c->row_inverse->plan32.get();
    kv::parallel_parts(c->pool.get(), ny, [&](std::size_t b, std::size_t e, unsigned scratch) {
        const kv::fft::Stage stage = c->inverse_stages.part(scratch);
        for (std::size_t i = b; i < e; ++i) {
            const cf32* row = c->accumulator.data() + i * nx;
            // padded is allocated only when nx_out differs from nx. Each part writes just its own
            // rows of padded and target, so the parts need no locking.
            if (c->padded) {
                kv::corr::zeropad_spectrum(row, nx, c->padded.data() + i * nx_out, nx_out);
                row = c->padded.data() + i * nx_out;
            }
            kv::fft::execute_1d_cf32_staged(inverse, stage, row, target + i * nx_out);
        }
    });
    return kv::corr::finish_dump(*c, target, out, out_cap, scale_by);
}

// sum_p x[(p + c0) mod nx] * conj_ref[p], in order of p, in single precision.
cf32 lag_sum(const cf32* row, const cf32* conj_ref, std::size_t nx, std::size_t c0) noexcept {
    float re = 0.0f, im = 0.0f;
    for (std::size_t p = 0; p < nx; ++p) {
        // One subtraction is enough for the wrap because p < nx and corr2d_create ensures c0 < nx.
        // With nx = 8, c0 = 6 and p = 3, the index 9 becomes 1.
        const std::size_t q = p + c0 < nx ? p + c0 : p + c0 - nx;
        const float xr = row[q].re, xi = row[q].im, rr = conj_ref[p].re, ri = conj_ref[p].im;
        re += xr * rr - xi * ri;
        im += xr * ri + xi * rr;
    }
    return {re, im};
}

// Computes one column of the map directly in the time domain, without any transform. Row i adds
// its sum to accumulator[i] alone, so rows can run in parallel.
std::size_t execute_single_lag(corr2d_state_t* c, const cf32* x, std::size_t x_len, cf32* out,
                               std::size_t out_cap) noexcept {
    const std::size_t ny = c->ny, nx = c->nx, c0 = static_cast<std::size_t>(c->col_out);
    // The sums add into the accumulator, which is cleared here when it only reads as zeros.
    if (c->accumulator_zero) c->accumulator.zero();
    kv::parallel_for(c->pool.get(), ny, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const std::size_t have = row_available(i, nx, x_len);
            const cf32* row = x + i * nx;
            if (have < nx) {
                // Stage a partial row, zero-filled, so nothing past x is read.
                cf32* staged = c->frame_spec.data() + i * nx;
                std::memset(staged, 0, nx * sizeof(cf32));
                if (have) std::memcpy(staged, row, have * sizeof(cf32));
                row = staged;
            }
            const cf32 s = lag_sum(row, c->conj_ref_row.data(), nx, c0);
            c->accumulator[i].re += s.re;
            c->accumulator[i].im += s.im;
        }
    });
    if (!kv::corr::frame_completes_dwell(*c)) return 0;
    cf32* target = kv::corr::dump_target(*c, out, out_cap);
    std::memcpy(target, c->accumulator.data(), ny * sizeof(cf32));
    // A zero scale leaves the dump as it is. The row path needs 1/nx to undo the gain of its
    // forward and inverse transforms, which a direct sum does not have.
    return kv::corr::finish_dump(*c, target, out, out_cap, 0.0f);
}

}  // namespace

namespace kv::corr {

// The order of the tests matters little for validity but the row path covers two modes:
// corr2d_create accepts col_out >= 0 only together with path 1, so the full path never has to look
// at it.
std::size_t execute_frame(corr2d_state_t* c, const cf32* x, std::size_t x_len, cf32* out, std::size_t out_cap,
                          bool scale_output) noexcept {
    const float scale_by = scale_output ? output_scale(c) : 0.0f;
    if (c->path == 0) return execute_full(c, x, x_len, out, out_cap, scale_by);
    if (c->col_out >= 0) return execute_single_lag(c, x, x_len, out, out_cap);
    return execute_rows(c, x, x_len, out, out_cap, scale_by);
}

}  // namespace kv::corr

extern "C" {

corr2d_state_t* corr2d_create(const cf32* ref, size_t ny, size_t nx, uint64_t dwell, int nthreads, size_t ny_out,
                              size_t nx_out, int col_out) {
    // A reference without rows or columns has nothing to correlate against.
    if (ref == nullptr || ny == 0 || nx == 0 || dwell == 0) return nullptr;
    // Output sizes may only grow, as zeropad_spectrum requires; 0 means the same size as the
    // input.
    if ((ny_out != 0 && ny_out < ny) || (nx_out != 0 && nx_out < nx)) return nullptr;
    if (ny_out == 0) ny_out = ny;
    if (nx_out == 0) nx_out = nx;
    // Every size and byte count used below must be representable.
    const auto n = kv::checked_mul(ny, nx);
    const auto n_out = kv::checked_mul(ny_out, nx_out);
    const auto row_grid = kv::checked_mul(ny, nx_out);
    if (!n || !n_out || !row_grid || !kv::checked_bytes<cf32>(*n_out) || !kv::checked_bytes<cf32>(*n) ||
        !kv::checked_add(kv::checked_bytes<cf32>(*n).value(), kv::corr::kCorrStateFixedBytes))
        return nullptr;

    // The row path pads along rows only, so it also needs ny_out == ny. A 4 x 8 reference that is
    // zero outside row 0 takes it with ny_out = 4, but takes the full path with ny_out = 8.
    const bool row_path = ny_out == ny && (ny <= 1 || single_row(ref, ny, nx));
    if (col_out >= 0 && (!row_path || nx_out != nx || static_cast<size_t>(col_out) >= nx)) return nullptr;

    auto* c = new (std::nothrow) corr2d_state_t();
    if (!c) return nullptr;
    c->ny = ny;
    c->nx = nx;
    c->n = *n;
    c->ny_out = ny_out;
    c->nx_out = nx_out;
    c->n_out = *n_out;
    c->dwell = dwell;
    c->count = 0;
    c->col_out = col_out;  // as given: any negative value selects the whole map
    c->nthreads = nthreads;
    bool ok = c->ref.allocate(c->n, false);
    if (ok) std::memcpy(c->ref.data(), ref, c->n * sizeof(cf32));
    ok = ok && (row_path ? build_row_path(c, ref, nthreads) : build_full_path(c, ref, nthreads));
    if (!ok) {
        delete c;
        return nullptr;
    }
    return c;
}

void corr2d_destroy(corr2d_state_t* c) { delete c; }

void corr2d_reset(corr2d_state_t* c) { kv::corr::restart_dwell(*c); }

// The path is fixed at creation. A row-path record returns -1 for a reference with nonzero samples
// outside row 0, before anything is changed; a full-path record accepts either kind.
int32_t corr2d_set_ref(corr2d_state_t* c, const cf32* ref) {
    if (c->path == 1) {
        if (!single_row(ref, c->ny, c->nx)) return -1;
        set_row_reference(c, ref);
    } else {
        set_full_reference(c, ref);
    }
    // The caller may pass the record's own copy back in, and memcpy must not be given overlapping
    // buffers.
    if (c->ref.data() != ref) std::memcpy(c->ref.data(), ref, c->n * sizeof(cf32));
    // Products already accumulated were formed with the previous reference, so the dwell starts
    // over rather than mix the two.
    corr2d_reset(c);
    return 0;
}

size_t corr2d_execute(corr2d_state_t* c, const cf32* x, size_t x_len, cf32* out, size_t out_cap) {
    return kv::corr::execute_frame(c, x, x_len, out, out_cap, /*scale_output=*/true);
}

size_t corr2d_execute_max_out(const corr2d_state_t* c) { return c->n_out; }

size_t corr2d_state_bytes(const corr2d_state_t* c) { return kv::corr::dwell_state_bytes(*c); }

void corr2d_get_state(const corr2d_state_t* c, void* buf) { kv::corr::put_dwell_state(*c, buf, kMagic, kVersion); }

int32_t corr2d_set_state(corr2d_state_t* c, const void* buf) {
    return kv::snapshot::check_then_store([&](bool storing) { return corr2d_restore_pass(c, buf, storing); });
}

}  // extern "C"

kv::snapshot::Verdict corr2d_restore_pass(corr2d_state_t* c, const void* buf, bool storing) noexcept {
    // The last argument is the number of accumulator values in use: for a 4 x 8 grid, 4 in
    // single-lag mode and 32 otherwise.
    return kv::corr::dwell_restore_pass(*c, buf, kMagic, kVersion, storing, c->col_out >= 0 ? c->ny : c->n);
}

const char* state_refusal(corr2d_state_t* c, const void* buf) noexcept {
    return kv::snapshot::refusal([&](bool storing) { return corr2d_restore_pass(c, buf, storing); });
}
