// The benchmark's native limits, loaded with ctypes and never part of the module: a streaming SIMD
// read of a memory range on N threads, peak-rate runs of independent FMA chains, and a clock probe.
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#else
#error "bench/native.cpp has kernels for x86-64 and aarch64 only"
#endif

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

#if defined(__x86_64__)

// Four independent accumulators keep the adds off the critical path, so the loop is bound by
// loads alone; the sum is returned so the reads cannot be dropped.
__attribute__((target("avx2"))) float stream_part(const float* p, std::size_t n) {
    __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps(), c = _mm256_setzero_ps(), d = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a = _mm256_add_ps(a, _mm256_loadu_ps(p + i));
        b = _mm256_add_ps(b, _mm256_loadu_ps(p + i + 8));
        c = _mm256_add_ps(c, _mm256_loadu_ps(p + i + 16));
        d = _mm256_add_ps(d, _mm256_loadu_ps(p + i + 24));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(c, d)));
    float s = 0.0f;
    for (float l : lanes) s += l;
    for (; i < n; ++i) s += p[i];
    return s;
}

// Twelve chains: with a latency of four cycles and two FMA ports, eight would just fill the
// pipes; twelve leave room for the loop's own instructions. The multiplier stays below one so
// no value overflows or turns subnormal over any run length.
__attribute__((target("avx2,fma"))) float fma_part(long iters) {
    const __m256 m = _mm256_set1_ps(0.9999999f);
    const __m256 c = _mm256_set1_ps(1e-7f);
    // Named registers rather than an array: an array may live in memory, adding a store and a
    // load to every chain.
    __m256 a0 = _mm256_set1_ps(1.00f), a1 = _mm256_set1_ps(1.01f), a2 = _mm256_set1_ps(1.02f);
    __m256 a3 = _mm256_set1_ps(1.03f), a4 = _mm256_set1_ps(1.04f), a5 = _mm256_set1_ps(1.05f);
    __m256 a6 = _mm256_set1_ps(1.06f), a7 = _mm256_set1_ps(1.07f), a8 = _mm256_set1_ps(1.08f);
    __m256 a9 = _mm256_set1_ps(1.09f), a10 = _mm256_set1_ps(1.10f), a11 = _mm256_set1_ps(1.11f);
    for (long i = 0; i < iters; ++i) {
        a0 = _mm256_fmadd_ps(a0, m, c);
        a1 = _mm256_fmadd_ps(a1, m, c);
        a2 = _mm256_fmadd_ps(a2, m, c);
        a3 = _mm256_fmadd_ps(a3, m, c);
        a4 = _mm256_fmadd_ps(a4, m, c);
        a5 = _mm256_fmadd_ps(a5, m, c);
        a6 = _mm256_fmadd_ps(a6, m, c);
        a7 = _mm256_fmadd_ps(a7, m, c);
        a8 = _mm256_fmadd_ps(a8, m, c);
        a9 = _mm256_fmadd_ps(a9, m, c);
        a10 = _mm256_fmadd_ps(a10, m, c);
        a11 = _mm256_fmadd_ps(a11, m, c);
        // An empty asm over the chains keeps the compiler from folding or shortening them.
        __asm__ volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5));
        __asm__ volatile("" : "+x"(a6), "+x"(a7), "+x"(a8), "+x"(a9), "+x"(a10), "+x"(a11));
    }
    const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                                   _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)),
                                                 _mm256_add_ps(_mm256_add_ps(a8, a9), _mm256_add_ps(a10, a11))));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, s);
    return lanes[0];
}

// The same twelve chains sixteen lanes wide, where the processor has AVX-512.
__attribute__((target("avx512f"))) float fma_part_512(long iters) {
    const __m512 m = _mm512_set1_ps(0.9999999f);
    const __m512 c = _mm512_set1_ps(1e-7f);
    __m512 a0 = _mm512_set1_ps(1.00f), a1 = _mm512_set1_ps(1.01f), a2 = _mm512_set1_ps(1.02f);
    __m512 a3 = _mm512_set1_ps(1.03f), a4 = _mm512_set1_ps(1.04f), a5 = _mm512_set1_ps(1.05f);
    __m512 a6 = _mm512_set1_ps(1.06f), a7 = _mm512_set1_ps(1.07f), a8 = _mm512_set1_ps(1.08f);
    __m512 a9 = _mm512_set1_ps(1.09f), a10 = _mm512_set1_ps(1.10f), a11 = _mm512_set1_ps(1.11f);
    for (long i = 0; i < iters; ++i) {
        a0 = _mm512_fmadd_ps(a0, m, c);
        a1 = _mm512_fmadd_ps(a1, m, c);
        a2 = _mm512_fmadd_ps(a2, m, c);
        a3 = _mm512_fmadd_ps(a3, m, c);
        a4 = _mm512_fmadd_ps(a4, m, c);
        a5 = _mm512_fmadd_ps(a5, m, c);
        a6 = _mm512_fmadd_ps(a6, m, c);
        a7 = _mm512_fmadd_ps(a7, m, c);
        a8 = _mm512_fmadd_ps(a8, m, c);
        a9 = _mm512_fmadd_ps(a9, m, c);
        a10 = _mm512_fmadd_ps(a10, m, c);
        a11 = _mm512_fmadd_ps(a11, m, c);
        __asm__ volatile("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4), "+v"(a5));
        __asm__ volatile("" : "+v"(a6), "+v"(a7), "+v"(a8), "+v"(a9), "+v"(a10), "+v"(a11));
    }
    const __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)),
                                   _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a4, a5), _mm512_add_ps(a6, a7)),
                                                 _mm512_add_ps(_mm512_add_ps(a8, a9), _mm512_add_ps(a10, a11))));
    return _mm512_reduce_add_ps(s);
}

constexpr int kFmaChains = 12;
constexpr int kFmaLanes = 8;
constexpr const char* kSimdName = "AVX2";

inline float stream_kernel(const float* p, std::size_t n) { return stream_part(p, n); }
inline float fma_kernel(long iters) { return fma_part(iters); }

#elif defined(__aarch64__)

// Eight independent accumulators: two load pipes bring two vectors a cycle and an add takes two
// cycles on each of two pipes, so four would just keep up; eight also cover L1-resident ranges.
// The sum is returned so the reads cannot be dropped.
float stream_part_neon(const float* p, std::size_t n) {
    float32x4_t acc0_f32x4 = vdupq_n_f32(0.0f), acc1_f32x4 = acc0_f32x4, acc2_f32x4 = acc0_f32x4;
    float32x4_t acc3_f32x4 = acc0_f32x4, acc4_f32x4 = acc0_f32x4, acc5_f32x4 = acc0_f32x4;
    float32x4_t acc6_f32x4 = acc0_f32x4, acc7_f32x4 = acc0_f32x4;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const float32x4x4_t lo_f32x4x4 = vld1q_f32_x4(p + i);
        const float32x4x4_t hi_f32x4x4 = vld1q_f32_x4(p + i + 16);
        acc0_f32x4 = vaddq_f32(acc0_f32x4, lo_f32x4x4.val[0]);
        acc1_f32x4 = vaddq_f32(acc1_f32x4, lo_f32x4x4.val[1]);
        acc2_f32x4 = vaddq_f32(acc2_f32x4, lo_f32x4x4.val[2]);
        acc3_f32x4 = vaddq_f32(acc3_f32x4, lo_f32x4x4.val[3]);
        acc4_f32x4 = vaddq_f32(acc4_f32x4, hi_f32x4x4.val[0]);
        acc5_f32x4 = vaddq_f32(acc5_f32x4, hi_f32x4x4.val[1]);
        acc6_f32x4 = vaddq_f32(acc6_f32x4, hi_f32x4x4.val[2]);
        acc7_f32x4 = vaddq_f32(acc7_f32x4, hi_f32x4x4.val[3]);
    }
    const float32x4_t sum_f32x4 = vaddq_f32(vaddq_f32(vaddq_f32(acc0_f32x4, acc1_f32x4), vaddq_f32(acc2_f32x4, acc3_f32x4)),
                                            vaddq_f32(vaddq_f32(acc4_f32x4, acc5_f32x4), vaddq_f32(acc6_f32x4, acc7_f32x4)));
    float s = vaddvq_f32(sum_f32x4);
    for (; i < n; ++i) s += p[i];
    return s;
}

// Twelve chains of a += c * m. Each chain runs through the accumulator, the operand Neoverse-N1
// forwards late: a dependent FMLA issues every two cycles rather than four, so with two pipes four
// chains would fill them and twelve leave ample room. The other order, a = c + a * m, would cost a
// register copy per step, since FMLA overwrites its accumulator. c * m is below half an ulp once a
// reaches 2, so the chains stop growing there: nothing overflows or turns subnormal at any length.
float fma_part_neon(long iters) {
    const float32x4_t m_f32x4 = vdupq_n_f32(0.9999999f);
    const float32x4_t c_f32x4 = vdupq_n_f32(1e-7f);
    // Named registers rather than an array: an array may live in memory, adding a store and a
    // load to every chain.
    float32x4_t a0_f32x4 = vdupq_n_f32(1.00f), a1_f32x4 = vdupq_n_f32(1.01f), a2_f32x4 = vdupq_n_f32(1.02f);
    float32x4_t a3_f32x4 = vdupq_n_f32(1.03f), a4_f32x4 = vdupq_n_f32(1.04f), a5_f32x4 = vdupq_n_f32(1.05f);
    float32x4_t a6_f32x4 = vdupq_n_f32(1.06f), a7_f32x4 = vdupq_n_f32(1.07f), a8_f32x4 = vdupq_n_f32(1.08f);
    float32x4_t a9_f32x4 = vdupq_n_f32(1.09f), a10_f32x4 = vdupq_n_f32(1.10f), a11_f32x4 = vdupq_n_f32(1.11f);
    for (long i = 0; i < iters; ++i) {
        a0_f32x4 = vfmaq_f32(a0_f32x4, c_f32x4, m_f32x4);
        a1_f32x4 = vfmaq_f32(a1_f32x4, c_f32x4, m_f32x4);
        a2_f32x4 = vfmaq_f32(a2_f32x4, c_f32x4, m_f32x4);
        a3_f32x4 = vfmaq_f32(a3_f32x4, c_f32x4, m_f32x4);
        a4_f32x4 = vfmaq_f32(a4_f32x4, c_f32x4, m_f32x4);
        a5_f32x4 = vfmaq_f32(a5_f32x4, c_f32x4, m_f32x4);
        a6_f32x4 = vfmaq_f32(a6_f32x4, c_f32x4, m_f32x4);
        a7_f32x4 = vfmaq_f32(a7_f32x4, c_f32x4, m_f32x4);
        a8_f32x4 = vfmaq_f32(a8_f32x4, c_f32x4, m_f32x4);
        a9_f32x4 = vfmaq_f32(a9_f32x4, c_f32x4, m_f32x4);
        a10_f32x4 = vfmaq_f32(a10_f32x4, c_f32x4, m_f32x4);
        a11_f32x4 = vfmaq_f32(a11_f32x4, c_f32x4, m_f32x4);
        // An empty asm over the chains keeps the compiler from folding or shortening them.
        __asm__ volatile("" : "+w"(a0_f32x4), "+w"(a1_f32x4), "+w"(a2_f32x4), "+w"(a3_f32x4), "+w"(a4_f32x4),
                         "+w"(a5_f32x4));
        __asm__ volatile("" : "+w"(a6_f32x4), "+w"(a7_f32x4), "+w"(a8_f32x4), "+w"(a9_f32x4), "+w"(a10_f32x4),
                         "+w"(a11_f32x4));
    }
    const float32x4_t sum_f32x4 =
        vaddq_f32(vaddq_f32(vaddq_f32(a0_f32x4, a1_f32x4), vaddq_f32(a2_f32x4, a3_f32x4)),
                  vaddq_f32(vaddq_f32(vaddq_f32(a4_f32x4, a5_f32x4), vaddq_f32(a6_f32x4, a7_f32x4)),
                            vaddq_f32(vaddq_f32(a8_f32x4, a9_f32x4), vaddq_f32(a10_f32x4, a11_f32x4))));
    return vgetq_lane_f32(sum_f32x4, 0);
}

constexpr int kFmaChains = 12;
constexpr int kFmaLanes = 4;
constexpr const char* kSimdName = "NEON";

inline float stream_kernel(const float* p, std::size_t n) { return stream_part_neon(p, n); }
inline float fma_kernel(long iters) { return fma_part_neon(iters); }

#endif

// Eight dependent integer adds of a register, one cycle each on any core this runs on: timing it
// gives the clock where neither cpufreq nor /proc/cpuinfo reports one. The addend is a register,
// not an immediate: Golden Cove and later fold chains of immediate adds at rename, several a cycle.
long add_chain(long iters) {
#if defined(__x86_64__)
#define RZ_ADD1 "add %1, %0\n\t"
#else
#define RZ_ADD1 "add %0, %0, %1\n\t"
#endif
    long x = 0;
    const long one = 1;
    for (long i = 0; i < iters; ++i)
        __asm__ volatile(RZ_ADD1 RZ_ADD1 RZ_ADD1 RZ_ADD1 RZ_ADD1 RZ_ADD1 RZ_ADD1 RZ_ADD1 : "+r"(x) : "r"(one));
#undef RZ_ADD1
    return x;
}

template <typename Part>
double on_threads(int threads, Part part) {
    if (threads < 1) threads = 1;
    std::vector<double> out(static_cast<std::size_t>(threads), 0.0);
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back([&, t] { out[static_cast<std::size_t>(t)] = part(t); });
    out[0] = part(0);
    for (std::thread& th : pool) th.join();
    double s = 0.0;
    for (double v : out) s += v;
    return s;
}

}  // namespace

extern "C" {

// Sum of count floats from data, read in `threads` contiguous parts at once.
double rz_stream_sum(const float* data, std::size_t count, int threads) {
    const std::size_t parts = static_cast<std::size_t>(threads < 1 ? 1 : threads);
    return on_threads(threads, [&](int t) {
        const std::size_t first = count * static_cast<std::size_t>(t) / parts;
        const std::size_t last = count * (static_cast<std::size_t>(t) + 1) / parts;
        return static_cast<double>(stream_kernel(data + first, last - first));
    });
}

// Runs iters steps of rz_fma_chains() FMAs, rz_fma_lanes() lanes wide, on each of `threads`
// threads (chains x lanes x 2 flops per step: 192 with AVX2, 96 with NEON).
double rz_fma_peak(int threads, long iters) {
    return on_threads(threads, [&](int) { return static_cast<double>(fma_kernel(iters)); });
}

// The same with 16-lane chains (384 flops per step); 0 without AVX-512.
double rz_fma_peak_512(int threads, long iters) {
#if defined(__x86_64__)
    if (!__builtin_cpu_supports("avx512f")) return 0.0;
    return on_threads(threads, [&](int) { return static_cast<double>(fma_part_512(iters)); });
#else
    (void)threads;
    (void)iters;
    return 0.0;
#endif
}

int rz_has_avx512() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx512f") ? 1 : 0;
#else
    return 0;
#endif
}

int rz_fma_chains() { return kFmaChains; }

// float32 lanes of one rz_fma_peak chain, and the instruction set of it and of rz_stream_sum.
int rz_fma_lanes() { return kFmaLanes; }
const char* rz_simd() { return kSimdName; }

// iters x 8 dependent integer adds on the calling thread; the caller times it for the clock.
long rz_add_chain(long iters) { return add_chain(iters); }
}
