// The thread team and the threaded 2-D transforms (run under ThreadSanitizer).
//
// 1. parallel_for and parallel_parts cover every index exactly once for many counts and team
//    sizes, no scratch index is out of range or held by two ranges at once, and a team
//    survives many runs in a row.
// 2. FFT2D engines with 1, 2, 3, 7 and all threads give bit-identical results, single and double
//    precision, for sizes that take the float plans and sizes that are widened, also with
//    misaligned and in-place buffers.
// 3. 2-D correlators on the row path (a reference in row 0 only), whole map and single lag,
//    with 1, 2, 3, 7 and all threads give bit-identical maps, frames short of a grid included.
// 4. Independent engines, each with its own team, run from several threads at once.
// 5. AGCs attached to one telemetry context and stepped from different threads publish under the
//    context's lock: every event arrives, none is torn.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/thread_pool.hpp"
#include "kvaro/agc.h"
#include "kvaro/corr2d.h"
#include "kvaro/fft.h"
#include "kvaro/kv_tlm.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

void test_parallel_for() {
    for (unsigned threads : {1u, 2u, 5u, 16u}) {
        kv::ThreadPool* pool = kv::ThreadPool::create(threads);
        check(pool && pool->size() == threads, "team size");
        for (std::size_t count : {0u, 1u, 2u, 3u, 17u, 1000u}) {
            for (int round = 0; round < 20; ++round) {
                std::vector<std::atomic<int>> hits(count);
                kv::parallel_for(pool, count, [&](std::size_t b, std::size_t e) {
                    for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
                });
                for (auto& h : hits) check(h.load() == 1, "every index once");
                // Each range's scratch index is in range and held by no other range at once.
                const std::size_t slots = count < threads ? count : threads;
                std::vector<std::atomic<bool>> busy(slots ? slots : 1);
                kv::parallel_parts(pool, count, [&](std::size_t b, std::size_t e, unsigned scratch) {
                    if (scratch >= slots) {
                        check(false, "scratch index in range");
                        return;
                    }
                    check(!busy[scratch].exchange(true), "scratch held once");
                    for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
                    busy[scratch].store(false);
                });
                for (auto& h : hits) check(h.load() == 2, "every index once per run");
            }
        }
        kv::ThreadPool::destroy(pool);
    }
    // Ranges are contiguous, ordered and balanced.
    std::size_t next = 0;
    for (unsigned p = 0; p < 7; ++p) {
        auto [b, e] = kv::part_range(100, p, 7);
        check(b == next && (e - b == 14 || e - b == 15), "part ranges");
        next = e;
    }
    check(next == 100, "parts cover the count");
}

template <class C>
std::vector<C> noise(std::size_t n, std::uint32_t seed) {
    std::vector<C> v(n);
    for (auto& c : v) {
        seed = seed * 1664525u + 1013904223u;
        c.re = static_cast<decltype(c.re)>(static_cast<int>(seed >> 8) % 2001 - 1000) / 1000;
        seed = seed * 1664525u + 1013904223u;
        c.im = static_cast<decltype(c.im)>(static_cast<int>(seed >> 8) % 2001 - 1000) / 1000;
    }
    return v;
}

template <class C, class Exec>
std::vector<C> transform(std::size_t ny, std::size_t nx, int threads, const std::vector<C>& x, Exec exec) {
    fft2d_state_t* s = fft2d_create(ny, nx, -1, threads);
    std::vector<C> out(ny * nx);
    if (!s) {
        check(false, "fft2d_create");
        return out;
    }
    exec(s, x.data(), x.size(), out.data(), out.size());
    fft2d_destroy(s);
    return out;
}

void test_bit_identical_threads() {
    const std::size_t sizes[][2] = {{64, 64}, {48, 80}, {40, 80}, {3, 4096}, {33, 17}, {5, 40}, {1, 96}};
    for (const auto& sz : sizes) {
        const std::size_t ny = sz[0], nx = sz[1];
        const auto x32 = noise<kv_cf32_t>(ny * nx, 7);
        const auto x64 = noise<kv_cf64_t>(ny * nx, 9);
        const auto one32 = transform(ny, nx, 1, x32, fft2d_execute_cf32);
        const auto one64 = transform(ny, nx, 1, x64, fft2d_execute_cf64);
        for (int threads : {2, 3, 7, 0}) {
            const auto r32 = transform(ny, nx, threads, x32, fft2d_execute_cf32);
            const auto r64 = transform(ny, nx, threads, x64, fft2d_execute_cf64);
            check(std::memcmp(r32.data(), one32.data(), r32.size() * sizeof(kv_cf32_t)) == 0, "cf32 bits");
            check(std::memcmp(r64.data(), one64.data(), r64.size() * sizeof(kv_cf64_t)) == 0, "cf64 bits");
        }
        // Input and output one sample off the plans' alignment, and in place, on a team.
        fft2d_state_t* s = fft2d_create(ny, nx, -1, 3);
        std::vector<kv_cf32_t> in32(ny * nx + 1), out32(ny * nx + 1);
        std::memcpy(in32.data() + 1, x32.data(), x32.size() * sizeof(kv_cf32_t));
        fft2d_execute_cf32(s, in32.data() + 1, ny * nx, out32.data() + 1, ny * nx);
        check(std::memcmp(out32.data() + 1, one32.data(), one32.size() * sizeof(kv_cf32_t)) == 0, "misaligned bits");
        fft2d_execute_cf32(s, in32.data() + 1, ny * nx, in32.data() + 1, ny * nx);
        check(std::memcmp(in32.data() + 1, one32.data(), one32.size() * sizeof(kv_cf32_t)) == 0, "in-place bits");
        fft2d_destroy(s);
        // DC bin against the plain sum.
        double re = 0;
        for (const auto& c : x64) re += c.re;
        check(std::fabs(one64[0].re - re) < 1e-9 * (1 + std::fabs(re)), "DC bin");
    }
}

// Two dwells of two frames each (the second frame short of the grid), every map appended.
std::vector<kv_cf32_t> row_path_maps(std::size_t ny, std::size_t nx, std::size_t nx_out, int col_out, int threads) {
    std::vector<kv_cf32_t> ref(ny * nx, kv_cf32_t{0.0f, 0.0f});
    const auto row = noise<kv_cf32_t>(nx, 3);
    for (std::size_t j = 0; j < nx; ++j) ref[j] = row[j];
    corr2d_state_t* c = corr2d_create(ref.data(), ny, nx, 2, threads, 0, nx_out, col_out);
    std::vector<kv_cf32_t> maps;
    if (!c) {
        check(false, "corr2d_create, row path");
        return maps;
    }
    std::vector<kv_cf32_t> map(corr2d_execute_max_out(c));
    for (std::uint32_t frame = 0; frame < 4; ++frame) {
        const auto x = noise<kv_cf32_t>(ny * nx, 20 + frame);
        const std::size_t len = frame % 2 ? ny * nx - nx - 3 : ny * nx;
        if (corr2d_execute(c, x.data(), len, map.data(), map.size()) == map.size())
            maps.insert(maps.end(), map.begin(), map.end());
    }
    check(maps.size() == 2 * map.size(), "two dumps");
    corr2d_destroy(c);
    return maps;
}

void test_row_path_threads() {
    const std::size_t cases[][3] = {{16, 64, 64}, {9, 48, 80}, {7, 33, 40}, {3, 16, 16}};
    for (const auto& k : cases) {
        for (int col_out : {-1, 5}) {
            const std::size_t nx_out = col_out < 0 ? k[2] : k[1];
            const auto one = row_path_maps(k[0], k[1], nx_out, col_out, 1);
            for (int threads : {2, 3, 7, 0}) {
                const auto many = row_path_maps(k[0], k[1], nx_out, col_out, threads);
                check(many.size() == one.size() &&
                          std::memcmp(many.data(), one.data(), one.size() * sizeof(kv_cf32_t)) == 0,
                      "row path bits");
            }
        }
    }
}

void test_independent_engines() {
    std::vector<std::thread> workers;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            const auto x = noise<kv_cf32_t>(32 * 48, 100 + t);
            const auto expect = transform(32, 48, 1, x, fft2d_execute_cf32);
            fft2d_state_t* s = fft2d_create(32, 48, -1, 3);
            std::vector<kv_cf32_t> out(32 * 48);
            for (int round = 0; round < 30; ++round) {
                fft2d_execute_cf32(s, x.data(), x.size(), out.data(), out.size());
                if (std::memcmp(out.data(), expect.data(), out.size() * sizeof(kv_cf32_t)) != 0) ++bad;
            }
            fft2d_destroy(s);
            // A 2-D correlator on the full 2-D path with a threaded engine pair.
            std::vector<kv_cf32_t> ref = noise<kv_cf32_t>(16 * 16, 5);
            corr2d_state_t* c = corr2d_create(ref.data(), 16, 16, 1, 2, 0, 0, -1);
            std::vector<kv_cf32_t> map(256);
            if (!c || corr2d_execute(c, ref.data(), ref.size(), map.data(), map.size()) != 256) ++bad;
            corr2d_destroy(c);
        });
    }
    for (auto& w : workers) w.join();
    check(bad.load() == 0, "independent engines");
}

void test_shared_context() {
    kv_tlm* ctx = kv_tlm_create(1 << 16);
    check(ctx != nullptr, "context");
    constexpr int kAgcs = 4;
    constexpr std::uint64_t kSamples = 8 * 1000;  // 1000 loop updates, two events each
    agc_t* agcs[kAgcs];
    char prefix[8];
    for (int i = 0; i < kAgcs; ++i) {
        agcs[i] = agc_create(0.0, 0.01, 0.05);
        std::snprintf(prefix, sizeof prefix, "a%d", i);
        check(agcs[i] && agc_set_telemetry(agcs[i], ctx, prefix, 1) == 0, "attach");
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < kAgcs; ++i) {
        workers.emplace_back([&, i] {
            std::vector<kv_cf32_t> x(kSamples, kv_cf32_t{0.5f, 0.0f});
            agc_steps(agcs[i], x.data(), x.data(), kSamples);
        });
    }
    for (auto& w : workers) w.join();
    std::vector<kv_tlm_event_t> events(kv_tlm_read_max_out(ctx));
    const std::size_t n = kv_tlm_read(ctx, 0, events.data(), events.size());
    std::vector<std::uint64_t> counts(2 * kAgcs);
    kv_tlm_demux_counts(events.data(), n, counts.data(), counts.size());
    for (std::uint64_t c : counts) check(c == kSamples / 8, "every event of every probe");
    check(kv_tlm_dropped(ctx) == 0, "nothing dropped");
    for (agc_t* a : agcs) agc_destroy(a);
    kv_tlm_destroy(ctx);
}

}  // namespace

int main() {
    test_parallel_for();
    test_bit_identical_threads();
    test_row_path_threads();
    test_independent_engines();
    test_shared_context();
    if (failures) return 1;
    std::printf("threads_split: ok\n");
    return 0;
}
