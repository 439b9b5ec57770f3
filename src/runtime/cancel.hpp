// Stopping a long call early: the caller's edge supplies a check for its own thread, the pool
// hands the resulting stop flag to the workers of every loop, and long loops test it per block.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace rivezor::runtime {

// Thrown at a cancellation point once the call is stopped. Deliberately not a std::exception:
// the engine's handlers turn those into messages, and a stop must reach the edge unchanged.
struct Cancelled {};

// One call's stop flag and the check that may raise it. Only the thread that created it runs
// the check (it may take the interpreter lock or run signal handlers), at most once per
// kPollInterval; every other thread only reads the flag, a relaxed load.
class Cancellation {
public:
    using Check = bool (*)(void* context);  // true: stop the call
    static constexpr auto kPollInterval = std::chrono::milliseconds(20);
    static constexpr std::int64_t kPollIntervalNs = 20'000'000;

    Cancellation(Check check, void* context)
        : check_(check), context_(context), owner_(std::this_thread::get_id()) {}
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    // On the owning thread, runs the check when it is due; anywhere, whether the call stops.
    bool stop_requested() noexcept;
    bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }

private:
    Check check_;
    void* context_;
    std::thread::id owner_;
    std::int64_t next_check_ns_ = 0;
    std::atomic<bool> stop_{false};
};

// The cancellation of the call the calling thread works for (nullptr: none).
Cancellation* current_cancellation() noexcept;

// Makes `c` the calling thread's current cancellation for the scope's lifetime.
class CancellationScope {
public:
    explicit CancellationScope(Cancellation* c) noexcept;
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    Cancellation* previous_;
};

// How often a loop over single rows reaches a cancellation point: a fraction of a millisecond
// of scoring at any width worth the name, and a negligible share of the loop's work.
inline constexpr std::size_t kRowsPerCancellationPoint = 4096;

// Throws Cancelled when the current call is to stop; a no-op outside any call that can be.
inline void cancellation_point() {
    Cancellation* c = current_cancellation();
    if (c != nullptr && c->stop_requested()) throw Cancelled{};
}

}  // namespace rivezor::runtime
