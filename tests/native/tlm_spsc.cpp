// One producer and one consumer thread over one telemetry context (run under ThreadSanitizer).
//
// The producer publishes a running sequence number on its own probe through kv_tlm_emit_checked
// and, between them, steps an attached AGC, which publishes through the inline path. The
// consumer reads in blocks of varying size (so reads wrap the ring) and reads the counters while
// the producer runs. Every sequence number must be read at most once and in increasing order,
// and everything published must be either read or counted as dropped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "kvaro/agc.h"
#include "kvaro/kv_tlm.h"

namespace {

constexpr std::uint32_t kSequenceLength = 200000;  // exact as float32 values (< 2^24)
constexpr std::uint64_t kAgcBlock = 24;            // 3 chunks of 8: 6 events per block

int fail(const char* what) {
    std::fprintf(stderr, "FAIL: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    kv_tlm* ctx = kv_tlm_create(256);
    agc_t* agc = agc_create(0.0, 0.01, 0.05);
    if (!ctx || !agc) return fail("create");
    const int32_t seq = kv_tlm_probe(ctx, "seq", 1);
    if (seq != 0 || agc_set_telemetry(agc, ctx, "agc", 1) != 0) return fail("probes");

    std::atomic<bool> done{false};
    std::uint64_t agc_blocks = 0;

    std::thread producer([&] {
        std::vector<kv_cf32_t> block(kAgcBlock, kv_cf32_t{0.5f, -0.25f});
        for (std::uint32_t i = 0; i < kSequenceLength; ++i) {
            kv_tlm_emit_checked(ctx, static_cast<uint32_t>(seq), static_cast<double>(i));
            if (i % 97 == 0) {
                agc_steps(agc, block.data(), block.data(), kAgcBlock);
                ++agc_blocks;
            }
        }
        done.store(true, std::memory_order_release);
    });

    std::uint64_t read_total = 0, read_seq = 0, read_agc = 0, last_seen = 0;
    bool seen_any = false, ordered = true, stamps_zero = true;
    std::vector<kv_tlm_event_t> buf(300);
    std::uint64_t round = 0;
    for (;;) {
        const bool finished = done.load(std::memory_order_acquire);
        const std::uint64_t want = 1 + (round++ * 37) % 299;  // varying block sizes wrap the ring
        const std::uint64_t n = kv_tlm_read(ctx, want, buf.data(), buf.size());
        for (std::uint64_t k = 0; k < n; ++k) {
            const kv_tlm_event_t& e = buf[k];
            stamps_zero = stamps_zero && e.stamp == 0 && e.zero == 0;
            if (e.probe == static_cast<uint16_t>(seq)) {
                const auto v = static_cast<std::uint64_t>(e.value);
                if (seen_any && v <= last_seen) ordered = false;
                last_seen = v;
                seen_any = true;
                ++read_seq;
            } else {
                ++read_agc;
            }
        }
        read_total += n;
        // A momentary view of the producer's counters must be race-free. The producer counts an
        // event just after making it readable, so the view trails by at most that one event.
        const kv_tlm_stats_t s = kv_tlm_stats(ctx);
        if (s.emitted + 1 < read_total) {
            producer.join();
            return fail("emitted count far below what was read");
        }
        (void)kv_tlm_avail(ctx);
        (void)kv_tlm_emitted(ctx, seq);
        if (finished && n == 0 && kv_tlm_avail(ctx) == 0) break;
        // Once, stop reading until the producer has had to drop: on a loaded machine short pauses
        // alone may never let the ring fill, and the dropping path must run every time.
        if (round == 16) {
            while (kv_tlm_stats(ctx).dropped == 0 && !done.load(std::memory_order_acquire))
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // Pause now and then so that the ring fills up and the producer has to drop.
        if (round % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        else if (n == 0) std::this_thread::yield();
    }
    producer.join();

    const kv_tlm_stats_t s = kv_tlm_stats(ctx);
    const std::uint64_t published = kSequenceLength + 6 * agc_blocks;
    std::printf("published=%llu read=%llu dropped=%llu seq_read=%llu agc_read=%llu\n",
                static_cast<unsigned long long>(published), static_cast<unsigned long long>(read_total),
                static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(read_seq),
                static_cast<unsigned long long>(read_agc));
    if (!ordered) return fail("sequence out of order or repeated");
    if (!stamps_zero) return fail("stamp or padding altered");
    if (read_total + s.dropped != published) return fail("events neither read nor counted as dropped");
    if (s.dropped == 0 || read_seq == 0) return fail("the run exercised only one of reading and dropping");
    if (s.emitted != read_total) return fail("emitted count differs from events read");
    if (kv_tlm_emitted(ctx, seq) != read_seq) return fail("per-probe emitted count");
    agc_destroy(agc);
    kv_tlm_destroy(ctx);
    std::puts("OK");
    return 0;
}
