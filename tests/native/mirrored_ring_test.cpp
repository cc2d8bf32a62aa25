// Native checks of the mirrored ring (internal, so not reachable through ctypes). Built and
// run by tests/test_ring.py; prints one line per failed check and exits non-zero on failure.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/mirrored_ring.hpp"

namespace {

int failures = 0;

#define CHECK(cond)                                                       \
    do {                                                                  \
        if (!(cond)) {                                                    \
            std::printf("%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                   \
        }                                                                 \
    } while (0)

using kv::MirroredRing;
using kv::RingCapacityRule;

struct Event {
    std::uint64_t stamp;
    float value;
    std::uint16_t id;
    std::uint16_t pad;
};
static_assert(sizeof(Event) == 16);

void capacity_rules() {
    // Detector start capacities: next power of two >= max(n, 512).
    CHECK(kv::ring_start_capacity(8, 512) == 512);
    CHECK(kv::ring_start_capacity(512, 512) == 512);
    CHECK(kv::ring_start_capacity(513, 512) == 1024);
    CHECK(kv::ring_start_capacity(5000, 512) == 8192);
    CHECK(kv::ring_start_capacity((std::uint64_t{1} << 63) + 1, 512) == 0);
    CHECK(kv::ring_start_capacity(UINT64_MAX, 512) == 0);
    // Page rounding for 8-byte samples and 16-byte events on several page sizes.
    CHECK(kv::ring_page_rounded_capacity(8, 512, 4096) == 512);
    CHECK(kv::ring_page_rounded_capacity(8, 512, 16384) == 2048);
    CHECK(kv::ring_page_rounded_capacity(8, 512, 65536) == 8192);
    CHECK(kv::ring_page_rounded_capacity(8, 8192, 4096) == 8192);
    CHECK(kv::ring_page_rounded_capacity(16, 1, 4096) == 256);
    CHECK(kv::ring_page_rounded_capacity(16, 4096, 4096) == 4096);
    // Not a power of two, or a byte size (twice, for the mirror) that overflows: refused.
    CHECK(kv::ring_page_rounded_capacity(16, 3, 4096) == 0);
    CHECK(kv::ring_page_rounded_capacity(16, 0, 4096) == 0);
    CHECK(kv::ring_page_rounded_capacity(16, std::uint64_t{1} << 60, 4096) == 0);
    CHECK(kv::ring_page_rounded_capacity(8, std::uint64_t{1} << 60, 4096) == 0);
    CHECK(kv::ring_page_rounded_capacity(8, std::uint64_t{1} << 59, 4096) == std::uint64_t{1} << 59);
}

void creation() {
    const long page = sysconf(_SC_PAGESIZE);
    auto ring = MirroredRing::create(8, {512, 0});
    CHECK(ring != nullptr);
    if (ring) {
        CHECK(ring->capacity() * 8 >= static_cast<std::uint64_t>(page));
        CHECK(ring->capacity() >= 512);
        CHECK(ring->element_size() == 8);
        CHECK(ring->fill() == 0);
        CHECK(ring->free_space() == ring->capacity());
        CHECK(ring->dropped() == 0);
        CHECK(reinterpret_cast<std::uintptr_t>(ring.get()) % 64 == 0);
    }
    CHECK(MirroredRing::create(16, {3, 0}) == nullptr);
    CHECK(MirroredRing::create(16, {0, 0}) == nullptr);
    CHECK(MirroredRing::create(0, {512, 0}) == nullptr);
    CHECK(MirroredRing::create(16, {std::uint64_t{1} << 62, 0}) == nullptr);
    // Far more address space than exists: every attempt fails, the retry stops at the limit.
    CHECK(MirroredRing::create(8, {std::uint64_t{1} << 56, std::uint64_t{1} << 58}) == nullptr);
}

void mirror_and_wrap() {
    auto ring = MirroredRing::create(8, {512, 0});
    CHECK(ring != nullptr);
    if (!ring) return;
    const std::uint64_t cap = ring->capacity();
    // Advance to 5 elements short of the physical end.
    std::vector<std::uint64_t> filler(cap - 5);
    for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = 1000000 + i;
    CHECK(ring->write(filler.data(), filler.size()));
    ring->consume(filler.size());
    CHECK(ring->fill() == 0);

    std::uint64_t ten[10];
    for (int i = 0; i < 10; ++i) ten[i] = 7 * i + 3;
    CHECK(ring->write(ten, 10));
    CHECK(ring->fill() == 10);
    auto frame = ring->readable_as<std::uint64_t>();
    CHECK(frame.size() == 10);
    CHECK(std::memcmp(frame.data(), ten, sizeof ten) == 0);  // contiguous across the end
    CHECK(ring->readable().size() == 80);
    CHECK(static_cast<const void*>(ring->readable().data()) == static_cast<const void*>(frame.data()));
    // The wrapped tail really lives at the start of the first view (same physical pages).
    auto head = reinterpret_cast<const std::uint64_t*>(frame.data() + 5) - cap;
    CHECK(head[0] == ten[5] && head[4] == ten[9]);
    ring->consume(4);
    CHECK(ring->fill() == 6);
    CHECK(ring->readable_as<std::uint64_t>()[0] == ten[4]);
    // Consuming more than is held stops at the write index.
    ring->consume(100);
    CHECK(ring->fill() == 0);
    CHECK(ring->free_space() == cap);
}

void full_ring_and_reset() {
    auto ring = MirroredRing::create(16, {1, 0});
    CHECK(ring != nullptr);
    if (!ring) return;
    const std::uint64_t cap = ring->capacity();
    std::vector<Event> events(cap + 7);
    for (std::size_t i = 0; i < events.size(); ++i) events[i] = {i, float(i), std::uint16_t(i % 64), 0};
    CHECK(ring->write(events.data(), cap - 3));
    // Does not fit: nothing written, dropped grows by exactly the count.
    CHECK(!ring->write(events.data(), 4));
    CHECK(ring->dropped() == 4);
    CHECK(ring->fill() == cap - 3);
    CHECK(ring->write(events.data() + cap - 3, 3));
    CHECK(ring->free_space() == 0);
    CHECK(!ring->write(events.data(), 1));
    CHECK(ring->dropped() == 5);
    auto all = ring->readable_as<Event>();
    CHECK(all.size() == cap);
    CHECK(all[cap - 1].stamp == cap - 1);
    // A zero-element write always succeeds and changes nothing.
    CHECK(ring->write(nullptr, 0));
    ring->reset();
    CHECK(ring->fill() == 0);
    CHECK(ring->free_space() == cap);
    CHECK(ring->dropped() == 5);
}

// One producer thread, one consumer thread: every element is either read once, in order, or
// counted as dropped.
void two_threads() {
    auto ring = MirroredRing::create(16, {256, 0});
    CHECK(ring != nullptr);
    if (!ring) return;
    constexpr std::uint64_t total = 200000;
    std::uint64_t written = 0;
    std::thread producer([&] {
        Event block[7];
        for (std::uint64_t next = 0; next < total;) {
            const std::uint64_t k = (next % 7) + 1 < total - next ? (next % 7) + 1 : total - next;
            for (std::uint64_t i = 0; i < k; ++i) block[i] = {next + i, 0.0f, 0, 0};
            if (ring->write(block, k)) written += k;
            next += k;
        }
    });
    std::uint64_t expect_min = 0, read = 0;
    bool in_order = true;
    for (;;) {
        auto span = ring->readable_as<Event>();
        for (const Event& e : span) {
            if (e.stamp < expect_min) in_order = false;
            expect_min = e.stamp + 1;
        }
        read += span.size();
        ring->consume(span.size());
        if (expect_min == total) break;
        if (read + ring->dropped() == total && ring->fill() == 0) break;
    }
    producer.join();
    CHECK(in_order);
    CHECK(read == written);
    CHECK(read + ring->dropped() == total);
}

}  // namespace

int main() {
    capacity_rules();
    creation();
    mirror_and_wrap();
    full_ring_and_reset();
    two_threads();
    if (failures == 0) std::printf("ok\n");
    return failures == 0 ? 0 : 1;
}
