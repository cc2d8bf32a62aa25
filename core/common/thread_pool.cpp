#include "common/thread_pool.hpp"

#include <chrono>
#include <new>
#include <system_error>

namespace kv {

unsigned resolve_threads(int nthreads) noexcept {
    if (nthreads > 0) return static_cast<unsigned>(nthreads);
    const unsigned cores = std::thread::hardware_concurrency();
    return cores ? cores : 1;
}

ThreadPool* ThreadPool::create(unsigned threads) noexcept {
    auto* pool = new (std::nothrow) ThreadPool();
    if (!pool) return nullptr;
    try {
        const unsigned team = threads < kMaxThreads ? threads : kMaxThreads;
        const unsigned workers = team > 1 ? team - 1 : 0;
        pool->workers_.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) pool->workers_.emplace_back([pool, i] { pool->worker_loop(i + 1); });
    } catch (const std::exception&) {  // no memory, or the system refused a thread
        destroy(pool);
        return nullptr;
    }
    return pool;
}

void ThreadPool::destroy(ThreadPool* pool) noexcept { delete pool; }

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true, std::memory_order_release);
    }
    start_.notify_all();
    for (std::thread& t : workers_) t.join();
}

namespace {

// Spins until done() or about `micros` microseconds have passed; true when done.
template <class Done>
bool spin_until(Done done, long micros) noexcept {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    for (unsigned i = 1;; ++i) {
        if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 64 == 0 && std::chrono::steady_clock::now() > limit) return done();
    }
}

constexpr long kWorkerSpinMicros = 100;   // a worker's wait for the next run before it sleeps
constexpr long kCallerSpinMicros = 1000;  // the caller's wait for parts still running before it sleeps

std::uint32_t generation_of(std::uint64_t claim) noexcept { return static_cast<std::uint32_t>(claim >> 32); }

// The claim word: the run's generation, its part count and its next unclaimed part, so a claim
// checks all three at once and a worker still holding an old word cannot claim into a new run.
std::uint64_t claim_word(std::uint32_t gen, unsigned parts, unsigned next) noexcept {
    return std::uint64_t(gen) << 32 | std::uint64_t(parts) << 16 | next;
}
unsigned parts_of(std::uint64_t claim) noexcept { return static_cast<unsigned>(claim >> 16) & 0xFFFFu; }
unsigned next_of(std::uint64_t claim) noexcept { return static_cast<unsigned>(claim) & 0xFFFFu; }

}  // namespace

void ThreadPool::take_parts(std::uint32_t gen, unsigned slot) noexcept {
    std::uint64_t c = claim_.load(std::memory_order_acquire);
    for (;;) {
        if (generation_of(c) != gen || next_of(c) >= parts_of(c)) return;
        if (!claim_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
        // Claimed: the run cannot end before this part does, so its fields stay as published.
        const unsigned parts = parts_of(c);
        work_(context_, next_of(c), parts, slot);
        const unsigned finished = done_.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (finished == parts) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (caller_sleeping_) finished_.notify_one();
            return;
        }
        c = claim_.load(std::memory_order_acquire);
    }
}

void ThreadPool::run(Work work, void* context, unsigned parts) noexcept {
    if (parts == 0) return;
    if (parts == 1 || workers_.empty()) {
        for (unsigned p = 0; p < parts; ++p) work(context, p, parts, 0);
        return;
    }
    const std::uint32_t gen = generation_of(claim_.load(std::memory_order_relaxed)) + 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_ = work;
        context_ = context;
        done_.store(0, std::memory_order_relaxed);
        claim_.store(claim_word(gen, parts, 0), std::memory_order_release);
        if (sleeping_) start_.notify_all();
    }
    take_parts(gen, 0);
    auto all_done = [&] { return done_.load(std::memory_order_acquire) == parts; };
    if (spin_until(all_done, kCallerSpinMicros)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    caller_sleeping_ = true;
    finished_.wait(lock, all_done);
    caller_sleeping_ = false;
}

// A worker acts once per generation: it claims parts until none is left, then waits for the next.
// One that wakes late finds the run's parts all claimed (or a newer generation) and touches
// nothing of it; the caller returns only once every claimed part has finished.
void ThreadPool::worker_loop(unsigned slot) noexcept {
    std::uint32_t seen = 0;
    auto stepped = [&] {
        return stopping_.load(std::memory_order_acquire) ||
               generation_of(claim_.load(std::memory_order_acquire)) != seen;
    };
    for (;;) {
        if (!spin_until(stepped, kWorkerSpinMicros)) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++sleeping_;
            start_.wait(lock, stepped);
            --sleeping_;
        }
        if (stopping_.load(std::memory_order_acquire)) return;
        seen = generation_of(claim_.load(std::memory_order_acquire));
        take_parts(seen, slot);
    }
}

}  // namespace kv
