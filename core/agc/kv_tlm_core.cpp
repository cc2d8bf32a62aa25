// Telemetry context: the probe table, publishing, reading, resizing and splitting of events.
// The event storage is the shared mirrored ring, so a block of events is read with one copy
// even when it wraps the physical end of the ring.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "agc/kv_tlm_record.hpp"
#include "common/checked_size.hpp"

namespace {

// Producers publish values under probe ids, a decimation counter per probe decides which become
// ring events, and a consumer copies those events out and splits them by id. A name is looked up
// once, and its index in the probe table then serves as its id; entries are never removed here, so
// ids stay valid as long as the context. Changes to the table or the ring pointer happen inside a
// ProducerTurn, which also guards publications. Reads take no turn, so reading and resizing belong
// to one thread.
constexpr std::size_t kEventBytes = sizeof(kv_tlm_event_t);

kv::MirroredRing* build_ring(std::uint64_t capacity) noexcept {
    // The ring refuses capacities whose double mapping cannot be represented in 64 bits.
    return kv::MirroredRing::create(kEventBytes, kv::RingCapacityRule{capacity, 0}).release();
}

void release_ring(kv::MirroredRing* ring) noexcept { delete ring; }

// Length of `name` if it fits a probe entry (at most 31 characters), else -1.
int fitting_length(const char* name) noexcept {
    // The scan stops at KV_TLM_NAME_MAX bytes; reaching that limit means no room is left for the
    // terminating NUL.
    const std::size_t n = strnlen(name, KV_TLM_NAME_MAX);
    return n < KV_TLM_NAME_MAX ? static_cast<int>(n) : -1;
}

// Needs decim >= 1, which callers check, since decim - 1 would wrap. With decim 4 the counter
// starts at 3: the next publication raises it to 4 and emits, then three are skipped.
void arm(kv_tlm_probe_entry& p, std::uint32_t decim) noexcept {
    p.decim = decim;
    p.counter = decim - 1;  // the next publication produces an event
}

bool known(const kv_tlm* ctx, std::int64_t id) noexcept {
    return ctx != nullptr && id >= 0 && id < static_cast<std::int64_t>(ctx->count);
}

}  // namespace

extern "C" {

kv_tlm* kv_tlm_create(size_t capacity) {
    // A power of two shares no bit with its predecessor: 16 & 15 is 0, while 12 & 11 is 8 and is
    // refused.
    if (capacity == 0 || (capacity & (capacity - 1)) != 0) return nullptr;
    kv::MirroredRing* ring = build_ring(capacity);
    if (ring == nullptr) return nullptr;
    auto* ctx = new (std::nothrow) kv_tlm{};
    if (ctx == nullptr) {
        release_ring(ring);
        return nullptr;
    }
    ctx->ring = ring;
    return ctx;
}

// No turn is taken, so producers must be finished and AGCs bound to this context unbound first;
// they only borrow the pointer.
void kv_tlm_destroy(kv_tlm* ctx) {
    if (ctx == nullptr) return;
    release_ring(ctx->ring);
    delete ctx;
}

int32_t kv_tlm_probe_id(const kv_tlm* ctx, const char* name) {
    if (ctx == nullptr || name == nullptr) return KV_EREFUSED;
    for (std::uint32_t i = 0; i < ctx->count; ++i)
        if (std::strcmp(ctx->probes[i].name, name) == 0) return static_cast<int32_t>(i);
    return KV_EREFUSED;
}

int32_t kv_tlm_probe(kv_tlm* ctx, const char* name, uint32_t decim) {
    if (ctx == nullptr || name == nullptr || decim == 0) return KV_EREFUSED;
    const int length = fitting_length(name);
    if (length < 0) return KV_EREFUSED;
    const int32_t existing = kv_tlm_probe_id(ctx, name);
    const kv::tlm::ProducerTurn turn(*ctx);
    // Registering a known name again keeps its id and emitted count and only restarts its
    // decimation.
    if (existing >= 0) {
        arm(ctx->probes[existing], decim);
        return existing;
    }
    if (ctx->count >= KV_TLM_MAX_PROBES) return KV_EREFUSED;
    const std::uint32_t id = ctx->count++;
    kv_tlm_probe_entry& p = ctx->probes[id];
    std::memset(p.name, 0, sizeof p.name);
    // The copy leaves out the NUL; the zeroed field supplies it, as length is below the field
    // size.
    std::memcpy(p.name, name, static_cast<std::size_t>(length));
    p.emitted.store(0, std::memory_order_relaxed);
    arm(p, decim);
    return static_cast<int32_t>(id);
}

int32_t kv_tlm_set_decim(kv_tlm* ctx, const char* name, uint32_t decim) {
    const int32_t id = kv_tlm_probe_id(ctx, name);
    // A null context or name also ends here, because the lookup returns a negative id for it.
    if (id < 0 || decim == 0) return KV_EREFUSED;
    const kv::tlm::ProducerTurn turn(*ctx);
    arm(ctx->probes[id], decim);
    return KV_OK;
}

int32_t kv_tlm_emit_checked(kv_tlm* ctx, uint32_t id, double value) {
    if (ctx == nullptr) return KV_EREFUSED;
    const kv::tlm::ProducerTurn turn(*ctx);  // the probe count is the owner's, changed in a turn
    if (id >= ctx->count) return KV_EREFUSED;
    // The turn is not re-entrant: calling publish() here would spin forever. KV_OK also covers a
    // value that was decimated away or dropped.
    kv::tlm::publish_in_turn(*ctx, id, value);
    return KV_OK;
}

const char* kv_tlm_probe_name(const kv_tlm* ctx, int32_t id) {
    return known(ctx, id) ? ctx->probes[id].name : nullptr;
}

uint32_t kv_tlm_probe_count(const kv_tlm* ctx) { return ctx != nullptr ? ctx->count : 0; }

int32_t kv_tlm_probe_id_at(const kv_tlm* ctx, size_t index) {
    if (ctx == nullptr || index >= ctx->count) return KV_EREFUSED;
    return static_cast<int32_t>(index);
}

uint64_t kv_tlm_capacity(const kv_tlm* ctx) { return ctx != nullptr ? ctx->ring->capacity() : 0; }

// Each update yields at most one event per probe, so 1000 updates of 3 probes give 3000; an
// overflowing product saturates.
uint64_t kv_tlm_block_bound(const kv_tlm* ctx, uint64_t updates) {
    if (ctx == nullptr || updates == 0 || ctx->count == 0) return 0;
    const auto bound = kv::checked_mul(updates, ctx->count);
    return bound ? *bound : UINT64_MAX;
}

uint64_t kv_tlm_avail(const kv_tlm* ctx) { return ctx != nullptr ? ctx->ring->fill() : 0; }

uint64_t kv_tlm_read_max_out(const kv_tlm* ctx) { return kv_tlm_avail(ctx); }

uint64_t kv_tlm_read(kv_tlm* ctx, uint64_t max_events, kv_tlm_event_t* dst, uint64_t dst_cap) {
    if (ctx == nullptr || dst == nullptr) return 0;
    const auto waiting = ctx->ring->readable_as<kv_tlm_event_t>();
    std::uint64_t n = waiting.size();
    // Zero means no limit here, whereas a dst_cap of zero reads nothing. With 100 waiting,
    // max_events 0 and dst_cap 64, 64 are copied and 36 stay.
    if (max_events != 0 && max_events < n) n = max_events;
    if (dst_cap < n) n = dst_cap;
    if (n == 0) return 0;
    std::memcpy(dst, waiting.data(), static_cast<std::size_t>(n) * kEventBytes);  // one copy, through the mirror
    // Consuming only after the copy keeps producers from reusing the slots while they are being
    // read.
    ctx->ring->consume(n);
    return n;
}

// Only grows. Events still waiting are not carried over, so read them first.
int32_t kv_tlm_resize(kv_tlm* ctx, uint64_t capacity) {
    if (ctx == nullptr) return KV_EREFUSED;
    if (ctx->ring->capacity() >= capacity) return KV_OK;
    // Above 2^63 bit_ceil has no 64-bit result; below, 1000 becomes 1024.
    if (capacity > (std::uint64_t{1} << 63)) return KV_EREFUSED;
    kv::MirroredRing* fresh = build_ring(std::bit_ceil(capacity));
    if (fresh == nullptr) return KV_EREFUSED;  // the old ring stays in use
    kv::MirroredRing* old = nullptr;
    {
        // An AGC on another thread may be writing into the old ring: swap between publications.
        const kv::tlm::ProducerTurn turn(*ctx);
        old = std::exchange(ctx->ring, fresh);
    }
    // Publishers fetch the ring pointer inside their turn, so after the swap none can still hold
    // the old one.
    release_ring(old);
    return KV_OK;
}

void kv_tlm_demux_counts(const kv_tlm_event_t* events, uint64_t n, uint64_t* counts, uint64_t k) {
    if (counts == nullptr || k == 0) return;
    // Cleared before the events check, so null events still give valid zero counts.
    std::fill_n(counts, k, std::uint64_t{0});
    if (events == nullptr) return;
    for (std::uint64_t i = 0; i < n; ++i)
        if (events[i].probe < k) ++counts[events[i].probe];
}

void kv_tlm_demux(const kv_tlm_event_t* events, uint64_t n, float* const* values,
                  uint64_t* const* stamps, const uint64_t* caps, uint64_t k) {
    if (caps == nullptr || k == 0 || events == nullptr) return;
    // Bounds the index into fill, which has KV_TLM_MAX_PROBES slots.
    const std::uint64_t served = k < KV_TLM_MAX_PROBES ? k : KV_TLM_MAX_PROBES;
    std::uint64_t fill[KV_TLM_MAX_PROBES] = {};
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint16_t p = events[i].probe;
        if (p >= served || fill[p] >= caps[p]) continue;
        if (values != nullptr && values[p] != nullptr) values[p][fill[p]] = events[i].value;
        if (stamps != nullptr && stamps[p] != nullptr) stamps[p][fill[p]] = events[i].stamp;
        // Advances even when an output array is null, so values and stamps of one event share an
        // index and caps applies to both.
        ++fill[p];
    }
}

uint64_t kv_tlm_dropped(const kv_tlm* ctx) { return ctx != nullptr ? ctx->ring->dropped() : 0; }

kv_tlm_stats_t kv_tlm_stats(const kv_tlm* ctx) {
    kv_tlm_stats_t s{};
    if (ctx == nullptr) return s;
    // Summed without a turn, so the total may lag behind running producers.
    for (std::uint32_t i = 0; i < ctx->count; ++i) s.emitted += ctx->probes[i].emitted.load(std::memory_order_relaxed);
    s.dropped = ctx->ring->dropped();
    s.capacity = ctx->ring->capacity();
    s.probes = ctx->count;
    return s;
}

uint64_t kv_tlm_emitted(const kv_tlm* ctx, int32_t id) {
    return known(ctx, id) ? ctx->probes[id].emitted.load(std::memory_order_relaxed) : 0;
}

}  // extern "C"
