// Welch lanes over stored samples: each block of the stream is converted to cf32 once, into a
// buffer small enough to stay in the core's cache, and every lane folds its frames from there,
// so a sample is read from memory once however many frames overlap it. Blocks come from memory
// or from a file with positioned reads (one call per run of a recording, no interpreter lock).
#include "kvaro/iq.h"
#include "kvaro/psd.h"
#include "spectral/psd_record.hpp"

#include "common/buffer.hpp"
#include "common/checked_size.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/types.h>
#include <unistd.h>

namespace {

struct Stored {
    int (*convert)(const void*, size_t, kv_cf32_t*);
    std::size_t bytes;  // per complex sample
};

// Indexed by PSD_STORED_*.
constexpr Stored kStored[] = {
    {iq_convert_cf32_le, 8}, {iq_convert_cf32_be, 8}, {iq_convert_ci16_le, 4}, {iq_convert_ci16_be, 4},
    {iq_convert_ci8, 2},     {iq_convert_cu8, 2},     {iq_convert_cf64_le, 16}, {iq_convert_cf64_be, 16},
};
constexpr std::uint32_t kStoredCount = sizeof(kStored) / sizeof(kStored[0]);

// New samples per block: 2^15 cf32 (256 KiB) and their stored bytes (at most 512 KiB) stay in a
// 1 MiB second-level cache beside the lanes' frame and spectrum blocks. On a 2^26-sample ci16
// file (a shared machine), blocks of 2^14 to 2^16 measured alike within the noise; 2^20 ran
// about 25 % slower on 15 threads.
constexpr std::size_t kBlock = std::size_t(1) << 15;

bool lanes_fit(psd_t* const* lanes, std::size_t nlanes, std::size_t hop) noexcept {
    if (!lanes || nlanes == 0 || hop == 0) return false;
    const auto stride = kv::checked_mul(nlanes, hop);
    if (!stride) return false;
    for (std::size_t j = 0; j < nlanes; ++j)
        if (!lanes[j] || lanes[j]->n != *stride) return false;
    return true;
}

// The block loop. `fill(dst, first, count)` delivers stored samples [first, first + count) of
// the stream converted into dst and returns how many it delivered (fewer: the stream ended).
// Lane j folds the frames that start at j * hop + k * n and end within the delivered samples.
// Returns the samples delivered, or nothing folded and ~0 when the buffer cannot be allocated.
template <class Fill>
std::uint64_t run_lanes(psd_t* const* lanes, std::size_t nlanes, std::size_t hop, std::uint64_t count,
                        Fill fill) noexcept {
    const std::size_t n = lanes[0]->n;
    // Up to n - 1 samples are carried between blocks, so the buffer holds n + block.
    const std::size_t block = std::max(kBlock, n);
    const auto cap = kv::checked_add(n, block);
    kv::Buffer<kv_cf32_t> buf;
    kv::Buffer<std::uint64_t> next;  // absolute start of each lane's next frame
    if (!cap || !buf.allocate(*cap, false) || !next.allocate(nlanes, false)) return ~std::uint64_t{0};
    for (std::size_t j = 0; j < nlanes; ++j) next[j] = static_cast<std::uint64_t>(j) * hop;
    std::uint64_t base = 0;   // stream index of buf[0]
    std::size_t have = 0;     // samples in buf
    std::uint64_t read = 0;   // samples delivered so far
    kv_cf32_t* b = buf.data();
    while (read < count) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block, count - read));
        const std::size_t got = fill(b + have, read, want);
        have += got;
        read += got;
        const std::uint64_t end = base + have;
        std::uint64_t keep = end;
        for (std::size_t j = 0; j < nlanes; ++j) {
            if (next[j] + n <= end) {
                const std::uint64_t frames = (end - next[j] - n) / n + 1;
                const std::size_t at = static_cast<std::size_t>(next[j] - base);
                psd_accumulate(lanes[j], b + at, static_cast<std::size_t>(frames * n));
                next[j] += frames * n;
            }
            keep = std::min(keep, next[j]);
        }
        // What no lane has folded yet moves to the front: fewer than n samples.
        const std::size_t drop = static_cast<std::size_t>(keep - base);
        if (drop) {
            std::memmove(b, b + drop, (have - drop) * sizeof(kv_cf32_t));
            have -= drop;
            base = keep;
        }
        if (got < want) break;
    }
    return read;
}

}  // namespace

extern "C" int psd_accumulate_stored(psd_t* const* lanes, size_t nlanes, size_t hop, const void* raw,
                                     uint32_t format, size_t count) {
    if (format >= kStoredCount || !lanes_fit(lanes, nlanes, hop) || (count > 0 && !raw)) return KV_EREFUSED;
    if (!kv::checked_mul(count, kStored[format].bytes)) return KV_EREFUSED;
    const Stored& s = kStored[format];
    const auto* bytes = static_cast<const unsigned char*>(raw);
    const std::uint64_t done = run_lanes(lanes, nlanes, hop, count, [&](kv_cf32_t* dst, std::uint64_t first, std::size_t m) {
        s.convert(bytes + static_cast<std::size_t>(first) * s.bytes, m, dst);
        return m;
    });
    return done == ~std::uint64_t{0} ? KV_EREFUSED : KV_OK;
}

extern "C" int psd_accumulate_file(psd_t* const* lanes, size_t nlanes, size_t hop, int fd, uint64_t offset,
                                   uint32_t format, uint64_t count, uint64_t* delivered, int* error) {
    if (delivered) *delivered = 0;
    if (error) *error = 0;
    if (format >= kStoredCount || !lanes_fit(lanes, nlanes, hop) || fd < 0 || !delivered || !error) return KV_EREFUSED;
    const Stored& s = kStored[format];
    const std::size_t block = std::max(kBlock, lanes[0]->n);
    const auto span_bytes = kv::checked_mul(static_cast<std::size_t>(std::min<std::uint64_t>(count, SIZE_MAX)), s.bytes);
    const auto block_bytes = kv::checked_mul(block, s.bytes);
    if (!span_bytes || !block_bytes || offset > static_cast<std::uint64_t>(INT64_MAX) - *span_bytes) return KV_EREFUSED;
    kv::Buffer<unsigned char> stored;
    if (!stored.allocate(*block_bytes, false)) return KV_EREFUSED;
    int failed = 0;
    const std::uint64_t done = run_lanes(lanes, nlanes, hop, count, [&](kv_cf32_t* dst, std::uint64_t first, std::size_t m) {
        const std::size_t want = m * s.bytes;
        std::size_t got = 0;
        const auto at = static_cast<off_t>(offset + first * s.bytes);
        while (got < want) {
            const ssize_t r = ::pread(fd, stored.data() + got, want - got, at + static_cast<off_t>(got));
            if (r > 0) {
                got += static_cast<std::size_t>(r);
            } else if (r == 0) {
                break;  // the file ends here
            } else if (errno != EINTR) {
                failed = errno;
                break;
            }
        }
        const std::size_t whole = got / s.bytes;  // a sample cut by the file's end is not one
        s.convert(stored.data(), whole, dst);
        return whole;
    });
    if (done == ~std::uint64_t{0}) return KV_EREFUSED;
    *delivered = done;
    *error = failed;
    return KV_OK;
}
