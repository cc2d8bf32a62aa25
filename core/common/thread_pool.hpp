// A fixed team of worker threads for splitting one call's work into parts: made once (by an
// engine's creation), used by one caller at a time, joined when destroyed. A run allocates
// nothing: the work is a function pointer and a context. The caller and the workers claim the
// parts one by one, several per participant, so a worker the system has not scheduled yet (or
// has stopped, on a busy machine) delays nobody: the others do what is left. Waking a sleeping
// thread costs tens of microseconds, so the workers and the caller wait by spinning for a short
// while (a call's passes follow each other closely) first.
//
// Which indices a part covers depends only on the index range and the part count, and which
// participant runs it only decides which scratch (`slot`) it uses, so a kernel whose parts write
// disjoint outputs gives the same bits for every thread count.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kv {

// The thread count an `nthreads` argument asks for: itself when positive, every available core
// for zero or less.
unsigned resolve_threads(int nthreads) noexcept;

// [begin, end) of part `part` of `parts` over `count` items: contiguous, in order, sizes
// differing by at most one.
inline std::pair<std::size_t, std::size_t> part_range(std::size_t count, unsigned part, unsigned parts) noexcept {
    const std::size_t base = count / parts, extra = count % parts;
    const std::size_t begin = part * base + (part < extra ? part : extra);
    return {begin, begin + base + (part < extra ? 1 : 0)};
}

class ThreadPool {
public:
    // Part `part` of `parts`, run by participant `slot` (0 the caller, < size()).
    using Work = void (*)(void* context, unsigned part, unsigned parts, unsigned slot);

    // A team of `threads` participants (the caller and threads - 1 workers; at most
    // kMaxThreads), or null when the workers cannot be started. One participant means no worker
    // thread at all.
    static constexpr unsigned kMaxThreads = 4096;
    static constexpr unsigned kMaxParts = 65535;
    static ThreadPool* create(unsigned threads) noexcept;
    static void destroy(ThreadPool* pool) noexcept;

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    unsigned size() const noexcept { return static_cast<unsigned>(workers_.size()) + 1; }

    // Runs work(context, p, parts, slot) for p = 0 .. parts - 1 (parts <= kMaxParts), each part
    // once on some participant, and returns when every part has finished.
    void run(Work work, void* context, unsigned parts) noexcept;

    // The same with a callable taking (part, parts, slot).
    template <class F>
    void run_parts(F& body, unsigned parts) noexcept {
        run([](void* c, unsigned part, unsigned n, unsigned slot) { (*static_cast<F*>(c))(part, n, slot); }, &body,
            parts);
    }

private:
    ThreadPool() = default;
    ~ThreadPool();
    void worker_loop(unsigned slot) noexcept;
    // Claims and runs parts of generation `gen` until none is left.
    void take_parts(std::uint32_t gen, unsigned slot) noexcept;

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable finished_;
    // Written by the caller before it publishes a run in claim_; read after claiming a part of it.
    Work work_ = nullptr;
    void* context_ = nullptr;
    // The run's generation (high 32 bits), part count (16 bits) and next unclaimed part (16 bits).
    std::atomic<std::uint64_t> claim_{0};
    std::atomic<unsigned> done_{0};  // parts of the current run finished
    std::atomic<bool> stopping_{false};
    unsigned sleeping_ = 0;          // workers waiting on start_ (under mutex_)
    bool caller_sleeping_ = false;   // the caller waits on finished_ (under mutex_)
};

// Splits [0, count) into contiguous ranges over `pool` (null runs everything on the caller)
// and calls body(begin, end, scratch) for each non-empty range: one range per index when the
// team is at least as large as the count, a few per participant otherwise. `scratch` is below
// min(pool->size(), count) and distinct among ranges that run at once: the index of the
// range's own scratch. Small counts stay on the caller.
template <class F>
void parallel_parts(ThreadPool* pool, std::size_t count, F&& body) noexcept {
    constexpr std::size_t kPartsPerThread = 4;
    const std::size_t threads = pool ? pool->size() : 1;
    if (threads <= 1 || count <= 1) {
        if (count) body(std::size_t(0), count, 0u);
        return;
    }
    const bool by_part = count <= threads;
    std::size_t parts = by_part ? count : threads * kPartsPerThread;
    parts = count < parts ? count : parts;
    parts = parts < ThreadPool::kMaxParts ? parts : ThreadPool::kMaxParts;
    auto chunk = [&](unsigned part, unsigned n, unsigned slot) {
        auto [b, e] = part_range(count, part, n);
        if (b < e) body(b, e, by_part ? part : slot);
    };
    pool->run_parts(chunk, static_cast<unsigned>(parts));
}

// The same with body(begin, end).
template <class F>
void parallel_for(ThreadPool* pool, std::size_t count, F&& body) noexcept {
    parallel_parts(pool, count, [&](std::size_t b, std::size_t e, unsigned) { body(b, e); });
}

}  // namespace kv
