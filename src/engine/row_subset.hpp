// The rows a filtered or range search may return: built once at the edge from a mask or a list
// of row numbers, held as the ascending list of distinct rows the scans and panels gather.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace rivezor {

class RowSubset {
public:
    // Every row of an index of `rows` rows: the scans then read the matrix in place.
    static RowSubset all(std::uint32_t rows) { return RowSubset(rows, true, {}); }
    // Rows already ascending and distinct, each below `rows`.
    static RowSubset listed(std::uint32_t rows, std::vector<std::uint32_t> ids);

    bool is_all() const { return all_; }
    std::size_t size() const { return all_ ? rows_ : ids_.size(); }
    // The ascending list, or null for every row.
    const std::uint32_t* ids() const { return all_ ? nullptr : ids_.data(); }
    // Matrix row of the subset's i-th row.
    std::uint32_t row(std::size_t i) const { return all_ ? static_cast<std::uint32_t>(i) : ids_[i]; }

private:
    RowSubset(std::uint32_t rows, bool all, std::vector<std::uint32_t> ids)
        : rows_(rows), all_(all), ids_(std::move(ids)) {}
    std::uint32_t rows_;
    bool all_;
    std::vector<std::uint32_t> ids_;
};

// The rows whose byte in mask[0..length) is not zero; the mask must have one byte per row.
Result<RowSubset> subset_from_mask(const std::uint8_t* mask, std::uint64_t length, std::uint32_t rows);

// The distinct rows named by values[0..count), in any order and with repeats; every value must
// name a row. Signed and unsigned 64-bit forms (the binding widens every integer type to one).
Result<RowSubset> subset_from_rows(const std::int64_t* values, std::uint64_t count, std::uint32_t rows);
Result<RowSubset> subset_from_rows(const std::uint64_t* values, std::uint64_t count, std::uint32_t rows);

// The distinct rows of all `subsets` (their union).
RowSubset union_of(std::span<const RowSubset> subsets, std::uint32_t rows);

// Per query, which rows of a gathered list it may return: one bit per (query, list position).
class QueryRowMasks {
public:
    // Query q may return position i of `list` when list.row(i) is in subsets[q].
    QueryRowMasks(std::span<const RowSubset> subsets, const RowSubset& list, std::uint32_t rows);
    bool allows(std::size_t query, std::uint64_t position) const {
        return (bits_[query * words_ + position / 64] >> (position % 64)) & 1u;
    }

private:
    std::size_t words_;
    std::vector<std::uint64_t> bits_;
};

}  // namespace rivezor
