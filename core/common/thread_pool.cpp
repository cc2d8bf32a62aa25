#include "common/thread_pool.hpp"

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
        const unsigned workers = threads > 1 ? threads - 1 : 0;
        pool->workers_.reserve(workers);
        for (unsigned i = 0; i < workers; ++i)
            pool->workers_.emplace_back([pool, i] { pool->worker_loop(i + 1); });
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
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void ThreadPool::run(Work work, void* context, unsigned wanted) noexcept {
    const unsigned parts = wanted < size() ? wanted : size();
    if (parts <= 1) {
        work(context, 0, 1);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_ = work;
        context_ = context;
        parts_ = parts;
        pending_ = static_cast<unsigned>(workers_.size());
        ++generation_;
    }
    start_.notify_all();
    work(context, 0, parts);
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return pending_ == 0; });
}

// Every worker takes part in every run (those beyond the part count only report back), so a
// run ends exactly when all workers have seen it and none can still be inside the old work.
void ThreadPool::worker_loop(unsigned index) noexcept {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        const Work work = work_;
        void* const context = context_;
        const unsigned parts = parts_;
        lock.unlock();
        if (index < parts) work(context, index, parts);
        lock.lock();
        if (--pending_ == 0) finished_.notify_one();
    }
}

}  // namespace kv
