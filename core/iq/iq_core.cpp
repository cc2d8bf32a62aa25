// Stored samples to complex float32: one loop per format over the flat values, which the
// compiler vectorises, built twice (baseline and AVX2) and chosen at run time. Every value
// goes through the same float32 operations in both builds, so the choice changes only speed.
// Real formats store one value per sample: it is I, and Q is zero.
#include "kvaro/iq.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/checked_size.hpp"
#include "common/cpu_features.hpp"

namespace {

using Bytes = const unsigned char*;

inline std::uint16_t bswap(std::uint16_t u) noexcept { return __builtin_bswap16(u); }
inline std::uint32_t bswap(std::uint32_t u) noexcept { return __builtin_bswap32(u); }
inline std::uint64_t bswap(std::uint64_t u) noexcept { return __builtin_bswap64(u); }

// Value i of type V from storage of any alignment, byte-swapped when the storage order is the
// other one. memcpy keeps the access well defined; the compiler makes it a plain load.
template <class V, bool Swap = false>
inline V load(Bytes in, std::size_t i) noexcept {
    if constexpr (sizeof(V) == 1) {
        return static_cast<V>(in[i]);
    } else {
        using U = std::conditional_t<sizeof(V) == 2, std::uint16_t,
                                     std::conditional_t<sizeof(V) == 4, std::uint32_t, std::uint64_t>>;
        U u;
        std::memcpy(&u, in + i * sizeof(V), sizeof(V));
        if constexpr (Swap) u = bswap(u);
        return std::bit_cast<V>(u);
    }
}

// The per-value rule of each format. Power-of-two scales make the integer formats exact.
template <class V, bool Swap>
struct Scaled {
    float scale;
    float operator()(Bytes in, std::size_t i) const noexcept {
        return static_cast<float>(load<V, Swap>(in, i)) * scale;
    }
};

struct OffsetBinary {  // cu8: the offset subtraction is exact, the scale one rounding
    float operator()(Bytes in, std::size_t i) const noexcept {
        constexpr float kScale = static_cast<float>(1.0 / 127.5);
        return (static_cast<float>(in[i]) - 127.5f) * kScale;
    }
};

template <class V, bool Swap>
struct Narrowed {  // float64 to the nearest float32; float32 copied
    float operator()(Bytes in, std::size_t i) const noexcept {
        return static_cast<float>(load<V, Swap>(in, i));
    }
};

template <class Rule>
inline void run(Bytes __restrict in, std::size_t n, float* __restrict out, Rule rule) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = rule(in, i);
}

template <class Rule>
__attribute__((target("avx2"))) void run_avx2(Bytes __restrict in, std::size_t n, float* __restrict out,
                                              Rule rule) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = rule(in, i);
}

template <class Rule>
inline void run_real(Bytes __restrict in, std::size_t n, float* __restrict out, Rule rule) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = rule(in, i);
        out[2 * i + 1] = 0.0f;
    }
}

template <class Rule>
__attribute__((target("avx2"))) void run_real_avx2(Bytes __restrict in, std::size_t n, float* __restrict out,
                                                   Rule rule) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = rule(in, i);
        out[2 * i + 1] = 0.0f;
    }
}

template <class Rule>
int convert_real(const void* in, std::size_t count, kv_cf32_t* out, Rule rule) noexcept {
    if (!kv::checked_bytes<kv_cf32_t>(count)) return KV_EREFUSED;
    if (count == 0) return KV_OK;
    if (!in || !out) return KV_EREFUSED;
    auto* dst = reinterpret_cast<float*>(out);
    if (kv::cpu_has_avx2())
        run_real_avx2(static_cast<Bytes>(in), count, dst, rule);
    else
        run_real(static_cast<Bytes>(in), count, dst, rule);
    return KV_OK;
}

template <class Rule>
int convert(const void* in, std::size_t count, kv_cf32_t* out, Rule rule) noexcept {
    const auto values = kv::checked_mul(count, 2);
    if (!values || !kv::checked_bytes<kv_cf32_t>(count)) return KV_EREFUSED;
    if (count == 0) return KV_OK;
    if (!in || !out) return KV_EREFUSED;
    auto* dst = reinterpret_cast<float*>(out);
    if (kv::cpu_has_avx2())
        run_avx2(static_cast<Bytes>(in), *values, dst, rule);
    else
        run(static_cast<Bytes>(in), *values, dst, rule);
    return KV_OK;
}

constexpr float kScale32 = 1.0f / 2147483648.0f;  // int32 rounds to float32 first (24-bit mantissa)
constexpr float kScale16 = 1.0f / 32768.0f;
constexpr float kScale8 = 1.0f / 128.0f;

constexpr bool kSwapLe = std::endian::native != std::endian::little;
constexpr bool kSwapBe = std::endian::native != std::endian::big;

}  // namespace

extern "C" int iq_convert_ci16_le(const void* in, size_t count, kv_cf32_t* out) {
    return convert(in, count, out, Scaled<std::int16_t, kSwapLe>{kScale16});
}

extern "C" int iq_convert_ci16_be(const void* in, size_t count, kv_cf32_t* out) {
    return convert(in, count, out, Scaled<std::int16_t, kSwapBe>{kScale16});
}

extern "C" int iq_convert_ci32_le(const void* in, size_t count, kv_cf32_t* out) {
    return convert(in, count, out, Scaled<std::int32_t, kSwapLe>{kScale32});
}

extern "C" int iq_convert_ci32_be(const void* in, size_t count, kv_cf32_t* out) {
    return convert(in, count, out, Scaled<std::int32_t, kSwapBe>{kScale32});
}

extern "C" int iq_convert_ci8(const void* in, size_t count, kv_cf32_t* out) {
    return convert(in, count, out, Scaled<std::int8_t, false>{kScale8});
}

extern "C" int iq_convert_cu8(const void* in, size_t count, kv_cf32_t* out) {
    return convert(in, count, out, OffsetBinary{});
}

extern "C" int iq_convert_cf64_le(const void* in, size_t count, kv_cf32_t* out) {
    return convert(in, count, out, Narrowed<double, kSwapLe>{});
}

extern "C" int iq_convert_cf64_be(const void* in, size_t count, kv_cf32_t* out) {
    return convert(in, count, out, Narrowed<double, kSwapBe>{});
}

// The cf32 formats may run in place (out the same memory as in): each value is read before it
// is written back, without the no-alias promise of the loops above.
namespace {

template <bool Swap>
int convert_cf32(const void* in, size_t count, kv_cf32_t* out) noexcept {
    if (static_cast<const void*>(out) != in) return convert(in, count, out, Narrowed<float, Swap>{});
    const auto values = kv::checked_mul(count, 2);
    if (!values || !kv::checked_bytes<kv_cf32_t>(count)) return KV_EREFUSED;
    if constexpr (Swap) {
        auto* p = reinterpret_cast<unsigned char*>(out);
        for (std::size_t i = 0; i < *values; ++i) {
            const float v = load<float, true>(p, i);
            std::memcpy(p + i * sizeof(float), &v, sizeof(float));
        }
    }
    return KV_OK;
}

}  // namespace

extern "C" int iq_convert_cf32_le(const void* in, size_t count, kv_cf32_t* out) {
    return convert_cf32<kSwapLe>(in, count, out);
}

extern "C" int iq_convert_cf32_be(const void* in, size_t count, kv_cf32_t* out) {
    return convert_cf32<kSwapBe>(in, count, out);
}

extern "C" int iq_convert_rf32_le(const void* in, size_t count, kv_cf32_t* out) {
    return convert_real(in, count, out, Narrowed<float, kSwapLe>{});
}

extern "C" int iq_convert_rf32_be(const void* in, size_t count, kv_cf32_t* out) {
    return convert_real(in, count, out, Narrowed<float, kSwapBe>{});
}

extern "C" int iq_convert_rf64_le(const void* in, size_t count, kv_cf32_t* out) {
    return convert_real(in, count, out, Narrowed<double, kSwapLe>{});
}

extern "C" int iq_convert_rf64_be(const void* in, size_t count, kv_cf32_t* out) {
    return convert_real(in, count, out, Narrowed<double, kSwapBe>{});
}

extern "C" int iq_convert_ri32_le(const void* in, size_t count, kv_cf32_t* out) {
    return convert_real(in, count, out, Scaled<std::int32_t, kSwapLe>{kScale32});
}

extern "C" int iq_convert_ri32_be(const void* in, size_t count, kv_cf32_t* out) {
    return convert_real(in, count, out, Scaled<std::int32_t, kSwapBe>{kScale32});
}

extern "C" int iq_convert_ri16_le(const void* in, size_t count, kv_cf32_t* out) {
    return convert_real(in, count, out, Scaled<std::int16_t, kSwapLe>{kScale16});
}

extern "C" int iq_convert_ri16_be(const void* in, size_t count, kv_cf32_t* out) {
    return convert_real(in, count, out, Scaled<std::int16_t, kSwapBe>{kScale16});
}

extern "C" int iq_convert_ri8(const void* in, size_t count, kv_cf32_t* out) {
    return convert_real(in, count, out, Scaled<std::int8_t, false>{kScale8});
}

extern "C" int iq_convert_ru8(const void* in, size_t count, kv_cf32_t* out) {
    return convert_real(in, count, out, OffsetBinary{});
}
