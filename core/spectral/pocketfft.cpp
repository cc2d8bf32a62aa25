// The FFT plan layer: the only unit that talks to FFTW. Every plan is built once, from kvaro's
// stored wisdom when that covers it and with FFTW_ESTIMATE otherwise (creation never measures),
// and executed through FFTW's new-array interface, which needs buffers with the alignment the
// plan was made for: caller buffers are used directly when they have it and staged through the
// plan's own buffers otherwise.
//
// FFTW keeps one table of wisdom per process and precision, shared with every other user of the
// library in the process. kvaro adds its stored wisdom to it once; it cannot keep wisdom that
// another library adds (or measures) out of its own planning without saving and restoring the
// whole table around every plan, which FFTW makes cost far more than the plan itself. So
// kvaro's results depend on its wisdom file alone only where nothing else in the process plans
// with the same FFTW library.
#include <fftw3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include "common/checked_size.hpp"
#include "spectral/fft2d_split.hpp"
#include "spectral/fft_batch.hpp"
#include "spectral/pocketfft_internal.hpp"

namespace {

constexpr std::size_t kSimdMaxLength = std::size_t(1) << 26;

int fftw_direction(int sign) noexcept { return sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD; }

bool aligned64(const void* p) noexcept { return kv::fft::Fftw<fftw_complex>::aligned(p); }
bool aligned32(const void* p) noexcept { return kv::fft::Fftw<fftwf_complex>::aligned(p); }

fftw_complex* d(kv_cf64_t* p) noexcept { return reinterpret_cast<fftw_complex*>(p); }
fftw_complex* d(const kv_cf64_t* p) noexcept {
    return reinterpret_cast<fftw_complex*>(const_cast<kv_cf64_t*>(p));
}
fftwf_complex* f(kv_cf32_t* p) noexcept { return reinterpret_cast<fftwf_complex*>(p); }
fftwf_complex* f(const kv_cf32_t* p) noexcept {
    return reinterpret_cast<fftwf_complex*>(const_cast<kv_cf32_t*>(p));
}

template <class T>
T* alloc64(std::size_t count) noexcept {
    auto bytes = kv::checked_bytes<T>(count);
    return bytes ? static_cast<T*>(fftw_malloc(*bytes)) : nullptr;
}
template <class T>
T* alloc32(std::size_t count) noexcept {
    auto bytes = kv::checked_bytes<T>(count);
    return bytes ? static_cast<T*>(fftwf_malloc(*bytes)) : nullptr;
}

// ---------------------------------------------------------------------------------------
// Wisdom

using kv::fft::Planning;

// The two precisions' FFTW calls, so the wisdom handling is written once.
struct DoubleApi {
    static char* export_text() { return fftw_export_wisdom_to_string(); }
    static int import_text(const char* t) { return fftw_import_wisdom_from_string(t); }
    static void forget() { fftw_forget_wisdom(); }
    static void time_limit(double s) { fftw_set_timelimit(s); }
};
struct SingleApi {
    static char* export_text() { return fftwf_export_wisdom_to_string(); }
    static int import_text(const char* t) { return fftwf_import_wisdom_from_string(t); }
    static void forget() { fftwf_forget_wisdom(); }
    static void time_limit(double s) { fftwf_set_timelimit(s); }
};

// kvaro's wisdom: read once from the wisdom file, grown by measuring.
struct Wisdom {
    std::mutex lock;
    bool loaded = false;
    std::int32_t status = POCKETFFT_WISDOM_NONE;
    std::string path;
    std::string text[2];  // FFTW's wisdom text, double then single precision; empty for none
};

Wisdom& wisdom() noexcept {
    static Wisdom w;
    return w;
}

template <class Api>
constexpr int precision_index() noexcept { return std::is_same_v<Api, DoubleApi> ? 0 : 1; }

constexpr char kWisdomMagic[] = "kvaro-fftw-wisdom 1\n";
constexpr const char* kPrecisionTag[2] = {"double", "single"};

std::string take_text(char* t) {
    std::string r = t ? t : "";
    std::free(t);
    return r;
}

// The file's path: KVARO_FFTW_WISDOM when set ("off": none), else fftw-wisdom in kvaro's
// directory of the user's cache.
std::string resolve_path(bool& off) {
    off = false;
    if (const char* v = std::getenv("KVARO_FFTW_WISDOM"); v && *v) {
        if (std::strcmp(v, "off") == 0) {
            off = true;
            return {};
        }
        return v;
    }
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/kvaro/fftw-wisdom";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.cache/kvaro/fftw-wisdom";
    return {};
}

// The wisdom file: the magic line, then per precision a line "<tag> <bytes>" and that many
// bytes of FFTW's wisdom text.
std::string serialise(const Wisdom& w) {
    std::string out = kWisdomMagic;
    for (int i = 0; i < 2; ++i) {
        out += kPrecisionTag[i];
        out += ' ';
        out += std::to_string(w.text[i].size());
        out += '\n';
        out += w.text[i];
    }
    return out;
}

bool parse(const std::string& file, std::string (&text)[2]) {
    std::size_t at = sizeof kWisdomMagic - 1;
    if (file.compare(0, at, kWisdomMagic) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        const std::string tag = std::string(kPrecisionTag[i]) + ' ';
        if (file.compare(at, tag.size(), tag) != 0) return false;
        at += tag.size();
        const std::size_t eol = file.find('\n', at);
        if (eol == std::string::npos || eol == at || eol - at > 19) return false;
        std::size_t bytes = 0;
        for (std::size_t k = at; k < eol; ++k) {
            if (file[k] < '0' || file[k] > '9') return false;
            bytes = bytes * 10 + static_cast<std::size_t>(file[k] - '0');
        }
        at = eol + 1;
        if (bytes > file.size() - at) return false;
        text[i] = file.substr(at, bytes);
        at += bytes;
    }
    return at == file.size();
}

// Reads the wisdom file and adds it to FFTW's tables, once; the caller holds the lock.
void load_once(Wisdom& w) {
    if (w.loaded) return;
    w.loaded = true;
    bool off = false;
    w.path = resolve_path(off);
    if (off) {
        w.status = POCKETFFT_WISDOM_OFF;
        return;
    }
    std::FILE* fp = w.path.empty() ? nullptr : std::fopen(w.path.c_str(), "rb");
    if (!fp) return;  // no wisdom stored yet
    std::string file;
    char chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, fp)) > 0;) file.append(chunk, got);
    const bool read_ok = !std::ferror(fp);
    std::fclose(fp);
    std::string text[2];
    if (!read_ok || !parse(file, text)) {
        w.status = POCKETFFT_WISDOM_INVALID;
        return;
    }
    // Wisdom of another FFTW build (or a damaged file) is refused by FFTW and ignored.
    const bool ok = (text[0].empty() || DoubleApi::import_text(text[0].c_str()) != 0) &&
                    (text[1].empty() || SingleApi::import_text(text[1].c_str()) != 0);
    if (!ok) {
        w.status = POCKETFFT_WISDOM_INVALID;
        return;
    }
    w.text[0] = std::move(text[0]);
    w.text[1] = std::move(text[1]);
    w.status = POCKETFFT_WISDOM_LOADED;
}

// Plans through `make(flags)`: from wisdom when FFTW has measured wisdom for the plan, by
// estimate otherwise. Measuring plans with FFTW_MEASURE (overwriting the arrays) and keeps the
// grown wisdom as kvaro's. Memory exhaustion on the way gives no plan.
template <class Api, class Make>
auto plan_with_wisdom(Planning how, double seconds, bool& measured, Make make) noexcept -> decltype(make(0u)) {
    measured = false;
    try {
        Wisdom& w = wisdom();
        std::lock_guard<std::mutex> guard(w.lock);
        load_once(w);
        std::string& own = w.text[precision_index<Api>()];
        if (how != Planning::stored) {
            Api::time_limit(seconds > 0.0 ? seconds : FFTW_NO_TIMELIMIT);
            auto p = make(how == Planning::patient ? FFTW_PATIENT : FFTW_MEASURE);
            Api::time_limit(FFTW_NO_TIMELIMIT);
            if (p) {
                own = take_text(Api::export_text());
                measured = true;
            }
            return p;
        }
        if (!own.empty()) {
            if (auto p = make(FFTW_MEASURE | FFTW_WISDOM_ONLY)) {
                measured = true;
                return p;
            }
        }
        return make(FFTW_ESTIMATE);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

namespace kv::fft {

fftw_plan plan_dft(const fftw_iodim64& dim, const fftw_iodim64& batch, fftw_complex* in, fftw_complex* out, int sign,
                   Planning how, double seconds, bool& measured) noexcept {
    return plan_with_wisdom<DoubleApi>(how, seconds, measured, [&](unsigned flags) {
        return fftw_plan_guru64_dft(1, &dim, batch.n > 1, &batch, in, out, fftw_direction(sign), flags);
    });
}
fftwf_plan plan_dft(const fftwf_iodim64& dim, const fftwf_iodim64& batch, fftwf_complex* in, fftwf_complex* out,
                    int sign, Planning how, double seconds, bool& measured) noexcept {
    return plan_with_wisdom<SingleApi>(how, seconds, measured, [&](unsigned flags) {
        return fftwf_plan_guru64_dft(1, &dim, batch.n > 1, &batch, in, out, fftw_direction(sign), flags);
    });
}

}  // namespace kv::fft

namespace {

void release_simd(pocketfft_plan_t* p) noexcept {
    if (p->f_plan) fftwf_destroy_plan(p->f_plan);
    fftwf_free(p->stage_a);
    fftwf_free(p->stage_b);
    p->f_plan = nullptr;
    p->stage_a = p->stage_b = nullptr;
}

// The length of a 1-D record (every function below serves 1-D records only).
std::size_t total(const pocketfft_plan_t* p) noexcept { return p->n; }

// One transform of length n: the dimension and an empty batch for plan_dft.
template <class Dim>
Dim length(std::size_t n) noexcept {
    return {static_cast<ptrdiff_t>(n), 1, 1};
}
template <class Dim>
Dim single() noexcept {
    return {1, 0, 0};
}

// Lengths with no prime factor but 2, 3 and 5: FFTW's single-precision plans of these keep the
// error of a few float roundings. Other lengths keep the widened double-precision path, whose
// result is the exact transform rounded once, so that exact inputs (an impulse, integer
// levels) keep exact, tie-preserving outputs there.
bool smooth235(std::size_t length) noexcept {
    if (length == 0) return false;
    for (std::size_t factor : {2u, 3u, 5u})
        while (length % factor == 0) length /= factor;
    return length == 1;
}

// Every plan attempts the single-precision path at the lengths above; failing to get it is
// never an error, the plan then runs single-precision input through its double-precision plan.
void try_simd_setup(pocketfft_plan_t* p, Planning how, double seconds) noexcept {
    if (!smooth235(p->n)) return;
    p->stage_a = alloc32<fftwf_complex>(total(p));
    p->stage_b = alloc32<fftwf_complex>(total(p));
    bool measured = false;
    if (p->stage_a && p->stage_b)
        p->f_plan = kv::fft::plan_dft(length<fftwf_iodim64>(p->n), single<fftwf_iodim64>(), p->stage_a, p->stage_b,
                                      p->sign, how, seconds, measured);
    if (!p->f_plan) release_simd(p);
    if (p->f_plan && measured) p->measured |= POCKETFFT_MEASURED_SINGLE;
}

pocketfft_plan_t* new_record(int sign) noexcept {
    kv::fft::make_planner_thread_safe();
    auto* p = new (std::nothrow) pocketfft_plan_t();
    if (p) p->sign = sign;
    return p;
}

// Double precision on the one out-of-place plan from the first half of `work` into the second:
// the caller's buffers directly when aligned and distinct, staged through `work` otherwise.
void run_double(pocketfft_plan_t* p, fftw_complex* work, const kv_cf64_t* in, kv_cf64_t* out) noexcept {
    const std::size_t n = total(p);
    const std::size_t bytes = n * sizeof(kv_cf64_t);
    fftw_complex* src = d(in);
    if (in == out || !aligned64(in)) {
        std::memcpy(work, in, bytes);
        src = work;
    }
    if (aligned64(out)) {
        fftw_execute_dft(p->d_plan, src, d(out));
    } else {
        fftw_execute_dft(p->d_plan, src, work + n);
        std::memcpy(out, work + n, bytes);
    }
}

// Where a staged double-precision transform leaves its result.
double* double_result(pocketfft_plan_t* p) noexcept { return reinterpret_cast<double*>(p->work + total(p)); }

// Runs the double plan on `work`, which the caller has filled.
void run_double_on_work(pocketfft_plan_t* p) noexcept { fftw_execute_dft(p->d_plan, p->work, p->work + total(p)); }

// Single precision on the SIMD plan: the caller's buffers directly when aligned, stage A / B
// otherwise; in-place calls stage the input so the one out-of-place plan serves them too.
void run_single(pocketfft_plan_t* p, const kv::fft::Stage& st, const kv_cf32_t* in, kv_cf32_t* out) noexcept {
    const std::size_t bytes = total(p) * sizeof(kv_cf32_t);
    fftwf_complex* src = f(in);
    if (in == out || !aligned32(in)) {
        std::memcpy(st.a, in, bytes);
        src = st.a;
    }
    if (aligned32(out)) {
        fftwf_execute_dft(p->f_plan, src, f(out));
    } else {
        fftwf_execute_dft(p->f_plan, src, st.b);
        std::memcpy(out, st.b, bytes);
    }
}

// Single-precision input without the SIMD plan: widened to double, transformed, narrowed back
// to the nearest float.
void run_widened(pocketfft_plan_t* p, const kv::fft::Stage& st, const kv_cf32_t* in, kv_cf32_t* out) noexcept {
    const std::size_t n = total(p), values = 2 * n;
    const float* src = &in->re;
    double* w = reinterpret_cast<double*>(st.work);
    for (std::size_t i = 0; i < values; ++i) w[i] = static_cast<double>(src[i]);
    fftw_execute_dft(p->d_plan, st.work, st.work + n);
    const double* r = reinterpret_cast<const double*>(st.work + n);
    float* dst = &out->re;
    for (std::size_t i = 0; i < values; ++i) dst[i] = static_cast<float>(r[i]);
}

// The plan's own staging buffers.
kv::fft::Stage own_stage(pocketfft_plan_t* p) noexcept { return {p->stage_a, p->stage_b, p->work}; }

// Full-scale conversion of `count` complex integer samples into `dst` (n samples, the rest
// zero). Both scale factors are powers of two, so every product is exact.
template <class Int, class Out>
void convert_iq(const Int* iq, std::size_t count, std::size_t n, Out* dst) noexcept {
    constexpr float scale = sizeof(Int) == 2 ? 3.0517578125e-05f : 0.0078125f;
    const std::size_t k = std::min(count, n);
    for (std::size_t i = 0; i < 2 * k; ++i) dst[i] = static_cast<Out>(static_cast<float>(iq[i]) * scale);
    std::fill(dst + 2 * k, dst + 2 * n, Out(0));
}

// The conversion writes straight into the buffer the transform reads.
template <class Int>
void execute_iq(pocketfft_plan_t* p, const Int* iq, std::size_t count, kv_cf32_t* out) noexcept {
    const std::size_t n = p->n;
    if (p->f_plan) {
        convert_iq(iq, count, n, reinterpret_cast<float*>(p->stage_a));
        if (aligned32(out)) {
            fftwf_execute_dft(p->f_plan, p->stage_a, f(out));
        } else {
            fftwf_execute_dft(p->f_plan, p->stage_a, p->stage_b);
            std::memcpy(out, p->stage_b, n * sizeof(kv_cf32_t));
        }
        return;
    }
    convert_iq(iq, count, n, reinterpret_cast<double*>(p->work));
    run_double_on_work(p);
    const double* r = double_result(p);
    float* o = &out->re;
    for (std::size_t i = 0; i < 2 * n; ++i) o[i] = static_cast<float>(r[i]);
}

}  // namespace

pocketfft_plan_t::~pocketfft_plan_t() {
    kv::fft::split2d_destroy(split);
    if (d_plan) fftw_destroy_plan(d_plan);
    fftw_free(work);
    release_simd(this);
}

namespace kv::fft {

// Native callers may create engines from several threads; FFTW's planner is not re-entrant
// until told so, once per precision.
void make_planner_thread_safe() noexcept {
    static const bool done = [] {
        fftw_make_planner_thread_safe();
        fftwf_make_planner_thread_safe();
        return true;
    }();
    (void)done;
}

bool simd_eligible(std::size_t length) noexcept {
    if (length < 16 || length % 16 != 0 || length > kSimdMaxLength) return false;
    for (std::size_t factor : {2u, 3u, 5u})
        while (length % factor == 0) length /= factor;
    return length == 1;
}

void execute_1d_ci16_count(pocketfft_plan_t* plan, const std::int16_t* iq, std::size_t count,
                           kv_cf32_t* out) noexcept {
    execute_iq(plan, iq, count, out);
}

void execute_1d_ci8_count(pocketfft_plan_t* plan, const std::int8_t* iq, std::size_t count,
                          kv_cf32_t* out) noexcept {
    execute_iq(plan, iq, count, out);
}

bool Stages::allocate(const pocketfft_plan_t* p, unsigned parts) noexcept {
    // Each part's share starts on a 64-byte boundary, as the plans' own buffers do.
    const auto n = kv::checked_add(total(p), 7);
    if (!n) return false;
    const auto floats = kv::checked_mul(*n & ~std::size_t(7), parts), doubles = kv::checked_mul(*n & ~std::size_t(7), 2, parts);
    if (!floats || !doubles) return false;
    if (p->f_plan && (!a.allocate(*floats, false) || !b.allocate(*floats, false))) return false;
    if (!p->f_plan && !work.allocate(*doubles, false)) return false;
    size = *n & ~std::size_t(7);
    return true;
}

Stage Stages::part(unsigned k) noexcept {
    return {a ? reinterpret_cast<fftwf_complex*>(a.data() + k * size) : nullptr,
            b ? reinterpret_cast<fftwf_complex*>(b.data() + k * size) : nullptr,
            work ? reinterpret_cast<fftw_complex*>(work.data() + 2 * k * size) : nullptr};
}

void execute_1d_cf64_staged(pocketfft_plan_t* p, fftw_complex* work, const kv_cf64_t* in, kv_cf64_t* out) noexcept {
    run_double(p, work, in, out);
}

void execute_1d_cf32_staged(pocketfft_plan_t* p, const Stage& stage, const kv_cf32_t* in, kv_cf32_t* out) noexcept {
    if (p->f_plan)
        run_single(p, stage, in, out);
    else
        run_widened(p, stage, in, out);
}

}  // namespace kv::fft

namespace {

// A 1-D (rank 1, length nx) record: the double-precision plan from the first half of `work`
// into the second, then the single-precision attempt; or a 2-D record over the row and column
// passes.
pocketfft_plan_t* make_plan(int rank, std::size_t ny, std::size_t nx, int sign, Planning how, double seconds) noexcept {
    const auto count = kv::checked_mul(ny, nx);
    if (ny == 0 || nx == 0 || !count || !kv::checked_mul(*count, 2, sizeof(fftw_complex))) return nullptr;
    pocketfft_plan_t* p = new_record(sign);
    if (!p) return nullptr;
    if (rank == 2) {
        // The row and column passes the 2-D engines run, so tuning a grid measures their plans.
        p->ny = ny;
        p->nx = nx;
        p->two_dimensional = 1;
        p->split = kv::fft::split2d_create(ny, nx, sign, nullptr, how, seconds);
        if (!p->split) {
            pocketfft_destroy_plan(p);
            return nullptr;
        }
        p->measured = kv::fft::split2d_measured(p->split) & (POCKETFFT_MEASURED_DOUBLE | POCKETFFT_MEASURED_SINGLE);
        return p;
    }
    p->n = nx;
    const std::size_t n = total(p);
    p->work = alloc64<fftw_complex>(2 * n);
    bool measured = false;
    if (p->work)
        p->d_plan = kv::fft::plan_dft(length<fftw_iodim64>(n), single<fftw_iodim64>(), p->work, p->work + n, sign, how,
                                      seconds, measured);
    if (!p->d_plan) {
        pocketfft_destroy_plan(p);
        return nullptr;
    }
    if (measured) p->measured |= POCKETFFT_MEASURED_DOUBLE;
    try_simd_setup(p, how, seconds);
    return p;
}

}  // namespace

extern "C" {

pocketfft_plan_t* pocketfft_plan_1d(std::size_t n, int sign) { return make_plan(1, n, n, sign, Planning::stored, 0.0); }

pocketfft_plan_t* pocketfft_plan_2d(std::size_t ny, std::size_t nx, int sign) {
    return make_plan(2, ny, nx, sign, Planning::stored, 0.0);
}

int32_t pocketfft_tune_1d(size_t n, int sign, double seconds) {
    return pocketfft_tune_effort(0, n, sign, seconds, POCKETFFT_EFFORT_MEASURE);
}

int32_t pocketfft_tune_2d(size_t ny, size_t nx, int sign, double seconds) {
    // A grid with no rows is refused here, not taken for a length.
    if (ny == 0) return KV_EREFUSED;
    return pocketfft_tune_effort(ny, nx, sign, seconds, POCKETFFT_EFFORT_MEASURE);
}

int32_t pocketfft_tune_effort(size_t ny, size_t nx, int sign, double seconds, int32_t effort) {
    if (effort != POCKETFFT_EFFORT_MEASURE && effort != POCKETFFT_EFFORT_PATIENT) return KV_EREFUSED;
    const Planning how = effort == POCKETFFT_EFFORT_PATIENT ? Planning::patient : Planning::measure;
    pocketfft_plan_t* p = ny == 0 ? make_plan(1, nx, nx, sign, how, seconds) : make_plan(2, ny, nx, sign, how, seconds);
    const bool ok = p != nullptr;
    // Engines of short rows also run block plans: measured beside the single ones, they keep its
    // bits far more often than estimated ones.
    if (ok && ny == 0) kv::fft::batch_measure(nx, sign, how, seconds, p->f_plan != nullptr);
    pocketfft_destroy_plan(p);
    return ok ? KV_OK : KV_EREFUSED;
}

int32_t pocketfft_plan_measured(const pocketfft_plan_t* p) {
    if (!p) return 0;
    if (p->split) return kv::fft::split2d_measured(p->split);
    return p->measured | (p->f_plan ? POCKETFFT_HAS_SINGLE : 0);
}

size_t pocketfft_wisdom_bytes(void* buf, size_t cap) {
    try {
        Wisdom& w = wisdom();
        std::lock_guard<std::mutex> guard(w.lock);
        const std::string file = serialise(w);
        if (buf) std::memcpy(buf, file.data(), std::min(cap, file.size()));
        return file.size();
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int32_t pocketfft_wisdom_status(char* path, size_t cap) {
    Wisdom& w = wisdom();
    std::lock_guard<std::mutex> guard(w.lock);
    try {
        load_once(w);
    } catch (const std::bad_alloc&) {
        return POCKETFFT_WISDOM_INVALID;
    }
    if (path && cap > 0) {
        const std::size_t k = std::min(cap - 1, w.path.size());
        std::memcpy(path, w.path.data(), k);
        path[k] = '\0';
    }
    return w.status;
}

void pocketfft_destroy_plan(pocketfft_plan_t* p) { delete p; }

int pocketfft_execute_1d(pocketfft_plan_t* p, const kv_cf64_t* in, kv_cf64_t* out) {
    run_double(p, p->work, in, out);
    return 0;
}

void pocketfft_execute_1d_cf32(pocketfft_plan_t* p, const kv_cf32_t* in, kv_cf32_t* out) {
    kv::fft::execute_1d_cf32_staged(p, own_stage(p), in, out);
}

void pocketfft_execute_1d_ci16(pocketfft_plan_t* p, const std::int16_t* iq, kv_cf32_t* out) {
    execute_iq(p, iq, p->n, out);
}

void pocketfft_execute_1d_ci8(pocketfft_plan_t* p, const std::int8_t* iq, kv_cf32_t* out) {
    execute_iq(p, iq, p->n, out);
}

void pocketfft_execute_2d(pocketfft_plan_t* p, const kv_cf64_t* in, kv_cf64_t* out) {
    kv::fft::split2d_execute_cf64(p->split, in, out);
}

void pocketfft_execute_2d_cf32(pocketfft_plan_t* p, const kv_cf32_t* in, kv_cf32_t* out) {
    kv::fft::split2d_execute_cf32(p->split, in, out);
}

}  // extern "C"
