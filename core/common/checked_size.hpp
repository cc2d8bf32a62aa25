// Overflow-checked size arithmetic: every buffer size in the cores goes through here, so a
// size that cannot be represented makes creation fail instead of wrapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kv {

// a * b, or nullopt when the product does not fit in size_t.
constexpr std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) noexcept {
    std::size_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// a * b * c, or nullopt on overflow.
constexpr std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b, std::size_t c) noexcept {
    auto ab = checked_mul(a, b);
    if (!ab) return std::nullopt;
    return checked_mul(*ab, c);
}

// a + b, or nullopt when the sum does not fit in size_t.
constexpr std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) noexcept {
    std::size_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Byte count of `count` elements of T, or nullopt on overflow.
template <class T>
constexpr std::optional<std::size_t> checked_bytes(std::size_t count) noexcept {
    return checked_mul(count, sizeof(T));
}

}  // namespace kv
