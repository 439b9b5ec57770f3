// Survival of reads from a mapped file that another process cuts short: a read past the new
// end of file is answered with zero pages instead of killing the process, and flagged.
#pragma once

#include <cstddef>

namespace rivezor::runtime {

// Registers one read-only file mapping with the process's bus-error handler, which is
// installed on first use and passes every fault outside a registered mapping on to the
// handler that was in place before (or to the default action). A fault inside one replaces
// the mapping from the faulting page to its end with zero pages and raises this range's flag;
// the reader then finishes on zeros and must check faulted() before trusting what it read.
class GuardedRange {
public:
    GuardedRange() = default;
    ~GuardedRange() { reset(); }
    GuardedRange(const GuardedRange&) = delete;
    GuardedRange& operator=(const GuardedRange&) = delete;

    // Guards [begin, begin + length); false (the range unguarded) when no handler could be
    // installed. The range must be unregistered (reset or destruction) before it is unmapped.
    bool guard(const void* begin, std::size_t length);
    void reset();
    bool faulted() const;

private:
    void* slot_ = nullptr;
};

}  // namespace rivezor::runtime
