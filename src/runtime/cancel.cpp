// The calling thread's current cancellation and the throttled check of the owning thread.
#include "runtime/cancel.hpp"

#include <time.h>

namespace rivezor::runtime {
namespace {
thread_local Cancellation* t_current = nullptr;

// The coarse clock is read from memory without a counter read (a few ns); its ticks of a few
// milliseconds are fine enough for a check every 20 ms.
std::int64_t coarse_now_ns() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

bool Cancellation::stop_requested() noexcept {
    if (stopped()) return true;
    if (std::this_thread::get_id() != owner_) return false;
    const std::int64_t now = coarse_now_ns();
    if (now < next_check_ns_) return false;
    next_check_ns_ = now + kPollIntervalNs;
    if (check_(context_)) stop_.store(true, std::memory_order_relaxed);
    return stopped();
}

Cancellation* current_cancellation() noexcept { return t_current; }

CancellationScope::CancellationScope(Cancellation* c) noexcept : previous_(t_current) { t_current = c; }
CancellationScope::~CancellationScope() { t_current = previous_; }

}  // namespace rivezor::runtime
