// Mirrored ring: one anonymous memory file mapped twice back to back.
#include "common/mirrored_ring.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <new>

#include "common/checked_size.hpp"

namespace kv {

namespace {

// One attempt at the double mapping of `bytes` bytes (a whole number of pages). Returns the
// base of the 2 x bytes range, or null after undoing every step taken.
std::byte* map_mirrored(std::size_t bytes) noexcept {
    const auto twice = checked_mul(bytes, 2);
    if (!twice) return nullptr;
    // An anonymous memory file: no descriptor stays open and nothing touches a file system.
    const int fd = memfd_create("kv_shm", 0);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        close(fd);
        return nullptr;
    }
    // Reserve the whole range first so the two views land exactly next to each other.
    void* reserved = mmap(nullptr, *twice, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED || reserved == nullptr) {
        if (reserved != MAP_FAILED) munmap(reserved, *twice);
        close(fd);
        return nullptr;
    }
    auto* base = static_cast<std::byte*>(reserved);
    void* first = mmap(base, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    void* second = first == MAP_FAILED
                       ? MAP_FAILED
                       : mmap(base + bytes, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    close(fd);  // the shared mappings keep the memory alive
    if (first == MAP_FAILED || second == MAP_FAILED) {
        munmap(base, *twice);
        return nullptr;
    }
    return base;
}

bool is_power_of_two(std::uint64_t v) noexcept { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

std::uint64_t ring_start_capacity(std::uint64_t n, std::uint64_t floor) noexcept {
    const std::uint64_t want = n > floor ? n : floor;
    if (want > (std::uint64_t{1} << 63)) return 0;
    return std::bit_ceil(want == 0 ? std::uint64_t{1} : want);
}

std::uint64_t ring_page_rounded_capacity(std::size_t element_size, std::uint64_t start,
                                         std::uint64_t page_size) noexcept {
    if (element_size == 0 || !is_power_of_two(start)) return 0;
    std::uint64_t q = start;
    for (;;) {
        const auto bytes = checked_mul(static_cast<std::size_t>(q), element_size);
        // The double mapping must be representable too.
        if (!bytes || !checked_mul(*bytes, 2)) return 0;
        if (*bytes >= page_size) break;
        if (q > (std::uint64_t{1} << 62)) return 0;
        q *= 2;
    }
    return q;
}

MirroredRingPtr MirroredRing::create(std::size_t element_size, RingCapacityRule rule) noexcept {
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || element_size == 0 || !is_power_of_two(rule.start)) return nullptr;

    std::uint64_t start = rule.start;
    for (;;) {
        const std::uint64_t q =
            ring_page_rounded_capacity(element_size, start, static_cast<std::uint64_t>(page));
        if (q != 0) {
            const std::size_t bytes = static_cast<std::size_t>(q) * element_size;  // checked above
            if (std::byte* base = map_mirrored(bytes)) {
                MirroredRingPtr ring(new (std::nothrow) MirroredRing());
                if (!ring) {
                    munmap(base, 2 * bytes);
                    return nullptr;
                }
                ring->base_ = base;
                ring->mask_ = q - 1;
                ring->capacity_ = q;
                ring->element_size_ = element_size;
                ring->mapped_bytes_ = 2 * bytes;
                return ring;
            }
        }
        if (rule.retry_limit == 0 || start > rule.retry_limit / 2) return nullptr;
        start *= 2;
    }
}

MirroredRing::~MirroredRing() {
    if (base_) munmap(base_, mapped_bytes_);
}

bool MirroredRing::write(const void* src, std::uint64_t count) noexcept {
    const std::uint64_t w = write_index_.load(std::memory_order_relaxed);  // producer's own
    const std::uint64_t r = read_index_.load(std::memory_order_acquire);
    if (count > r + capacity_ - w) {
        dropped_.fetch_add(count, std::memory_order_relaxed);
        return false;
    }
    if (count != 0) std::memcpy(slot(w), src, static_cast<std::size_t>(count) * element_size_);
    write_index_.store(w + count, std::memory_order_release);
    return true;
}

std::span<const std::byte> MirroredRing::readable() const noexcept {
    const std::uint64_t w = write_index_.load(std::memory_order_acquire);
    const std::uint64_t r = read_index_.load(std::memory_order_relaxed);  // consumer's own
    return {slot(r), static_cast<std::size_t>(w - r) * element_size_};
}

void MirroredRing::consume(std::uint64_t count) noexcept {
    const std::uint64_t w = write_index_.load(std::memory_order_acquire);
    const std::uint64_t r = read_index_.load(std::memory_order_relaxed);
    // Never run the read index past what was written: that would break 0 <= fill <= capacity.
    if (count > w - r) count = w - r;
    read_index_.store(r + count, std::memory_order_release);
}

void MirroredRing::reset() noexcept {
    write_index_.store(0, std::memory_order_release);
    read_index_.store(0, std::memory_order_release);
}

}  // namespace kv
