// A fixed team of worker threads for splitting one call's work into parts: made once (by an
// engine's creation), used by one caller at a time, joined when destroyed. A run allocates
// nothing: the work is a function pointer and a context, and the caller itself does the first part.
//
// Which part does which indices depends only on the index range and the part count, so a
// kernel whose parts write disjoint outputs gives the same bits for every thread count.
#pragma once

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
    using Work = void (*)(void* context, unsigned part, unsigned parts);

    // A team of `threads` participants (the caller and threads - 1 workers), or null when the
    // workers cannot be started. One participant means no worker thread at all.
    static ThreadPool* create(unsigned threads) noexcept;
    static void destroy(ThreadPool* pool) noexcept;

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    unsigned size() const noexcept { return static_cast<unsigned>(workers_.size()) + 1; }

    // Runs work(context, p, parts) for p = 0 .. parts - 1, parts = min(size(), wanted), and
    // returns when every part has finished. The first part (p = 0) runs on the calling thread.
    void run(Work work, void* context, unsigned wanted) noexcept;

    // The same with a callable taking (part, parts).
    template <class F>
    void run_parts(F& body, unsigned wanted) noexcept {
        run([](void* c, unsigned part, unsigned parts) { (*static_cast<F*>(c))(part, parts); }, &body, wanted);
    }

private:
    ThreadPool() = default;
    ~ThreadPool();
    void worker_loop(unsigned index) noexcept;

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable finished_;
    Work work_ = nullptr;
    void* context_ = nullptr;
    unsigned parts_ = 0;
    unsigned pending_ = 0;          // workers still busy with the current run
    std::uint64_t generation_ = 0;  // one step per run; a worker acts once per step
    bool stopping_ = false;
};

// Splits [0, count) into contiguous ranges over `pool` (null runs everything on the caller)
// and calls body(begin, end) for each non-empty range. Small counts stay on the caller.
template <class F>
void parallel_for(ThreadPool* pool, std::size_t count, F&& body) noexcept {
    const unsigned threads = pool ? pool->size() : 1;
    const unsigned parts = count < threads ? static_cast<unsigned>(count) : threads;
    if (parts <= 1) {
        if (count) body(std::size_t(0), count);
        return;
    }
    auto chunk = [&](unsigned part, unsigned n) {
        auto [b, e] = part_range(count, part, n);
        if (b < e) body(b, e);
    };
    pool->run_parts(chunk, parts);
}

}  // namespace kv
