// Ownership for the records: the one aligned heap array every record and kernel uses, and
// Handle, which owns a record of the C surface through its family's destroy function.
// Records own their members by value (RAII); nothing is freed by hand.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

#include "common/checked_size.hpp"

namespace kv {

// Heap array of trivially copyable T, 64-byte aligned so the kernels vectorise and the FFT
// library needs no staging, freed on destruction. Allocation reports failure instead of
// throwing; the size in bytes is checked for overflow.
template <class T>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    static constexpr std::size_t alignment = 64;

    Buffer() noexcept = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { std::free(data_); }

    // Allocates `count` elements, zero-filled when asked; false when the size cannot be
    // represented or memory is exhausted (the buffer is unchanged then).
    bool allocate(std::size_t count, bool zero) noexcept {
        auto bytes = checked_bytes<T>(count == 0 ? 1 : count);
        if (!bytes) return false;
        auto rounded = checked_add(*bytes, alignment - 1);
        if (!rounded) return false;
        const std::size_t size = *rounded & ~(alignment - 1);
        void* p = std::aligned_alloc(alignment, size);
        if (!p) return false;
        if (zero) std::memset(p, 0, size);
        std::free(data_);
        data_ = static_cast<T*>(p);
        size_ = count;
        return true;
    }
    // Hands the memory to the caller (who frees it with std::free); the buffer becomes empty.
    T* release() noexcept {
        T* p = data_;
        data_ = nullptr;
        size_ = 0;
        return p;
    }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    std::span<T> span() noexcept { return {data_, size_}; }
    std::span<const T> span() const noexcept { return {data_, size_}; }
    void zero() noexcept {
        if (data_) std::memset(data_, 0, size_ * sizeof(T));
    }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

namespace detail {
template <auto Destroy>
struct DestroyWith {
    template <class T>
    void operator()(T* p) const noexcept {
        Destroy(p);
    }
};
}  // namespace detail

// Owning pointer to a record of the C surface, released with its destroy function.
template <class T, auto Destroy>
using Handle = std::unique_ptr<T, detail::DestroyWith<Destroy>>;

}  // namespace kv
