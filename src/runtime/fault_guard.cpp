// The bus-error handler and its registry of guarded mappings: fixed blocks of slots read by the
// handler without locks or allocation, filled and cleared under a mutex by the owners.
#include "runtime/fault_guard.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace rivezor::runtime {
namespace {

struct Slot {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};  // 0: free
    std::atomic<bool> faulted{false};
};

// Blocks are never freed, so the handler may walk them at any moment; a process needs as many
// as it has engines open at once.
struct SlotBlock {
    static constexpr std::size_t kSlots = 256;
    Slot slots[kSlots];
    std::atomic<SlotBlock*> next{nullptr};
};

SlotBlock g_first_block;
std::mutex g_registry_mutex;
struct sigaction g_previous {};
std::uintptr_t g_page_mask = 0;
bool g_installed = false;

Slot* slot_holding(std::uintptr_t address) {
    for (SlotBlock* block = &g_first_block; block != nullptr; block = block->next.load(std::memory_order_acquire))
        for (Slot& slot : block->slots) {
            const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
            if (end != 0 && address >= slot.begin.load(std::memory_order_relaxed) && address < end) return &slot;
        }
    return nullptr;
}

// What the process would have done without us: the previous handler, or the default action.
void pass_on(int signal_number, siginfo_t* info, void* context) {
    if (g_previous.sa_flags & SA_SIGINFO) {
        g_previous.sa_sigaction(signal_number, info, context);
        return;
    }
    const auto handler = g_previous.sa_handler;
    if (handler != SIG_DFL && handler != SIG_IGN) {
        handler(signal_number);
        return;
    }
    // A signal sent by a process (si_code <= 0) that was ignored stays ignored; a fault cannot be.
    if (handler == SIG_IGN && info->si_code <= 0) return;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal_number, &fallback, nullptr);
    // A fault recurs when the instruction is retried, now with the default action; a sent
    // signal has to be sent again.
    if (info->si_code <= 0) ::raise(signal_number);
}

// Only async-signal-safe calls: an atomic walk of the registry and one mmap.
void on_bus_error(int signal_number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    if (info != nullptr && info->si_code > 0) {
        const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        if (Slot* slot = slot_holding(address)) {
            // The file ends before this page, so every later page of the mapping lies past the
            // end as well: one replacement answers them all.
            const std::uintptr_t page = address & g_page_mask;
            const std::uintptr_t end = slot->end.load(std::memory_order_relaxed);
            void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
            if (zeros != MAP_FAILED) {
                slot->faulted.store(true, std::memory_order_release);
                errno = saved_errno;
                return;
            }
        }
    }
    errno = saved_errno;
    pass_on(signal_number, info, context);
}

bool install_locked() {
    if (g_installed) return true;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return false;
    g_page_mask = ~(static_cast<std::uintptr_t>(page) - 1);
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &g_previous) != 0) return false;
    g_installed = true;
    return true;
}

}  // namespace

bool GuardedRange::guard(const void* begin, std::size_t length) {
    reset();
    if (length == 0) return true;
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    if (!install_locked()) return false;
    SlotBlock* block = &g_first_block;
    for (;;) {
        for (Slot& slot : block->slots) {
            if (slot.end.load(std::memory_order_relaxed) != 0) continue;
            const auto first = reinterpret_cast<std::uintptr_t>(begin);
            slot.faulted.store(false, std::memory_order_relaxed);
            slot.begin.store(first, std::memory_order_relaxed);
            slot.end.store(first + length, std::memory_order_release);
            slot_ = &slot;
            return true;
        }
        SlotBlock* next = block->next.load(std::memory_order_relaxed);
        if (next == nullptr) {
            next = new SlotBlock();
            block->next.store(next, std::memory_order_release);
        }
        block = next;
    }
}

void GuardedRange::reset() {
    if (slot_ == nullptr) return;
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    static_cast<Slot*>(slot_)->end.store(0, std::memory_order_release);
    slot_ = nullptr;
}

bool GuardedRange::faulted() const {
    return slot_ != nullptr && static_cast<Slot*>(slot_)->faulted.load(std::memory_order_acquire);
}

}  // namespace rivezor::runtime
