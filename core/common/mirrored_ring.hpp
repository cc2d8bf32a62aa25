// Mirrored single-producer / single-consumer ring of fixed-size elements.
//
// The storage is one anonymous memory file mapped twice, back to back, so any run of up to
// `capacity()` consecutive elements starting anywhere is one contiguous range: a writer copies
// a chunk with one memcpy and a reader hands a frame that crosses the physical end to an FFT
// as a plain pointer. Indices are free-running 64-bit counts; only offsets are masked.
//
// Internal to each library (not exported). Used by the correlation detectors (8-byte cf32
// samples, one thread in both roles) and by the telemetry context (16-byte events, one
// producer and one consumer thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kv {

// How a ring is sized and what happens when the mapping cannot be built.
struct RingCapacityRule {
    // Requested capacity in elements; must be a non-zero power of two. It is doubled until
    // the ring fills at least one page.
    std::uint64_t start = 0;
    // When building fails, retry with twice the previous start (before page rounding) as long
    // as it stays at or below this bound; 0 means no retry.
    std::uint64_t retry_limit = 0;
};

class MirroredRing;

using MirroredRingPtr = std::unique_ptr<MirroredRing>;

// The detectors' start capacity: the smallest power of two >= max(n, floor), or 0 when that
// does not exist in 64 bits.
std::uint64_t ring_start_capacity(std::uint64_t n, std::uint64_t floor) noexcept;

// Capacity after page rounding for a start capacity (a power of two), or 0 when the byte size
// of the double mapping cannot be represented.
std::uint64_t ring_page_rounded_capacity(std::size_t element_size, std::uint64_t start,
                                         std::uint64_t page_size) noexcept;

class alignas(64) MirroredRing {
public:
    // Builds a ring of `element_size`-byte elements by `rule`; null on any failure (refused
    // parameters, sizes that overflow, no memory file, no address space).
    static MirroredRingPtr create(std::size_t element_size, RingCapacityRule rule) noexcept;

    MirroredRing(const MirroredRing&) = delete;
    MirroredRing& operator=(const MirroredRing&) = delete;
    ~MirroredRing();  // unmaps both views

    std::uint64_t capacity() const noexcept { return capacity_; }
    std::size_t element_size() const noexcept { return element_size_; }

    // Producer side ------------------------------------------------------------------------
    // Elements that can be written now.
    std::uint64_t free_space() const noexcept {
        return read_index_.load(std::memory_order_acquire) + capacity_ -
               write_index_.load(std::memory_order_relaxed);
    }
    // Copies `count` elements from `src` in one copy, or, when they do not all fit, writes
    // nothing and adds `count` to the dropped count. Returns whether they were written.
    bool write(const void* src, std::uint64_t count) noexcept;

    // Consumer side ------------------------------------------------------------------------
    // Elements written and not yet consumed.
    std::uint64_t fill() const noexcept {
        return write_index_.load(std::memory_order_acquire) -
               read_index_.load(std::memory_order_relaxed);
    }
    // All readable elements, in place, oldest first: one contiguous range through the mirror.
    std::span<const std::byte> readable() const noexcept;
    // The readable elements viewed as T (sizeof(T) must equal the element size).
    template <class T>
    std::span<const T> readable_as() const noexcept {
        const std::uint64_t n = fill();
        return {reinterpret_cast<const T*>(slot(read_index_.load(std::memory_order_relaxed))),
                static_cast<std::size_t>(n)};
    }
    // Frees `count` elements (at most fill()) for the producer.
    void consume(std::uint64_t count) noexcept;

    // Either side --------------------------------------------------------------------------
    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
    // Both indices back to 0; stored data becomes unreachable, the dropped count stays.
    // Not safe while either side is working.
    void reset() noexcept;

private:
    MirroredRing() noexcept = default;  // only create() builds one

    std::byte* slot(std::uint64_t index) const noexcept {
        return base_ + (index & mask_) * element_size_;
    }

    // First cache line: the fixed geometry.
    std::byte* base_ = nullptr;
    std::uint64_t mask_ = 0;
    std::uint64_t capacity_ = 0;
    std::uint64_t reserved_ = 0;
    std::size_t element_size_ = 0;
    std::size_t mapped_bytes_ = 0;  // 2 x capacity x element size
    // Each moving counter alone on its own line, so producer and consumer never share one.
    alignas(64) std::atomic<std::uint64_t> write_index_{0};
    alignas(64) std::atomic<std::uint64_t> read_index_{0};
    alignas(64) std::atomic<std::uint64_t> dropped_{0};
};

static_assert(sizeof(MirroredRing) == 4 * 64, "one cache line for the geometry, one per counter");

}  // namespace kv
