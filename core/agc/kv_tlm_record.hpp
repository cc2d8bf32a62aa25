// The telemetry context record and its producer-side publish, shared by kv_tlm_emit_checked and
// the AGC's inline publishing so that both go through one implementation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "common/mirrored_ring.hpp"
#include "kvaro/kv_tlm.h"

struct kv_tlm_probe_entry {
    char name[KV_TLM_NAME_MAX];  // NUL-terminated
    std::uint32_t decim;         // >= 1
    std::uint32_t counter;       // publications since this probe's last event
    // Written by the producer alone; an atomic (relaxed, same size and cost as a plain word) so
    // that a consumer reading statistics while the producer runs sees a momentary value without
    // a data race.
    std::atomic<std::uint64_t> emitted;
};

struct kv_tlm {
    kv::MirroredRing* ring;  // owned; 16-byte event records
    std::uint64_t stamp;     // copied into every event; set only by the context's owner
    std::uint32_t count;     // registered probes
    kv_tlm_probe_entry probes[KV_TLM_MAX_PROBES];
    // Producers attached to one context may run on different threads: they take turns through
    // this word (0 free, 1 taken). The owner takes a turn too to change what producers read
    // (the probe table, decimations, the ring itself), since an AGC may step on another thread
    // meanwhile; reading events never touches it.
    std::uint64_t producer_lock;
    std::uint64_t spare;  // unused, zero
};

static_assert(sizeof(kv_tlm_event_t) == 16);
static_assert(sizeof(kv_tlm_probe_entry) == 48);
static_assert(offsetof(kv_tlm, stamp) == 8 && offsetof(kv_tlm, count) == 16 &&
              offsetof(kv_tlm, probes) == 24);

namespace kv::tlm {

// The producers' turn on a context: held for one publication, a few dozen instructions, so
// waiting spins (yielding after a while) rather than sleeping.
class ProducerTurn {
public:
    explicit ProducerTurn(kv_tlm& ctx) noexcept : word_(ctx.producer_lock) {
        for (unsigned spins = 0; word_.exchange(1, std::memory_order_acquire) != 0;)
            if (++spins > 64) std::this_thread::yield();
    }
    ~ProducerTurn() { word_.store(0, std::memory_order_release); }
    ProducerTurn(const ProducerTurn&) = delete;
    ProducerTurn& operator=(const ProducerTurn&) = delete;

private:
    std::atomic_ref<std::uint64_t> word_;
};

// Producer side of one publication on a probe id known to be registered, by a caller holding
// the turn: decimate, then write one event or count it as dropped when the ring is full.
inline void publish_in_turn(kv_tlm& ctx, std::uint32_t id, double value) noexcept {
    kv_tlm_probe_entry& probe = ctx.probes[id];
    if (++probe.counter < probe.decim) return;
    probe.counter = 0;
    const kv_tlm_event_t event{ctx.stamp, static_cast<float>(value), static_cast<std::uint16_t>(id), 0};
    if (ctx.ring->write(&event, 1))
        probe.emitted.store(probe.emitted.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// One publication with its own turn. Never waits for the consumer; waits only for another
// producer's publication, or the owner's change to the context, in progress.
inline void publish(kv_tlm& ctx, std::uint32_t id, double value) noexcept {
    const ProducerTurn turn(ctx);
    publish_in_turn(ctx, id, value);
}

}  // namespace kv::tlm
