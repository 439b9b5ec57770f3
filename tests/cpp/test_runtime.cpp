// Worker pool, environment parsing and processor detection: nested and affine loops, concurrent
// submitters, exceptions, the workers' watch between loops, the unsigned-decimal grammar of
// ZARIR_THREADS and ZARIR_QBLOCK, and the detector against the kernel's own view of the processor.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cancel.hpp"
#include "runtime/cpu_features.hpp"
#include "runtime/environment.hpp"
#include "runtime/fault_guard.hpp"
#include "runtime/pool.hpp"

namespace {

using rivezor::runtime::parse_unsigned_decimal;

// The first processor's flags as Linux lists them (it drops the AVX flags when it does not save
// their registers, as the detector must).
std::set<std::string> cpuinfo_flags() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    }
    return {};
}

TEST(CpuFeatures, AgreeWithTheKernelsFlags) {
#if RIVEZOR_X86_64
    const std::set<std::string> flags = cpuinfo_flags();
    if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    const auto has = [&](const char* flag) { return flags.count(flag) != 0; };
    using namespace rivezor::runtime;
    EXPECT_EQ(processor_has_avx2(), has("avx2"));
    EXPECT_EQ(processor_has_avx2_fma(), has("avx2") && has("fma"));
    EXPECT_EQ(processor_has_avx512f(), has("avx512f"));
    EXPECT_EQ(processor_has_avx512_vnni(), has("avx512f") && has("avx512bw") && has("avx512_vnni"));
    const std::string widest = has("avx2") ? "avx2" : has("avx") ? "avx" : has("sse4_2") ? "sse4.2" : "scalar";
    EXPECT_EQ(processor_simd_name(), widest);
#else
    GTEST_SKIP() << "x86-64 flags only";
#endif
}

TEST(UnsignedDecimal, AcceptsOptionalPlusAndDigitsOnly) {
    EXPECT_EQ(parse_unsigned_decimal("4"), 4u);
    EXPECT_EQ(parse_unsigned_decimal("+8"), 8u);
    EXPECT_EQ(parse_unsigned_decimal("0"), 0u);
    EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-1", " 4", "4 ", "abc", "1e3", "++1", "18446744073709551616", "0x10"})
        EXPECT_FALSE(parse_unsigned_decimal(bad).has_value()) << bad;
}

// Plain and affine loops, with fewer items than threads, shares of unequal length and many items.
TEST(WorkerPool, EveryItemRunsExactlyOnce) {
    for (const bool affine : {false, true})
        for (const std::size_t count : {2, 3, 7, 10000}) {
            std::vector<std::atomic<int>> hits(count);
            rivezor::runtime::parallel_for(count, [&](std::size_t i) { hits[i].fetch_add(1); }, affine);
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(hits[i].load(), 1) << "item " << i << " of " << count << (affine ? ", affine" : "");
        }
}

TEST(WorkerPool, NestedLoopsFinish) {
    std::atomic<long> total{0};
    rivezor::runtime::parallel_for(16, [&](std::size_t) {
        rivezor::runtime::parallel_for_affine(16, [&](std::size_t) {
            rivezor::runtime::parallel_for(4, [&](std::size_t j) { total.fetch_add(static_cast<long>(j)); });
        });
    });
    EXPECT_EQ(total.load(), 16L * 16 * 6);
}

// An affine loop gives the caller the first share and a worker the next, loop after loop; a
// late worker's items are taken over, so this holds in most loops, not in all.
TEST(WorkerPool, AffineLoopsKeepEachShareOnOneThread) {
    const std::size_t threads = rivezor::runtime::pool_size();
    if (threads < 2) GTEST_SKIP() << "one thread of work: nothing to share";
    const std::size_t count = 4 * threads;
    int kept = 0;
    for (int round = 0; round < 40; ++round) {
        std::vector<std::thread::id> ran_on(count);
        rivezor::runtime::parallel_for_affine(count, [&](std::size_t i) {
            ran_on[i] = std::this_thread::get_id();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        });
        bool same = ran_on[0] == std::this_thread::get_id() && ran_on[4] != ran_on[0];
        for (std::size_t i = 0; i < count; ++i) same = same && ran_on[i] == ran_on[i / 4 * 4];
        kept += same ? 1 : 0;
    }
    EXPECT_GE(kept, 30);  // items claimed in turn by whichever thread is free keep none
}

TEST(WorkerPool, ConcurrentSubmittersFromManyThreads) {
    std::atomic<long> total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round)
                rivezor::runtime::parallel_for(
                    37, [&](std::size_t i) { total.fetch_add(static_cast<long>(i)); }, round % 2 == 1);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(total.load(), 8L * 50 * (36 * 37 / 2));
}

// Workers watch for the next loop for a while after each one, then sleep: loops that come
// before, around and after the end of that watch all run every item once.
TEST(WorkerPool, LoopsAroundTheWorkersWatchRunEveryItem) {
    for (const int gap_us : {0, 20, 90, 110, 300, 2000})
        for (int round = 0; round < 20; ++round) {
            std::vector<std::atomic<int>> hits(64);
            rivezor::runtime::parallel_for(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
            for (auto& h : hits) ASSERT_EQ(h.load(), 1) << "gap " << gap_us << " us, round " << round;
            std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
        }
}

// The watch ends: an idle pool costs no processor time.
TEST(WorkerPool, IdleWorkersSleep) {
    std::atomic<long> total{0};
    rivezor::runtime::parallel_for(64, [&](std::size_t i) { total.fetch_add(static_cast<long>(i)); });
    ASSERT_EQ(total.load(), 63L * 64 / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past any watch
    struct rusage before {}, after {};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::getrusage(RUSAGE_SELF, &after);
    const auto seconds = [](const struct rusage& u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    };
    EXPECT_LT(seconds(after) - seconds(before), 0.1);  // a worker that never slept would use 0.3 s
}

TEST(WorkerPool, FirstExceptionReachesTheCaller) {
    for (const bool affine : {false, true}) {
        std::atomic<int> ran{0};
        EXPECT_THROW(rivezor::runtime::parallel_for(
                         100,
                         [&](std::size_t i) {
                             ran.fetch_add(1);
                             if (i == 17) throw std::runtime_error("boom");
                         },
                         affine),
                     std::runtime_error);
        EXPECT_EQ(ran.load(), 100);
    }
}

// A stop raised by the caller's check reaches every thread: items not yet started are skipped,
// nested loops on workers stop too, the caller gets Cancelled, and the pool runs the next loop.
TEST(WorkerPool, StopsWhenTheCallersCheckFires) {
    using namespace rivezor::runtime;
    for (const bool nested : {false, true}) {
        std::atomic<int> checks{0};
        Cancellation cancel([](void* n) { return static_cast<std::atomic<int>*>(n)->fetch_add(1) >= 2; }, &checks);
        std::atomic<int> ran{0};
        {
            const CancellationScope scope(&cancel);
            EXPECT_THROW(parallel_for(400,
                                      [&](std::size_t) {
                                          if (nested) parallel_for(4, [&](std::size_t) { ran.fetch_add(1); });
                                          else ran.fetch_add(1);
                                          std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                      }),
                         Cancelled);
        }
        EXPECT_TRUE(cancel.stopped());
        EXPECT_LT(ran.load(), nested ? 400 : 100);  // 400 x 5 ms would take a second or more
        EXPECT_EQ(current_cancellation(), nullptr);
        std::atomic<int> after{0};
        parallel_for(100, [&](std::size_t) { after.fetch_add(1); });
        EXPECT_EQ(after.load(), 100);
    }
}

// A file cut short under a guarded mapping: reads past the new end see zeros and raise the
// flag instead of SIGBUS; the bytes before it still read as written.
TEST(GuardedRange, ReadsPastATruncationSeeZeros) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::string path = ::testing::TempDir() + "/guarded_" + std::to_string(::getpid()) + ".bin";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(4 * page), 7);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    void* map = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    const auto* data = static_cast<const volatile unsigned char*>(map);
    {
        rivezor::runtime::GuardedRange guard;
        ASSERT_TRUE(guard.guard(map, bytes.size()));
        ASSERT_EQ(::ftruncate(fd, page), 0);
        EXPECT_EQ(data[page - 1], 7);
        EXPECT_FALSE(guard.faulted());
        EXPECT_EQ(data[2 * page + 5], 0);
        EXPECT_EQ(data[4 * page - 1], 0);
        EXPECT_TRUE(guard.faulted());
        EXPECT_EQ(data[0], 7);
    }
    ::munmap(map, bytes.size());
    ::close(fd);
    ::unlink(path.c_str());
}

}  // namespace
