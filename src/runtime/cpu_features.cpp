// Processor feature detection, once per process on first use, and the test cap applied on
// top of it with one relaxed atomic load per query.
#include "runtime/cpu_features.hpp"

#include <atomic>

#if RIVEZOR_X86_64
#include <cpuid.h>
#endif

namespace rivezor::runtime {
namespace {

struct Features {
    bool avx2;
    bool avx2_fma;
    bool avx512f;
    bool avx512_vnni;
    const char* widest;
};

#if RIVEZOR_X86_64
// Asked of the processor itself rather than through __builtin_cpu_supports: some toolchains'
// runtimes answer that with a table they never fill, which would leave every search on the
// scalar kernels without a word.
struct CpuidBits {
    unsigned leaf1_ecx = 0;
    unsigned leaf7_ebx = 0;
    unsigned leaf7_ecx = 0;
};

CpuidBits read_cpuid() {
    CpuidBits bits;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    if (max_leaf >= 1) {
        __cpuid(1, eax, ebx, ecx, edx);
        bits.leaf1_ecx = ecx;
    }
    if (max_leaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        bits.leaf7_ebx = ebx;
        bits.leaf7_ecx = ecx;
    }
    return bits;
}

// The register state the operating system saves on a context switch (XCR0). An instruction set
// the processor has but whose registers the OS does not save is unusable.
unsigned long long enabled_register_state(unsigned leaf1_ecx) {
    constexpr unsigned kOsxsave = 1u << 27;
    if ((leaf1_ecx & kOsxsave) == 0) return 0;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<unsigned long long>(hi) << 32) | lo;
}

Features detect() {
    constexpr unsigned kSse42 = 1u << 20, kFma = 1u << 12, kAvx = 1u << 28;  // leaf 1, ECX
    constexpr unsigned kAvx2 = 1u << 5, kAvx512f = 1u << 16, kAvx512bw = 1u << 30;  // leaf 7, EBX
    constexpr unsigned kAvx512Vnni = 1u << 11;                                      // leaf 7, ECX
    constexpr unsigned long long kYmmState = 0x6;    // XMM and the upper YMM halves
    constexpr unsigned long long kZmmState = 0xE0;   // opmasks, upper ZMM halves, ZMM16-31
    const CpuidBits bits = read_cpuid();
    const unsigned long long xcr0 = enabled_register_state(bits.leaf1_ecx);
    const bool ymm = (xcr0 & kYmmState) == kYmmState;
    const bool avx = ymm && (bits.leaf1_ecx & kAvx) != 0;
    const bool avx2 = avx && (bits.leaf7_ebx & kAvx2) != 0;
    const bool fma = avx && (bits.leaf1_ecx & kFma) != 0;
    const bool avx512f = avx && (xcr0 & kZmmState) == kZmmState && (bits.leaf7_ebx & kAvx512f) != 0;
    // The integer dot kernel needs the byte forms of AVX-512 beside VNNI itself.
    const bool avx512_vnni =
        avx512f && (bits.leaf7_ebx & kAvx512bw) != 0 && (bits.leaf7_ecx & kAvx512Vnni) != 0;
    const char* widest = avx2 ? "avx2" : avx ? "avx" : (bits.leaf1_ecx & kSse42) != 0 ? "sse4.2" : "scalar";
    return Features{avx2, avx2 && fma, avx512f, avx512_vnni, widest};
}
#elif defined(__aarch64__)
// NEON is part of the architecture, and no kernel needs more than it.
Features detect() { return Features{false, false, false, false, "neon"}; }
#else
Features detect() { return Features{false, false, false, false, "scalar"}; }
#endif

const Features& features() {
    static const Features detected = detect();
    return detected;
}

std::atomic<Simd> g_cap{Simd::avx2};

}  // namespace

const char* processor_simd_name() { return features().widest; }
bool processor_has_avx2() { return features().avx2; }
bool processor_has_avx2_fma() { return features().avx2_fma; }
bool processor_has_avx512f() { return features().avx512f; }
bool processor_has_avx512_vnni() { return features().avx512_vnni; }

Simd kernel_simd() {
    return processor_has_avx2() && g_cap.load(std::memory_order_relaxed) == Simd::avx2 ? Simd::avx2 : Simd::baseline;
}

SimdCapForTests::SimdCapForTests(Simd cap) : previous_(g_cap.exchange(cap)) {}
SimdCapForTests::~SimdCapForTests() { g_cap.store(previous_); }

}  // namespace rivezor::runtime
