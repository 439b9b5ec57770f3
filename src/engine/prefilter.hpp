// The compressed first pass of the one-query search: an int8 or bf16 copy of the rows built at
// open, and its scan, which bounds every row's pair score and leaves only the rows that may win.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/metric.hpp"

namespace rivezor::prefilter {

enum class Kind : std::uint8_t { off, int8, bf16 };

// The ZARIR_PREFILTER value: exactly "int8" or "bf16" turns that copy on; anything else leaves
// it off.
Kind kind_from_switch(const std::optional<std::string>& value);

// What the bounds of one row need besides its codes. A NaN scale marks a row holding a NaN or
// an infinity: the pair kernel gives such a row a non-finite score, so it is never a hit.
struct RowFacts {
    float scale;          // x' = scale * codes, exactly, as real numbers
    float residual_up;    // at least |x - x'|
    float code_norm_up;   // at least |x'|
    std::int32_t code_sq; // sum of the codes' squares, so |x'|^2 = scale^2 * code_sq
};

// What both copies share: per row `stride()` values (dims rounded up to a multiple of Align,
// the padding zero), and per row facts. kMaxDims keeps the int8 copy's integer sums exact.
template <class Value, std::size_t Align, class Facts>
class RowCopy {
public:
    static constexpr std::size_t kMaxDims = 65536;
    static bool supports(std::size_t rows, std::size_t dims) { return rows > 0 && dims > 0 && dims <= kMaxDims; }

    std::size_t rows() const { return facts_.size(); }
    std::size_t dims() const { return dims_; }
    std::size_t stride() const { return stride_; }

protected:
    // Allocates the copy; throws std::bad_alloc when memory runs out.
    RowCopy(std::size_t rows, std::size_t dims, Value padding)
        : dims_(dims), stride_((dims + Align - 1) / Align * Align), values_(rows * stride_, padding), facts_(rows) {}

    std::size_t dims_;
    std::size_t stride_;
    std::vector<Value> values_;
    std::vector<Facts> facts_;
};

// Per row code + 128 (codes lie in [-127, 127]; the padding is code 0), and its facts.
class Int8Copy : public RowCopy<std::uint8_t, 64, RowFacts> {
public:
    Int8Copy(std::size_t rows, std::size_t dims) : RowCopy(rows, dims, 128) {}

    // Encodes rows [first, last) of the matrix `data` (row stride dims).
    void encode_rows(const float* data, std::size_t first, std::size_t last);

    const std::uint8_t* codes(std::size_t r) const { return values_.data() + r * stride_; }
    const RowFacts& facts(std::size_t r) const { return facts_[r]; }
};

// Per row the row's values rounded to bfloat16 (the top 16 bits of a float), and an upper bound
// on the residual norm, NaN for a row holding a non-finite value.
class Bf16Copy : public RowCopy<std::uint16_t, 8, float> {
public:
    Bf16Copy(std::size_t rows, std::size_t dims) : RowCopy(rows, dims, 0) {}

    void encode_rows(const float* data, std::size_t first, std::size_t last);

    const std::uint16_t* values(std::size_t r) const { return values_.data() + r * stride_; }
    float residual_up(std::size_t r) const { return facts_[r]; }
};

// What the scan needs of the index besides the copy.
struct ScanInput {
    Metric metric;
    const float* query;
    std::span<const float> row_norms;  // float32 norms of the rows, as the engine derives them
    bool scalar_pair_kernel;           // the pair kernel sums one term at a time
};

// The rows that may be among the best k_eff (1 <= k_eff <= rows) under the pair kernel, in
// increasing order; every other row is provably worse than k rows with finite scores. Empty
// optional when they would be too many to be worth re-scoring: the caller then scans in full.
std::optional<std::vector<std::uint32_t>> survivors(const Int8Copy& copy, const ScanInput& in, std::size_t k_eff);
std::optional<std::vector<std::uint32_t>> survivors(const Bf16Copy& copy, const ScanInput& in, std::size_t k_eff);

// Test seam: the goodness interval (the score, negated for euclidean) the scan gives row r, and
// whether its score is sure to be finite. Not used by the search.
struct RowInterval {
    double lo;
    double hi;
    bool certain;
};
std::vector<RowInterval> row_intervals_for_tests(const Int8Copy& copy, const ScanInput& in);
std::vector<RowInterval> row_intervals_for_tests(const Bf16Copy& copy, const ScanInput& in);

// Test seam: the integer dot products raw[r] = sum (code + 128) * q over the copy's rows, by the
// form the processor (under the test cap) selects.
void int_dots_for_tests(const Int8Copy& copy, const std::int8_t* query_codes, std::int32_t* out);

}  // namespace rivezor::prefilter
