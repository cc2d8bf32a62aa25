// State snapshots: the 16-byte header and the bounded write/read cursors that every stateful
// family uses, so that no snapshot is ever written or read past its declared length.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace kv::snapshot {

static_assert(std::endian::native == std::endian::little,
              "snapshots are little-endian and written with plain copies");

inline constexpr std::size_t header_bytes = 16;

// The magic as one little-endian 32-bit word of its four characters in file order.
constexpr std::uint32_t magic(const char (&s)[5]) noexcept {
    return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
           std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

// Bounded writer over exactly `capacity` bytes. Once a field would not fit, the overflow flag
// sets and nothing further is written.
class Writer {
public:
    Writer(void* buf, std::size_t capacity) noexcept
        : buf_(static_cast<std::uint8_t*>(buf)), cap_(capacity) {}

    // Header: magic, version, marker 1, pad 0, total length (low 32 bits), reserved 0.
    void header(std::uint32_t magic_word, std::uint16_t version) noexcept {
        put<std::uint32_t>(magic_word);
        put<std::uint16_t>(version);
        put<std::uint8_t>(1);
        put<std::uint8_t>(0);
        put<std::uint32_t>(static_cast<std::uint32_t>(cap_));
        put<std::uint32_t>(0);
    }

    template <class T>
    void put(T value) noexcept {
        static_assert(std::is_trivially_copyable_v<T>);
        if (std::uint8_t* p = claim(sizeof(T))) std::memcpy(p, &value, sizeof(T));
    }

    template <class T>
    void put_array(std::span<const T> values) noexcept {
        static_assert(std::is_trivially_copyable_v<T>);
        if (values.empty()) return;
        if (std::uint8_t* p = claim(values.size_bytes())) std::memcpy(p, values.data(), values.size_bytes());
    }

    // Room for a nested component snapshot of `bytes` bytes, or null if it does not fit.
    std::uint8_t* nested(std::size_t bytes) noexcept { return claim(bytes); }

    bool overflowed() const noexcept { return overflow_; }
    std::size_t position() const noexcept { return pos_; }

private:
    std::uint8_t* claim(std::size_t k) noexcept {
        if (overflow_ || k > cap_ - pos_) {
            overflow_ = true;
            return nullptr;
        }
        std::uint8_t* p = buf_ + pos_;
        pos_ += k;
        return p;
    }

    std::uint8_t* buf_;
    std::size_t cap_;
    std::size_t pos_ = 0;
    bool overflow_ = false;
};

// True when the header at `buf` names this owner and the receiver's own length `n`.
// Checked in order: magic, exact version, marker 1, length. Pad and reserved are ignored.
inline bool header_matches(const void* buf, std::uint32_t magic_word, std::uint16_t version,
                           std::size_t n) noexcept {
    if (n < header_bytes) return false;
    const auto* b = static_cast<const std::uint8_t*>(buf);
    std::uint32_t m = 0, length = 0;
    std::uint16_t v = 0;
    std::memcpy(&m, b, 4);
    std::memcpy(&v, b + 4, 2);
    std::memcpy(&length, b + 8, 4);
    return m == magic_word && v == version && b[6] == 1 && length == static_cast<std::uint32_t>(n) &&
           n <= UINT32_MAX;
}

// Bounded reader over exactly `capacity` bytes: a field that would extend past the end reads
// as zero, and an array is then left untouched.
class Reader {
public:
    Reader(const void* buf, std::size_t capacity) noexcept
        : buf_(static_cast<const std::uint8_t*>(buf)), cap_(capacity) {}

    void skip_header() noexcept { (void)claim(header_bytes); }

    template <class T>
    T get() noexcept {
        static_assert(std::is_trivially_copyable_v<T>);
        T value{};
        if (const std::uint8_t* p = claim(sizeof(T))) std::memcpy(&value, p, sizeof(T));
        return value;
    }

    template <class T>
    void get_array(std::span<T> out) noexcept {
        static_assert(std::is_trivially_copyable_v<T>);
        if (out.empty()) return;
        if (const std::uint8_t* p = claim(out.size_bytes())) std::memcpy(out.data(), p, out.size_bytes());
    }

    // The next run of `bytes` bytes (a nested snapshot, raw slots), or null if it does not fit.
    const std::uint8_t* nested(std::size_t bytes) noexcept { return claim(bytes); }

    bool overflowed() const noexcept { return overflow_; }

private:
    const std::uint8_t* claim(std::size_t k) noexcept {
        if (overflow_ || k > cap_ - pos_) {
            overflow_ = true;
            return nullptr;
        }
        const std::uint8_t* p = buf_ + pos_;
        pos_ += k;
        return p;
    }

    const std::uint8_t* buf_;
    std::size_t cap_;
    std::size_t pos_ = 0;
    bool overflow_ = false;
};

// The outcome of one restore pass: accepted, or refused. `why` names the rule that refused
// (the field and what no run gives it), or is null for a header that does not match.
struct Verdict {
    bool accepted = false;
    const char* why = nullptr;
    explicit operator bool() const noexcept { return accepted; }
};

inline Verdict verdict_of(bool accepted) noexcept { return {accepted, nullptr}; }
inline Verdict verdict_of(Verdict v) noexcept { return v; }

// Restoring runs one description of the payload twice. The checking pass reads every field and
// applies every acceptance rule, its nested components' included, but stores nothing; only
// when it accepts does the storing pass run. A rejected snapshot so leaves the object exactly
// as it was, however deep the rule that refused it.
class Restorer {
public:
    Restorer(const void* buf, std::size_t capacity, bool storing) noexcept : in_(buf, capacity), storing_(storing) {
        in_.skip_header();
    }

    bool storing() const noexcept { return storing_; }

    // The next field, stored into `dst` in the storing pass.
    template <class T>
    void field(T& dst) noexcept {
        const T v = in_.get<T>();
        if (storing_) dst = v;
    }

    // The next field's value, for an acceptance rule or a store the owner makes itself.
    template <class T>
    T value() noexcept {
        return in_.get<T>();
    }

    // The next dst.size() elements, stored into `dst` in the storing pass.
    template <class T>
    void array(std::span<T> dst) noexcept {
        if (storing_)
            in_.get_array(dst);
        else if (!dst.empty())
            (void)in_.nested(dst.size_bytes());
    }

    // The next `k` raw bytes, or null if they do not fit.
    const std::uint8_t* bytes(std::size_t k) noexcept { return in_.nested(k); }

    // A nested component snapshot of `k` bytes, handed to the component's own pass
    // `pass(data, storing) -> bool or Verdict`; its reason becomes the owner's.
    template <class Pass>
    void component(std::size_t k, Pass&& pass) noexcept {
        const std::uint8_t* p = in_.nested(k);
        const Verdict v = p != nullptr ? verdict_of(pass(p, storing_)) : Verdict{};
        require(v.accepted, v.why);
    }

    // An acceptance rule of the owner; `why` says which field broke it. The first refusal's
    // reason is the one reported.
    void require(bool ok, const char* why = nullptr) noexcept {
        if (ok || rejected_) return;
        rejected_ = true;
        why_ = why;
    }
    bool rejected() const noexcept { return rejected_; }
    const char* why() const noexcept { return why_; }

private:
    Reader in_;
    bool storing_;
    bool rejected_ = false;
    const char* why_ = nullptr;
};

// One pass over a snapshot of `n` bytes: the header, then `payload(Restorer&)`.
template <class Payload>
Verdict restore_pass(const void* buf, std::size_t n, std::uint32_t magic_word, std::uint16_t version, bool storing,
                     Payload&& payload) noexcept {
    if (buf == nullptr || !header_matches(buf, magic_word, version, n)) return {};
    Restorer r(buf, n, storing);
    payload(r);
    return {!r.rejected(), r.why()};
}

// The result of every *_set_state: 0 restored, -4 rejected with nothing changed.
// `pass(storing) -> bool or Verdict` is the owner's restore_pass.
template <class Pass>
std::int32_t check_then_store(Pass&& pass) noexcept {
    if (!verdict_of(pass(false)).accepted) return -4;
    (void)pass(true);
    return 0;
}

// Why the checking pass refuses a snapshot: null when it accepts it or when the refusal has no
// reason beyond a header that does not match.
template <class Pass>
const char* refusal(Pass&& pass) noexcept {
    const Verdict v = verdict_of(pass(false));
    return v.accepted ? nullptr : v.why;
}

// The whole restore of an owner without nested components.
template <class Payload>
std::int32_t restore(const void* buf, std::size_t n, std::uint32_t magic_word, std::uint16_t version,
                     Payload&& payload) noexcept {
    return check_then_store(
        [&](bool storing) { return restore_pass(buf, n, magic_word, version, storing, payload); });
}

// Why restore() with the same arguments refuses the snapshot (see refusal()).
template <class Payload>
const char* restore_refusal(const void* buf, std::size_t n, std::uint32_t magic_word, std::uint16_t version,
                            Payload&& payload) noexcept {
    return refusal([&](bool storing) { return restore_pass(buf, n, magic_word, version, storing, payload); });
}

}  // namespace kv::snapshot
