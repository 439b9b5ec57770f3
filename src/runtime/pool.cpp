// Worker pool internals: a queue of open loops; workers and the submitting thread claim
// loop items with atomic counters, so a caller never waits on work nobody is doing.
#include "runtime/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/cancel.hpp"
#include "runtime/environment.hpp"

namespace rivezor::runtime {
namespace {

constexpr std::size_t kMaxWorkers = 65535;

// How long a worker that has finished its part of a loop watches for the next one before it
// sleeps. A caller's queries often come back to back, and a worker woken from sleep for each
// undid most of what the second thread gains on a small index (5,000 x 128 cosine, 50 queries
// in a row after a pause, Neoverse-N1: 0.157 ms a query sleeping at once, 0.091 ms watching;
// 50 to 1,000 us all gave 0.091 ms). It yields the processor while it watches.
constexpr auto kWatchForNext = std::chrono::microseconds(100);

struct Loop {
    void (*call)(void*, std::size_t);
    void* ctx;
    std::size_t count;
    // Items cut into `shares` contiguous shares, each with its own claim counter: one share for
    // a plain loop, one per thread of work for an affine one.
    std::size_t shares = 1;
    std::unique_ptr<std::atomic<std::size_t>[]> next;
    // Workers the loop takes besides its caller, and how many have joined (under the pool's
    // lock): a worker still watching after the last loop must not make one thread too many.
    std::size_t seats = 0;
    std::size_t seats_taken = 0;
    std::atomic<std::size_t> finished{0};
    std::mutex done_mutex;
    std::condition_variable done_cv;
    std::exception_ptr error;
    std::mutex error_mutex;
    // The call the loop works for: its workers act for the same call (nested loops included),
    // and once it is stopped the items not yet started are counted as done without running.
    Cancellation* cancel;

    Loop(void (*c)(void*, std::size_t), void* x, std::size_t n, std::size_t s, std::size_t helpers)
        : call(c), ctx(x), count(n), shares(std::max<std::size_t>(std::min(s, n), 1)),
          next(new std::atomic<std::size_t>[shares]), seats(helpers), cancel(current_cancellation()) {
        for (std::size_t j = 0; j < shares; ++j) next[j].store(share_begin(j), std::memory_order_relaxed);
    }
    std::size_t share_begin(std::size_t j) const { return j * count / shares; }

    // Claims and runs items until none are left: first from share `own`, then from the others.
    void work(std::size_t own) {
        const CancellationScope scope(cancel);
        for (std::size_t step = 0; step < shares; ++step) {
            const std::size_t j = (own + step) % shares;
            const std::size_t end = share_begin(j + 1);
            for (;;) {
                const std::size_t i = next[j].fetch_add(1, std::memory_order_relaxed);
                if (i >= end) break;
                run_item(i);
            }
        }
    }
    void run_item(std::size_t i) {
        try {
            if (cancel == nullptr || !cancel->stop_requested()) call(ctx, i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
        }
        if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
            std::lock_guard<std::mutex> lock(done_mutex);
            done_cv.notify_all();
        }
    }
    bool exhausted() const {
        for (std::size_t j = 0; j < shares; ++j)
            if (next[j].load(std::memory_order_relaxed) < share_begin(j + 1)) return false;
        return true;
    }
    // A seat for a worker (1, 2, ...), or 0 when the loop has all it takes; under the pool's lock.
    std::size_t take_seat() { return seats_taken < seats ? ++seats_taken : 0; }
    // The share a worker starts from: the caller owns share 0 and the worker in seat s share s,
    // so which core reads which rows stays put from loop to loop.
    std::size_t share_of_seat(std::size_t seat) const { return seat % shares; }
};

std::mutex g_create_mutex;
std::atomic<WorkerPool*> g_pool{nullptr};
std::size_t g_installed_workers = 0;  // size asked of the pool in use; 0 before there is one
std::size_t g_inherited_workers = 0;  // in a forked child: the parent's pool size

// A child of fork() has none of the workers, and the wake-up condition variable still counts
// them as waiters, so signalling it could block forever. The child forgets the pool (it cannot
// be torn down safely, so it is leaked) and builds its own, of the parent's size, on first
// use; holding the creation lock across the fork keeps a half-built pool from being copied.
void lock_before_fork() { g_create_mutex.lock(); }
void unlock_after_fork() { g_create_mutex.unlock(); }
void forget_pool_in_child() {
    g_pool.store(nullptr, std::memory_order_relaxed);
    g_inherited_workers = g_installed_workers;
    g_installed_workers = 0;
    g_create_mutex.unlock();
}

}  // namespace

struct WorkerPool::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Loop>> open;
    std::vector<std::thread> threads;
    // Loops handed to the workers so far; watched without the lock by workers about to sleep.
    std::atomic<std::uint64_t> submitted{0};
};

namespace {

// Returns when a loop is submitted after `seen`, or when the watch is over; either way the
// caller then takes the lock and checks the queue as usual.
void watch_for_next(const std::atomic<std::uint64_t>& submitted, std::uint64_t seen) {
    const auto until = std::chrono::steady_clock::now() + kWatchForNext;
    for (unsigned i = 1; submitted.load(std::memory_order_acquire) == seen; ++i) {
        std::this_thread::yield();
        if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) return;
    }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t workers) : shared_(new Shared) {
    shared_->threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        try {
            shared_->threads.emplace_back([s = shared_] {
                for (;;) {
                    std::shared_ptr<Loop> loop;
                    std::size_t seat = 0;
                    {
                        std::unique_lock<std::mutex> lock(s->mutex);
                        s->wake.wait(lock, [&] {
                            for (; !s->open.empty(); s->open.pop_front()) {
                                Loop& front = *s->open.front();
                                if (!front.exhausted() && (seat = front.take_seat()) != 0) return true;
                            }
                            return false;
                        });
                        loop = s->open.front();
                    }
                    loop->work(loop->share_of_seat(seat));
                    loop.reset();
                    watch_for_next(s->submitted, s->submitted.load(std::memory_order_acquire));
                }
            });
        } catch (const std::system_error&) {
            // The system refused another thread: go on with the ones that started.
            break;
        }
    }
    size_ = shared_->threads.size();
    // Workers live for the whole process; they are never joined.
    for (auto& t : shared_->threads) t.detach();
}

std::size_t WorkerPool::default_size() {
    std::size_t n = 0;
    if (auto v = env_text("RAYON_NUM_THREADS"); v && parse_unsigned_decimal(*v)) {
        const std::uint64_t parsed = *parse_unsigned_decimal(*v);
        n = parsed > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(parsed, kMaxWorkers))
                       : logical_processors();
    } else if (auto c = env_text("RAYON_RS_NUM_CPUS"); c && parse_unsigned_decimal(*c).value_or(0) > 0) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(*parse_unsigned_decimal(*c), kMaxWorkers));
    } else {
        n = logical_processors();
    }
    return std::min(std::max<std::size_t>(n, 1), kMaxWorkers);
}

bool WorkerPool::install(std::size_t workers) {
    static const bool fork_handled =
        ::pthread_atfork(lock_before_fork, unlock_after_fork, forget_pool_in_child) == 0;
    (void)fork_handled;
    std::lock_guard<std::mutex> lock(g_create_mutex);
    if (g_pool.load(std::memory_order_acquire) != nullptr) return false;
    const std::size_t n = workers == 0 ? default_size() : std::min(workers, kMaxWorkers);
    g_pool.store(new WorkerPool(n), std::memory_order_release);
    g_installed_workers = n;
    return true;
}

WorkerPool* WorkerPool::existing() { return g_pool.load(std::memory_order_acquire); }

WorkerPool& WorkerPool::get_or_create() {
    WorkerPool* pool = g_pool.load(std::memory_order_acquire);
    if (pool == nullptr) {
        install(g_inherited_workers);
        pool = g_pool.load(std::memory_order_acquire);
    }
    return *pool;
}

void WorkerPool::run(std::size_t count, void (*call)(void*, std::size_t), void* ctx, bool affine) {
    // The caller is one of the pool's T threads of work: letting all T workers join it would
    // put T + 1 threads on T cores, and the one preempted holds up the loop's end.
    const std::size_t helpers = size_ > 0 && count > 1 ? std::min(count - 1, size_ - 1) : 0;
    auto loop = std::make_shared<Loop>(call, ctx, count, affine ? size() : 1, helpers);
    if (helpers > 0) {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->open.push_back(loop);
            shared_->submitted.fetch_add(1, std::memory_order_release);
        }
        for (std::size_t i = 0; i < helpers; ++i) shared_->wake.notify_one();
    }
    // The caller works on its own loop, so progress never depends on a free worker.
    loop->work(0);
    if (loop->finished.load(std::memory_order_acquire) != count) {
        for (int spin = 0; spin < 2000 && loop->finished.load(std::memory_order_acquire) != count; ++spin)
            std::this_thread::yield();
        const auto all_done = [&] { return loop->finished.load(std::memory_order_acquire) == count; };
        std::unique_lock<std::mutex> lock(loop->done_mutex);
        if (loop->cancel == nullptr) {
            loop->done_cv.wait(lock, all_done);
        } else {
            // The caller's own check keeps running while the workers finish: the stop flag it
            // raises makes them skip what they have not started.
            while (!loop->done_cv.wait_for(lock, Cancellation::kPollInterval, all_done)) {
                lock.unlock();
                (void)loop->cancel->stop_requested();
                lock.lock();
            }
        }
    }
    if (loop->error) std::rethrow_exception(loop->error);
    if (loop->cancel != nullptr && loop->cancel->stopped()) throw Cancelled{};
}

}  // namespace rivezor::runtime
