// Rows through one engine: block plans checked against the single plan, per-thread scratch, and
// the row loop for everything else.
#include "spectral/fft_batch.hpp"

#include <fftw3.h>

#include <cstring>
#include <new>
#include <optional>
#include <type_traits>

#include "common/checked_size.hpp"
#include "common/thread_pool.hpp"

namespace kv::fft {

namespace {

// Block plans pay for short rows only: from 256 samples on, FFTW's vector loop is its single
// plan run row by row anyway. A block holds about kBlockSamples samples.
constexpr std::size_t kMaxBlockedLength = 128;
constexpr std::size_t kBlockSamples = 4096;
// Calls with fewer samples than this stay on the caller's thread: waking the team costs more.
constexpr std::size_t kThreadAbove = std::size_t(1) << 15;
// Scratch of all threads together stays under this; long rows get fewer threads instead.
constexpr std::size_t kScratchBudget = std::size_t(64) << 20;

// Deterministic probe values in [-1, 1): every bit of the mantissas in play.
template <class Real>
void fill_probe(Real* v, std::size_t count) noexcept {
    std::uint64_t z = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i < count; ++i) {
        z = z * 6364136223846793005u + 1442695040888963407u;
        v[i] = static_cast<Real>(static_cast<double>(z >> 11) / 4503599627370496.0 - 1.0);
    }
}

std::size_t rows_per_block(std::size_t n) noexcept { return n <= kMaxBlockedLength ? kBlockSamples / n : 1; }

std::size_t round_up64(std::size_t bytes) noexcept { return (bytes + 63) & ~std::size_t(63); }

// Bytes of each of a scratch set's two areas: a block of doubles, then (64-byte aligned) one
// spare row for the probe; at least n doubles, so that the two areas back to back hold the 2n
// doubles of single-row work.
std::optional<std::size_t> region_bytes(std::size_t n) noexcept {
    const std::size_t rows = rows_per_block(n);
    const auto row = checked_mul(n, sizeof(fftw_complex));
    const auto block = row ? checked_mul(*row, rows) : std::nullopt;
    if (!block || *block > (std::size_t(1) << 60)) return std::nullopt;
    return rows > 1 ? round_up64(*block) + round_up64(*row) : round_up64(*row);
}

}  // namespace

unsigned batch_max_threads(std::size_t n, unsigned wanted) noexcept {
    const auto region = region_bytes(n);
    if (!region) return 1;
    const std::size_t affordable = kScratchBudget / (2 * *region);
    if (affordable <= 1) return 1;
    return wanted < affordable ? wanted : static_cast<unsigned>(affordable);
}

struct Batch {
    std::size_t n = 0;
    pocketfft_plan_t* plan64 = nullptr;
    pocketfft_plan_t* plan32 = nullptr;
    ThreadPool* pool = nullptr;
    std::size_t rows = 1;          // rows a block area holds
    fftw_plan d_block = nullptr;   // d_rows x n, double; null when no block size keeps the bits
    fftwf_plan f_block = nullptr;  // f_rows x n in single precision (only over the SIMD plan)
    std::size_t d_rows = 1, f_rows = 1;
    unsigned slots = 1;            // scratch sets, one per participant
    std::size_t region = 0;        // bytes of each of the two areas of a scratch set
    unsigned char* scratch = nullptr;

    // Area `which` (0 or 1) of participant `slot`. Without block plans the caller (slot 0) runs
    // on the plans' own staging, so only the other participants have sets here.
    unsigned char* area(unsigned slot, int which) const noexcept {
        const std::size_t set = rows > 1 ? slot : slot - 1;
        return scratch + (2 * set + static_cast<std::size_t>(which)) * region;
    }
    // The single-row staging of one participant: A and B of the SIMD plan, and 2n doubles'
    // worth of work for the double plan (the two areas back to back).
    Stage stage(unsigned slot) const noexcept {
        if (rows == 1 && slot == 0) return {plan32->stage_a, plan32->stage_b, plan32->work};
        return {reinterpret_cast<fftwf_complex*>(area(slot, 0)), reinterpret_cast<fftwf_complex*>(area(slot, 1)),
                reinterpret_cast<fftw_complex*>(area(slot, 0))};
    }
    fftw_complex* work64(unsigned slot) const noexcept {
        return rows == 1 && slot == 0 ? plan64->work : reinterpret_cast<fftw_complex*>(area(slot, 0));
    }
};

namespace {

// A block plan of `rows` rows from A into B of slot 0, kept only when each of its rows has the
// bits of the single plan `one` on the probe.
template <class C>
typename Fftw<C>::Plan block_plan(Batch* b, typename Fftw<C>::Plan one, int sign, std::size_t rows) noexcept {
    using F = Fftw<C>;
    using Real = typename F::Real;
    const std::size_t n = b->n;
    C* const a = reinterpret_cast<C*>(b->area(0, 0));
    C* const out = reinterpret_cast<C*>(b->area(0, 1));
    const typename F::Dim dim{static_cast<ptrdiff_t>(n), 1, 1};
    const typename F::Dim many{static_cast<ptrdiff_t>(rows), static_cast<ptrdiff_t>(n), static_cast<ptrdiff_t>(n)};
    bool measured = false;
    auto plan = plan_dft(dim, many, a, out, sign, Planning::stored, 0.0, measured);
    if (!plan) return nullptr;
    fill_probe(reinterpret_cast<Real*>(a), 2 * rows * n);
    F::run(plan, a, out);
    // The single plan reads and writes aligned rows of its own: the spare row of each area.
    const std::size_t spare = round_up64(b->rows * n * sizeof(fftw_complex));
    C* const row_in = reinterpret_cast<C*>(b->area(0, 0) + spare);
    C* const row_out = reinterpret_cast<C*>(b->area(0, 1) + spare);
    bool same = true;
    for (std::size_t r = 0; same && r < rows; ++r) {
        std::memcpy(row_in, a + r * n, n * sizeof(C));
        F::run(one, row_in, row_out);
        same = std::memcmp(row_out, out + r * n, n * sizeof(C)) == 0;
    }
    if (!same) {
        F::destroy(plan);
        return nullptr;
    }
    return plan;
}

template <class Sample>
void scale_row(Sample* row, std::size_t n, decltype(Sample{}.re) scale) noexcept {
    if (scale == 1) return;
    auto* v = &row->re;
    for (std::size_t i = 0; i < 2 * n; ++i) v[i] *= scale;
}

// One row on the engine's own plan, through participant `slot`'s staging.
void run_row(const Batch* b, unsigned slot, const kv_cf32_t* in, kv_cf32_t* out) noexcept {
    execute_1d_cf32_staged(b->plan32, b->stage(slot), in, out);
}
void run_row(const Batch* b, unsigned slot, const kv_cf64_t* in, kv_cf64_t* out) noexcept {
    execute_1d_cf64_staged(b->plan64, b->work64(slot), in, out);
}

// The block plan of a precision and its rows: the SIMD one for cf32 (widened rows take the row
// loop), the double one for cf64.
fftwf_plan block_of(const Batch* b, const kv_cf32_t*) noexcept { return b->f_block; }
fftw_plan block_of(const Batch* b, const kv_cf64_t*) noexcept { return b->d_block; }
std::size_t rows_of(const Batch* b, const kv_cf32_t*) noexcept { return b->f_rows; }
std::size_t rows_of(const Batch* b, const kv_cf64_t*) noexcept { return b->d_rows; }

// The block sizes tried, largest first, for rows of length n (most = rows_per_block(n)); stops
// when f returns true.
template <class F>
void for_each_block_size(std::size_t most, F&& f) noexcept {
    const std::size_t candidates[] = {most, most / 2, most / 4, 32, 16, 8, 4, 2};
    std::size_t tried = 0;
    for (std::size_t c : candidates) {
        if (c < 2 || c > most || (tried && c >= tried)) continue;
        tried = c;
        if (f(c)) return;
    }
}

// The first block size whose plan keeps the single plan's bits: FFTW's choice of codelets
// changes with the row count, so a size that reorders the arithmetic may have a neighbour that
// does not. Sets `rows` (1 without a plan).
template <class C>
typename Fftw<C>::Plan first_faithful(Batch* b, typename Fftw<C>::Plan one, int sign, std::size_t& rows) noexcept {
    typename Fftw<C>::Plan found = nullptr;
    rows = 1;
    for_each_block_size(b->rows, [&](std::size_t c) {
        found = block_plan<C>(b, one, sign, c);
        if (found) rows = c;
        return found != nullptr;
    });
    return found;
}

template <class C>
void measure_blocks(std::size_t n, int sign, Planning how, double seconds) noexcept {
    using F = Fftw<C>;
    const std::size_t most = rows_per_block(n);
    C* const a = static_cast<C*>(fftw_malloc(most * n * sizeof(C)));
    C* const out = static_cast<C*>(fftw_malloc(most * n * sizeof(C)));
    if (a && out) {
        for_each_block_size(most, [&](std::size_t c) {
            const typename F::Dim dim{static_cast<ptrdiff_t>(n), 1, 1};
            const typename F::Dim many{static_cast<ptrdiff_t>(c), static_cast<ptrdiff_t>(n), static_cast<ptrdiff_t>(n)};
            bool measured = false;
            if (auto plan = plan_dft(dim, many, a, out, sign, how, seconds, measured)) F::destroy(plan);
            return false;
        });
    }
    fftw_free(a);
    fftw_free(out);
}

}  // namespace

void batch_measure(std::size_t n, int sign, Planning how, double seconds, bool single) noexcept {
    if (rows_per_block(n) < 2 || how == Planning::stored) return;
    measure_blocks<fftw_complex>(n, sign, how, seconds);
    if (single) measure_blocks<fftwf_complex>(n, sign, how, seconds);
}

namespace {

template <class Sample>
using Complex = std::conditional_t<std::is_same_v<Sample, kv_cf32_t>, fftwf_complex, fftw_complex>;

// Rows [r0, r0 + count) of a call.
template <class Sample>
void run_rows(const Batch* b, unsigned slot, const Sample* in, std::ptrdiff_t is, Sample* out, std::ptrdiff_t os,
              std::size_t r0, std::size_t count, decltype(Sample{}.re) scale) noexcept {
    using C = Complex<Sample>;
    using F = Fftw<C>;
    const std::size_t n = b->n, per = rows_of(b, in);
    const auto plan = block_of(b, in);
    std::size_t r = r0;
    const std::size_t end = r0 + count;
    if (plan) {
        C* const a = reinterpret_cast<C*>(b->area(slot, 0));
        C* const bb = reinterpret_cast<C*>(b->area(slot, 1));
        for (; end - r >= per; r += per) {
            const Sample* src = in + static_cast<std::ptrdiff_t>(r) * is;
            Sample* dst = out + static_cast<std::ptrdiff_t>(r) * os;
            const bool packed_in = is == static_cast<std::ptrdiff_t>(n) && F::aligned(src);
            const bool packed_out = os == static_cast<std::ptrdiff_t>(n) && F::aligned(dst);
            C* from = a;
            if (packed_in && static_cast<const void*>(src) != static_cast<void*>(dst)) {
                from = reinterpret_cast<C*>(const_cast<Sample*>(src));
            } else {
                for (std::size_t k = 0; k < per; ++k)
                    std::memcpy(a + k * n, src + static_cast<std::ptrdiff_t>(k) * is, n * sizeof(Sample));
            }
            if (packed_out) {
                F::run(plan, from, reinterpret_cast<C*>(dst));
                for (std::size_t k = 0; k < per; ++k) scale_row(dst + k * n, n, scale);
            } else {
                F::run(plan, from, bb);
                for (std::size_t k = 0; k < per; ++k) {
                    Sample* row = dst + static_cast<std::ptrdiff_t>(k) * os;
                    std::memcpy(row, bb + k * n, n * sizeof(Sample));
                    scale_row(row, n, scale);
                }
            }
        }
    }
    for (; r < end; ++r) {
        Sample* row = out + static_cast<std::ptrdiff_t>(r) * os;
        run_row(b, slot, in + static_cast<std::ptrdiff_t>(r) * is, row);
        scale_row(row, n, scale);
    }
}

template <class Sample>
void execute(Batch* b, const Sample* in, std::ptrdiff_t is, Sample* out, std::ptrdiff_t os, std::size_t rows,
             decltype(Sample{}.re) scale) noexcept {
    if (rows == 0) return;
    const std::size_t per = rows_of(b, in);
    const std::size_t blocks = (rows + per - 1) / per;
    ThreadPool* pool = rows * b->n >= kThreadAbove ? b->pool : nullptr;
    // Parts hold whole blocks, so a block never depends on how the rows were shared out.
    parallel_parts(pool, blocks, [&](std::size_t first, std::size_t last, unsigned slot) {
        const std::size_t r0 = first * per;
        const std::size_t r1 = last * per < rows ? last * per : rows;
        run_rows(b, slot, in, is, out, os, r0, r1 - r0, scale);
    });
}

}  // namespace

Batch* batch_create(pocketfft_plan_t* plan64, pocketfft_plan_t* plan32, std::size_t n, int sign,
                    ThreadPool* pool) noexcept {
    auto* b = new (std::nothrow) Batch();
    if (!b) return nullptr;
    b->n = n;
    b->plan64 = plan64;
    b->plan32 = plan32;
    b->rows = rows_per_block(n);
    const auto region = region_bytes(n);
    if (!region) {
        delete b;
        return nullptr;
    }
    b->region = *region;
    // The team was sized by batch_max_threads; a larger one runs on the caller alone.
    const unsigned team = pool ? pool->size() : 1;
    b->slots = team <= batch_max_threads(n, team) ? team : 1;
    b->pool = b->slots > 1 ? pool : nullptr;
    const std::size_t sets = b->rows > 1 ? b->slots : b->slots - 1;
    const auto total = checked_mul(2 * sets, b->region);
    if (!total) {
        delete b;
        return nullptr;
    }
    if (sets > 0) {
        b->scratch = static_cast<unsigned char*>(fftw_malloc(*total));
        if (!b->scratch) {
            delete b;
            return nullptr;
        }
        std::memset(b->scratch, 0, *total);
    }
    if (b->rows > 1) {
        b->d_block = first_faithful<fftw_complex>(b, plan64->d_plan, sign, b->d_rows);
        if (plan32->f_plan) b->f_block = first_faithful<fftwf_complex>(b, plan32->f_plan, sign, b->f_rows);
        std::memset(b->scratch, 0, *total);  // no probe value is ever read as data
    }
    return b;
}

void batch_destroy(Batch* b) noexcept {
    if (!b) return;
    if (b->d_block) fftw_destroy_plan(b->d_block);
    if (b->f_block) fftwf_destroy_plan(b->f_block);
    fftw_free(b->scratch);
    delete b;
}

std::size_t batch_rows_per_block(const Batch* b, bool single_precision) noexcept {
    return single_precision ? b->f_rows : b->d_rows;
}

void batch_run_block_cf32(const Batch* b, const kv_cf32_t* in, kv_cf32_t* out) noexcept {
    fftwf_execute_dft(b->f_block, reinterpret_cast<fftwf_complex*>(const_cast<kv_cf32_t*>(in)),
                      reinterpret_cast<fftwf_complex*>(out));
}

void batch_execute_cf32(Batch* b, const kv_cf32_t* in, std::ptrdiff_t in_stride, kv_cf32_t* out,
                        std::ptrdiff_t out_stride, std::size_t rows, float scale) noexcept {
    execute(b, in, in_stride, out, out_stride, rows, scale);
}

void batch_execute_cf64(Batch* b, const kv_cf64_t* in, std::ptrdiff_t in_stride, kv_cf64_t* out,
                        std::ptrdiff_t out_stride, std::size_t rows, double scale) noexcept {
    execute(b, in, in_stride, out, out_stride, rows, scale);
}

}  // namespace kv::fft
