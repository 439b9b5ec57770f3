// The first passes: int8 and bf16 encodings of rows (and the int8 query), exact integer dot
// products in scalar, AVX2 and AVX-512 VNNI forms, and the interval per row that proves which
// rows cannot be hits.
#include "engine/prefilter.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <cstring>
#include <limits>

#include "core/float_bits.hpp"
#include "engine/rounding.hpp"
#include "runtime/cpu_features.hpp"
#include "runtime/pool.hpp"

#if RIVEZOR_X86_64
#include <immintrin.h>
#endif

namespace rivezor::prefilter {
namespace {

constexpr int kCodeMax = 127;
constexpr std::uint8_t kCodeOffset = 128;

// Every double computation of an interval is a handful of rounded operations on values far from
// double's underflow and overflow (products of float32 magnitudes), each off by at most 2^-53
// relative. Widening each end by 2^-40 of the magnitudes involved covers thousands of them.
constexpr double kPad = 0x1p-40;

// Scores whose magnitude bound stays below this cannot overflow float32 anywhere in the kernel
// (partial sums, products, differences), so the rounding model holds and the score is finite.
constexpr double kSafeMagnitude = 0x1p126;

// The smallest float at least x (x >= 0); +inf past the float range.
float float_up(double x) {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) < x) f = std::nextafter(f, INFINITY);
    return f;
}

// Symmetric codes of v, about v * 127 / max|v| rounded; any codes would do, since the residual
// is measured, so the rounding is the cheap one that vectorises (half away from zero, truncated).
float quantize(const float* v, std::size_t n, std::int8_t* codes) {
    float m = 0.0f;
    for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(v[i]));
    const float scale = m / static_cast<float>(kCodeMax);
    if (!(scale > 0.0f)) {
        std::fill(codes, codes + n, std::int8_t{0});
        return 0.0f;
    }
    const float top = static_cast<float>(kCodeMax);
    auto encode = [&](auto step) {
        for (std::size_t i = 0; i < n; ++i) {
            const float y = std::min(std::max(step(v[i]), -top), top);
            codes[i] = static_cast<std::int8_t>(static_cast<int>(y + std::copysign(0.5f, y)));
        }
    };
    // A subnormal scale has no finite float reciprocal; dividing is then the only way.
    const float inv = 1.0f / scale;
    if (std::isinf(inv))
        encode([scale](float x) { return x / scale; });
    else
        encode([inv](float x) { return x * inv; });
    return scale;
}

// Relative growth covering a double sum of n non-negative terms, each a rounded square of a
// rounded difference.
double sum_margin(std::size_t n) { return 1.0 + static_cast<double>(n + 8) * 0x1p-52; }

// At least |v - scale * codes|. scale * code is exact in double (24 + 8 bits), and every
// nonzero difference is a multiple of 2^-149, so its square is far above double's underflow.
// Four partial sums: any order of n additions stays within the margin.
float residual_norm_up(const float* v, float scale, const std::int8_t* codes, std::size_t n) {
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    const double s = scale;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (std::size_t t = 0; t < 4; ++t) {
            const double d = static_cast<double>(v[i + t]) - s * static_cast<double>(codes[i + t]);
            acc[t] = acc[t] + d * d;
        }
    for (; i < n; ++i) {
        const double d = static_cast<double>(v[i]) - s * static_cast<double>(codes[i]);
        acc[0] = acc[0] + d * d;
    }
    const double sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    return float_up(std::sqrt(sum * sum_margin(n)) * (1.0 + 0x1p-51));
}

// ---------------------------------------------------------------------------------------------
// raw = sum (code + 128) * q over a row's stride, exact in int32 (|raw| <= 65536 * 255 * 127).

void int_dots_scalar(const std::uint8_t* rows, std::size_t stride, std::size_t count, const std::int8_t* q,
                     std::int32_t* out) {
    for (std::size_t r = 0; r < count; ++r) {
        const std::uint8_t* u = rows + r * stride;
        std::int32_t acc = 0;
        for (std::size_t i = 0; i < stride; ++i) acc += static_cast<std::int32_t>(u[i]) * q[i];
        out[r] = acc;
    }
}

#if RIVEZOR_X86_64
// Both sides widened to 16 bits: vpmaddwd's pair sums (at most 2 * 255 * 127) cannot saturate,
// where vpmaddubsw's would.
RIVEZOR_TARGET_AVX2 void int_dots_avx2(const std::uint8_t* rows, std::size_t stride, std::size_t count,
                                       const std::int8_t* q, std::int32_t* out) {
    for (std::size_t r = 0; r < count; ++r) {
        const std::uint8_t* u = rows + r * stride;
        __m256i acc_i32x8 = _mm256_setzero_si256();
        for (std::size_t i = 0; i < stride; i += 16) {
            const __m256i u_i16x16 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i)));
            const __m256i q_i16x16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i)));
            acc_i32x8 = _mm256_add_epi32(acc_i32x8, _mm256_madd_epi16(u_i16x16, q_i16x16));
        }
        const __m128i s_i32x4 = _mm_add_epi32(_mm256_castsi256_si128(acc_i32x8), _mm256_extracti128_si256(acc_i32x8, 1));
        const __m128i t_i32x4 = _mm_add_epi32(s_i32x4, _mm_shuffle_epi32(s_i32x4, 0x4E));
        out[r] = _mm_cvtsi128_si32(_mm_add_epi32(t_i32x4, _mm_shuffle_epi32(t_i32x4, 0xB1)));
    }
}

// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused merge source of their
// masked builtins and then warn that it may be uninitialised; every lane read here is defined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Halves of sixteen int32 lanes added.
RIVEZOR_TARGET_AVX512_VNNI inline __m256i fold_i32x16(__m512i v) {
    return _mm512_castsi512_si256(_mm512_add_epi32(v, _mm512_shuffle_i64x2(v, v, 0xEE)));
}

RIVEZOR_TARGET_AVX512_VNNI inline std::int32_t lane_sum_i32x16(__m512i v) {
    const __m256i h = fold_i32x16(v);
    const __m128i s_i32x4 = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    const __m128i t_i32x4 = _mm_add_epi32(s_i32x4, _mm_shuffle_epi32(s_i32x4, 0x4E));
    return _mm_cvtsi128_si32(_mm_add_epi32(t_i32x4, _mm_shuffle_epi32(t_i32x4, 0xB1)));
}

// The four rows' lane sums at once by pairwise horizontal adds.
RIVEZOR_TARGET_AVX512_VNNI inline void lane_sums_4_i32x16(const __m512i acc[4], std::int32_t* out) {
    const __m256i a01 = _mm256_hadd_epi32(fold_i32x16(acc[0]), fold_i32x16(acc[1]));
    const __m256i a23 = _mm256_hadd_epi32(fold_i32x16(acc[2]), fold_i32x16(acc[3]));
    const __m256i q = _mm256_hadd_epi32(a01, a23);  // per half: rows 0, 1, 2, 3
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_add_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1)));
}

// vpdpbusd multiplies unsigned row bytes by signed query bytes, which is why rows are stored
// offset by 128. Four rows at a time keep four independent accumulators busy.
RIVEZOR_TARGET_AVX512_VNNI void int_dots_vnni(const std::uint8_t* rows, std::size_t stride, std::size_t count,
                                              const std::int8_t* q, std::int32_t* out) {
    std::size_t r = 0;
    for (; r + 4 <= count; r += 4) {
        const std::uint8_t* u = rows + r * stride;
        __m512i acc_i32x16[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                                 _mm512_setzero_si512()};
        for (std::size_t i = 0; i < stride; i += 64) {
            const __m512i q_i8x64 = _mm512_loadu_si512(q + i);
            for (std::size_t t = 0; t < 4; ++t)
                acc_i32x16[t] = _mm512_dpbusd_epi32(acc_i32x16[t], _mm512_loadu_si512(u + t * stride + i), q_i8x64);
        }
        lane_sums_4_i32x16(acc_i32x16, out + r);
    }
    for (; r < count; ++r) {
        const std::uint8_t* u = rows + r * stride;
        __m512i acc_i32x16 = _mm512_setzero_si512();
        for (std::size_t i = 0; i < stride; i += 64)
            acc_i32x16 = _mm512_dpbusd_epi32(acc_i32x16, _mm512_loadu_si512(u + i), _mm512_loadu_si512(q + i));
        out[r] = lane_sum_i32x16(acc_i32x16);
    }
}
#pragma GCC diagnostic pop
#endif

using IntDotsFn = void (*)(const std::uint8_t*, std::size_t, std::size_t, const std::int8_t*, std::int32_t*);

IntDotsFn int_dots_form() {
#if RIVEZOR_X86_64
    if (runtime::kernel_simd() == runtime::Simd::avx2)
        return runtime::processor_has_avx512_vnni() ? int_dots_vnni : int_dots_avx2;
#endif
    return int_dots_scalar;
}

// ---------------------------------------------------------------------------------------------
// The interval. With x' = s.c the row's copy, r = x - x', q' = t.d the query's copy, the exact
// dot product is q.x = t.s.(d.c) + (q - q').x' + q.r, so |q.x - t.s.D| <= |q - q'|.|x'| + |q|.|r|.
// The pair kernel's float32 score differs from q.x by at most gamma_m.sum|q_i x_i| + n.2^-149
// (m roundings per term: the product and the additions of its summation order; 2^-150 per
// product that underflows), and sum|q_i x_i| <= |q|.|x|. For euclidean the kernel sums the
// rounded squares of rounded differences, all non-negative: within gamma_{m+2}.|q - x|^2 + n.2^-149
// of |q - x|^2, and |q - x| lies within |r| of |q - x'|, whose square the norm expansion gives
// from q.x' bounded as above.

struct QueryState {
    std::vector<std::int8_t> codes;  // padded to the stride with zeros
    std::int64_t code_sum = 0;
    double scale = 0.0;
    double norm_up = 0.0;      // at least |q|
    double residual_up = 0.0;  // at least |q - q'|
    double sq_lo = 0.0, sq_hi = 0.0;  // around |q|^2
};

QueryState encode_query(const float* q, std::size_t dims, std::size_t stride) {
    QueryState s;
    s.codes.assign(stride, 0);
    const float scale = quantize(q, dims, s.codes.data());
    s.scale = scale;
    for (std::size_t i = 0; i < dims; ++i) s.code_sum += s.codes[i];
    s.residual_up = residual_norm_up(q, scale, s.codes.data(), dims);
    double sq = 0.0;
    for (std::size_t i = 0; i < dims; ++i) sq = sq + static_cast<double>(q[i]) * static_cast<double>(q[i]);
    s.sq_hi = sq * sum_margin(dims);
    s.sq_lo = sq * (2.0 - sum_margin(dims));
    s.norm_up = std::sqrt(s.sq_hi) * (1.0 + 0x1p-51);
    return s;
}

struct Bounder {
    bool euclidean;
    double t;          // the query's scale
    double qn;         // at least |q|
    double eq;         // at least |q - q'|
    double sq_lo, sq_hi;
    double gamma;      // the kernel's relative rounding bound
    double tiny;       // underflow of the products
    std::int64_t code_sum;

    // Goodness (the score; minus the squared distance) interval of a row; false when its score
    // is not sure to be finite.
    bool interval(const RowFacts& f, float nx, std::int32_t raw, double& lo, double& hi) const {
        const double x_up = rounding::row_norm_above(nx);
        const double c = t * static_cast<double>(f.scale) *
                         static_cast<double>(static_cast<std::int64_t>(raw) - kCodeOffset * code_sum);
        const double copy_err = eq * static_cast<double>(f.code_norm_up);
        const double r = f.residual_up;
        if (!euclidean) {
            const double w = qn * r + copy_err + gamma * qn * x_up + tiny;
            const double pad = (w + std::fabs(c)) * kPad;
            lo = c - w - pad;
            hi = c + w + pad;
            return qn * x_up * (1.0 + gamma) + tiny < kSafeMagnitude && std::isfinite(lo) && std::isfinite(hi);
        }
        const double s = f.scale;
        const double xx = s * s * static_cast<double>(f.code_sq);
        const double d2_pad = (sq_hi + xx + 2.0 * (std::fabs(c) + copy_err)) * kPad;
        const double d2_lo = sq_lo + xx - 2.0 * (c + copy_err) - d2_pad;
        const double d2_hi = sq_hi + xx - 2.0 * (c - copy_err) + d2_pad;
        const double dist_hi = (std::sqrt(std::max(d2_hi, 0.0)) + r) * (1.0 + kPad);
        const double dist_lo = std::max(std::sqrt(std::max(d2_lo, 0.0)) * (1.0 - kPad) - r * (1.0 + kPad), 0.0);
        const double score_hi = dist_hi * dist_hi * (1.0 + gamma) * (1.0 + kPad) + tiny;
        const double score_lo = dist_lo * dist_lo * (1.0 - gamma) * (1.0 - kPad) - tiny;
        lo = -score_hi;
        hi = -score_lo;
        const double reach = qn + x_up;
        return reach * reach * (1.0 + gamma) + tiny < kSafeMagnitude && std::isfinite(lo) && std::isfinite(hi);
    }
};

double kernel_depth(const ScanInput& in, std::size_t dims);

Bounder make_bounder(const QueryState& qs, const ScanInput& in, std::size_t dims) {
    const bool euclidean = in.metric == Metric::euclidean;
    return Bounder{euclidean,
                   qs.scale,
                   qs.norm_up,
                   qs.residual_up,
                   qs.sq_lo,
                   qs.sq_hi,
                   rounding::gamma_f32(kernel_depth(in, dims) + (euclidean ? 2.0 : 0.0)),
                   static_cast<double>(dims) * 0x1p-149,
                   qs.code_sum};
}

// ---------------------------------------------------------------------------------------------
// The bf16 copy's interval. x' is the row rounded to bf16 and r = x - x'. The scan sums q.x'
// (or |q - x'|^2) in float, eight lanes wide: each term passes through its product (a difference
// and a square), the additions of its lane and the eight that join the lanes, so the float sum
// lies within gamma_m.sum|q_i x'_i| + n.2^-149 of q.x' with m = stride / 8 + 9 (2 more for
// squared differences), and |x'| <= |x| + |r|. The pair kernel's own
// rounding and the residual are bounded as for the int8 copy.

// Nearest bf16, ties to even; a value that would round to infinity is cut toward zero instead.
std::uint16_t to_bf16(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const std::uint32_t rounded = bits + 0x7FFFu + ((bits >> 16) & 1u);
    if ((rounded & kExponentMaskF32) == kExponentMaskF32) return static_cast<std::uint16_t>(bits >> 16);
    return static_cast<std::uint16_t>(rounded >> 16);
}

inline float from_bf16(std::uint16_t h) {
    const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Eight lane sums, then the lanes in order: the loop over lanes vectorises as it stands.
template <bool L2>
float bf16_pair(const float* q, const std::uint16_t* x, std::size_t stride) {
    float acc[8] = {};
    for (std::size_t j = 0; j < stride; j += 8)
        for (std::size_t l = 0; l < 8; ++l) {
            const float d = L2 ? q[j + l] - from_bf16(x[j + l]) : q[j + l] * from_bf16(x[j + l]);
            acc[l] = acc[l] + (L2 ? d * d : d);
        }
    float s = 0.0f;
    for (const float a : acc) s = s + a;
    return s;
}

struct Bf16Bounder {
    bool euclidean;
    double qn;
    double sq_lo, sq_hi;
    double gamma;       // the pair kernel's rounding
    double copy_gamma;  // the scan's own float sum
    double tiny;

    bool interval(float copy_sum, float residual, float nx, double& lo, double& hi) const {
        if (!std::isfinite(copy_sum)) return false;
        const double x_up = rounding::row_norm_above(nx);
        const double r = residual;
        const double e = copy_sum;
        if (!euclidean) {
            const double w = qn * r + copy_gamma * qn * (x_up + r) + gamma * qn * x_up + 2.0 * tiny;
            const double pad = (w + std::fabs(e)) * kPad;
            lo = e - w - pad;
            hi = e + w + pad;
            return qn * x_up * (1.0 + gamma) + tiny < kSafeMagnitude && std::isfinite(lo) && std::isfinite(hi);
        }
        const double d2_lo = std::max((e - tiny) / (1.0 + copy_gamma), 0.0) * (1.0 - kPad);
        const double d2_hi = (e + tiny) / (1.0 - copy_gamma) * (1.0 + kPad);
        const double dist_hi = (std::sqrt(d2_hi) + r) * (1.0 + kPad);
        const double dist_lo = std::max(std::sqrt(d2_lo) * (1.0 - kPad) - r * (1.0 + kPad), 0.0);
        lo = -(dist_hi * dist_hi * (1.0 + gamma) * (1.0 + kPad) + tiny);
        hi = -(dist_lo * dist_lo * (1.0 - gamma) * (1.0 - kPad) - tiny);
        const double reach = qn + x_up;
        return reach * reach * (1.0 + gamma) + tiny < kSafeMagnitude && std::isfinite(lo) && std::isfinite(hi);
    }
};

double kernel_depth(const ScanInput& in, std::size_t dims) {
    // Roundings per term of the pair kernel: one at a time from zero, or the lane scheme.
    return in.scalar_pair_kernel ? static_cast<double>(dims) + 1.0 : rounding::lane_scheme_depth(dims);
}

Bf16Bounder make_bf16_bounder(const float* q, const ScanInput& in, std::size_t dims, std::size_t stride) {
    double sq = 0.0;
    for (std::size_t i = 0; i < dims; ++i) sq = sq + static_cast<double>(q[i]) * static_cast<double>(q[i]);
    const double sq_hi = sq * sum_margin(dims);
    const bool euclidean = in.metric == Metric::euclidean;
    const double extra = euclidean ? 2.0 : 0.0;
    return Bf16Bounder{euclidean,
                       std::sqrt(sq_hi) * (1.0 + 0x1p-51),
                       sq * (2.0 - sum_margin(dims)),
                       sq_hi,
                       rounding::gamma_f32(kernel_depth(in, dims) + extra),
                       rounding::gamma_f32(static_cast<double>(stride / 8) + 9.0 + extra),
                       static_cast<double>(dims) * 0x1p-149};
}

// ---------------------------------------------------------------------------------------------
// The scan shared by both copies.

// A row's standing: never a hit (a non-finite value), kept whatever the bounds (its score may
// not be finite), or bounded by [lo, hi].
enum class Standing : std::uint8_t { never, unsure, bounded };

struct RowBound {
    double lo, hi;
    Standing standing;
};

// Rows whose bounds are computed per call.
constexpr std::size_t kBatch = 256;
// Survivors beyond one row in this many (plus k) are not worth the first pass.
constexpr std::size_t kShareDivisor = 16;
// Below this many rows per piece the scan stays on fewer threads.
constexpr std::size_t kPieceRows = 16384;

struct Candidate {
    std::uint32_t row;
    double hi;
};

struct PieceResult {
    std::vector<double> best_lo;  // the k largest lower ends of bounded rows, as a min-heap
    std::vector<Candidate> kept;
};

// One piece of the scan: keeps its k best lower ends and every row whose upper end reaches the
// piece's k-th best lower end so far (a bar that only rises). False when the kept rows outgrow
// `budget` even after cutting them back to the current bar.
template <class Bounds>
bool scan_piece(const Bounds& bounds, std::size_t first, std::size_t last, std::size_t k_eff, std::size_t budget,
                PieceResult& out, const std::atomic<bool>& abandoned) {
    const auto heap_order = std::greater<double>();
    double bar = -INFINITY;
    RowBound rb[kBatch];
    for (std::size_t r0 = first; r0 < last; r0 += kBatch) {
        if (abandoned.load(std::memory_order_relaxed)) return false;
        const std::size_t n = std::min(kBatch, last - r0);
        bounds(r0, n, rb);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t r = static_cast<std::uint32_t>(r0 + i);
            if (rb[i].standing == Standing::never) continue;
            if (rb[i].standing == Standing::unsure) {
                out.kept.push_back({r, INFINITY});
                continue;
            }
            const double lo = rb[i].lo, hi = rb[i].hi;
            if (hi < bar) continue;
            if (out.best_lo.size() < k_eff) {
                out.best_lo.push_back(lo);
                std::push_heap(out.best_lo.begin(), out.best_lo.end(), heap_order);
            } else if (lo > out.best_lo.front()) {
                std::pop_heap(out.best_lo.begin(), out.best_lo.end(), heap_order);
                out.best_lo.back() = lo;
                std::push_heap(out.best_lo.begin(), out.best_lo.end(), heap_order);
            }
            if (out.best_lo.size() == k_eff) bar = out.best_lo.front();
            out.kept.push_back({r, hi});
        }
        if (out.kept.size() > budget) {
            std::erase_if(out.kept, [bar](const Candidate& c) { return c.hi < bar; });
            if (out.kept.size() > budget) return false;
        }
    }
    return true;
}

template <class Bounds>
std::optional<std::vector<std::uint32_t>> survivors_by(const Bounds& bounds, std::size_t rows, std::size_t k_eff) {
    const std::size_t pieces = std::clamp<std::size_t>(rows / kPieceRows, 1, 8 * runtime::pool_size());
    const std::size_t len = (rows + pieces - 1) / pieces;
    std::vector<PieceResult> parts(pieces);
    std::atomic<bool> abandoned{false};
    runtime::parallel_for(pieces, [&](std::size_t p) {
        const std::size_t first = std::min(p * len, rows);
        const std::size_t last = std::min(first + len, rows);
        const std::size_t budget = (last - first) / kShareDivisor + k_eff;
        if (!scan_piece(bounds, first, last, k_eff, budget, parts[p], abandoned))
            abandoned.store(true, std::memory_order_relaxed);
    });
    if (abandoned.load()) return std::nullopt;

    // The k-th best lower end over all bounded rows: k rows with finite scores reach it.
    std::vector<double> lows;
    for (const PieceResult& part : parts) lows.insert(lows.end(), part.best_lo.begin(), part.best_lo.end());
    double bar = -INFINITY;
    if (lows.size() >= k_eff) {
        std::nth_element(lows.begin(), lows.begin() + static_cast<std::ptrdiff_t>(k_eff - 1), lows.end(),
                         std::greater<double>());
        bar = lows[k_eff - 1];
    }
    std::vector<std::uint32_t> kept;
    for (const PieceResult& part : parts)
        for (const Candidate& c : part.kept)
            if (c.hi >= bar) kept.push_back(c.row);
    if (kept.size() > rows / kShareDivisor + k_eff) return std::nullopt;
    return kept;
}

bool worth_scanning(std::size_t rows, std::size_t k_eff) { return k_eff > 0 && k_eff * 2 * kShareDivisor <= rows; }

// The bounds of rows of the int8 copy for one query.
struct Int8Bounds {
    const Int8Copy& copy;
    const ScanInput& in;
    QueryState qs;
    Bounder b;
    IntDotsFn dots = int_dots_form();

    Int8Bounds(const Int8Copy& c, const ScanInput& i)
        : copy(c), in(i), qs(encode_query(i.query, c.dims(), c.stride())), b(make_bounder(qs, i, c.dims())) {}

    void operator()(std::size_t r0, std::size_t n, RowBound* out) const {
        std::int32_t raw[kBatch];
        dots(copy.codes(r0), copy.stride(), n, qs.codes.data(), raw);
        for (std::size_t i = 0; i < n; ++i) {
            const RowFacts& f = copy.facts(r0 + i);
            RowBound& o = out[i];
            if (std::isnan(f.scale)) {
                o.standing = Standing::never;
                continue;
            }
            o.standing = b.interval(f, in.row_norms[r0 + i], raw[i], o.lo, o.hi) ? Standing::bounded : Standing::unsure;
        }
    }
};

struct Bf16Bounds {
    const Bf16Copy& copy;
    const ScanInput& in;
    std::vector<float> q;  // padded to the stride with zeros
    Bf16Bounder b;

    Bf16Bounds(const Bf16Copy& c, const ScanInput& i)
        : copy(c), in(i), q(c.stride(), 0.0f), b(make_bf16_bounder(i.query, i, c.dims(), c.stride())) {
        std::copy(i.query, i.query + c.dims(), q.begin());
    }

    void operator()(std::size_t r0, std::size_t n, RowBound* out) const {
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t r = r0 + i;
            RowBound& o = out[i];
            const float residual = copy.residual_up(r);
            if (std::isnan(residual)) {
                o.standing = Standing::never;
                continue;
            }
            const float sum = b.euclidean ? bf16_pair<true>(q.data(), copy.values(r), copy.stride())
                                          : bf16_pair<false>(q.data(), copy.values(r), copy.stride());
            o.standing = b.interval(sum, residual, in.row_norms[r], o.lo, o.hi) ? Standing::bounded : Standing::unsure;
        }
    }
};

template <class Bounds, class Copy>
std::vector<RowInterval> intervals_of(const Copy& copy, const ScanInput& in) {
    const Bounds bounds(copy, in);
    std::vector<RowInterval> out(copy.rows());
    RowBound rb[kBatch];
    for (std::size_t r0 = 0; r0 < copy.rows(); r0 += kBatch) {
        const std::size_t n = std::min(kBatch, copy.rows() - r0);
        bounds(r0, n, rb);
        for (std::size_t i = 0; i < n; ++i)
            out[r0 + i] = rb[i].standing == Standing::never ? RowInterval{NAN, NAN, false}
                                                           : RowInterval{rb[i].lo, rb[i].hi,
                                                                         rb[i].standing == Standing::bounded};
    }
    return out;
}

}  // namespace

Kind kind_from_switch(const std::optional<std::string>& value) {
    if (!value) return Kind::off;
    if (*value == "int8") return Kind::int8;
    return *value == "bf16" ? Kind::bf16 : Kind::off;
}

void Int8Copy::encode_rows(const float* data, std::size_t first, std::size_t last) {
    std::vector<std::int8_t> codes(dims_);
    for (std::size_t r = first; r < last; ++r) {
        const float* x = data + r * dims_;
        RowFacts& f = facts_[r];
        if (!all_finite(x, dims_)) {
            f = RowFacts{NAN, INFINITY, INFINITY, 0};
            continue;
        }
        const float scale = quantize(x, dims_, codes.data());
        std::int32_t code_sq = 0;
        std::uint8_t* out = values_.data() + r * stride_;
        for (std::size_t i = 0; i < dims_; ++i) {
            code_sq += codes[i] * codes[i];
            out[i] = static_cast<std::uint8_t>(codes[i] + kCodeOffset);
        }
        const double code_norm = std::sqrt(static_cast<double>(code_sq)) * static_cast<double>(scale);
        f = RowFacts{scale, residual_norm_up(x, scale, codes.data(), dims_), float_up(code_norm * (1.0 + 0x1p-51)),
                     code_sq};
    }
}

void Bf16Copy::encode_rows(const float* data, std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
        const float* x = data + r * dims_;
        if (!all_finite(x, dims_)) {
            facts_[r] = NAN;
            continue;
        }
        std::uint16_t* out = values_.data() + r * stride_;
        double acc = 0.0;
        for (std::size_t i = 0; i < dims_; ++i) {
            out[i] = to_bf16(x[i]);
            // Exact: both are floats within a factor of two of each other, or one is zero.
            const double d = static_cast<double>(x[i]) - static_cast<double>(from_bf16(out[i]));
            acc = acc + d * d;
        }
        facts_[r] = float_up(std::sqrt(acc * sum_margin(dims_)) * (1.0 + 0x1p-51));
    }
}

std::optional<std::vector<std::uint32_t>> survivors(const Int8Copy& copy, const ScanInput& in, std::size_t k_eff) {
    if (!worth_scanning(copy.rows(), k_eff)) return std::nullopt;
    return survivors_by(Int8Bounds(copy, in), copy.rows(), k_eff);
}

std::optional<std::vector<std::uint32_t>> survivors(const Bf16Copy& copy, const ScanInput& in, std::size_t k_eff) {
    if (!worth_scanning(copy.rows(), k_eff)) return std::nullopt;
    return survivors_by(Bf16Bounds(copy, in), copy.rows(), k_eff);
}

std::vector<RowInterval> row_intervals_for_tests(const Int8Copy& copy, const ScanInput& in) {
    return intervals_of<Int8Bounds>(copy, in);
}

std::vector<RowInterval> row_intervals_for_tests(const Bf16Copy& copy, const ScanInput& in) {
    return intervals_of<Bf16Bounds>(copy, in);
}

void int_dots_for_tests(const Int8Copy& copy, const std::int8_t* query_codes, std::int32_t* out) {
    int_dots_form()(copy.codes(0), copy.stride(), copy.rows(), query_codes, out);
}

}  // namespace rivezor::prefilter
