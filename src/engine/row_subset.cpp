// Allow-sets: masks and row-number lists turned into the ascending list of distinct rows, their
// union for a batch of per-query sets, and the per-query bits over a gathered list.
#include "engine/row_subset.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "core/messages.hpp"

namespace rivezor {
namespace {

// The positions of the non-zero bytes: a counting pass the compiler vectorises, then a pass
// that skips eight zero bytes at once (a selective mask is mostly zero words) and within other
// words writes every position, advancing past the marked ones without a branch (a dense
// mask's branches would mispredict at every byte).
std::vector<std::uint32_t> marked_rows(const std::uint8_t* mask, std::uint32_t rows) {
    std::size_t marked = 0;
    for (std::uint32_t r = 0; r < rows; ++r) marked += mask[r] != 0;
    std::vector<std::uint32_t> ids(marked + 1);  // one spare slot for the last unmarked write
    std::uint32_t* out = ids.data();
    std::size_t n = 0;
    std::uint32_t r = 0;
    for (; r + 8 <= rows; r += 8) {
        std::uint64_t word;
        std::memcpy(&word, mask + r, sizeof word);
        if (word == 0) continue;
        for (std::uint32_t i = 0; i < 8; ++i) {
            out[n] = r + i;
            n += mask[r + i] != 0;
        }
    }
    for (; r < rows; ++r) {
        out[n] = r;
        n += mask[r] != 0;
    }
    ids.pop_back();
    return ids;
}

RowSubset subset_of(std::uint32_t rows, std::vector<std::uint32_t> ids) {
    if (ids.size() == rows) return RowSubset::all(rows);
    return RowSubset::listed(rows, std::move(ids));
}

template <class Int>
Result<RowSubset> from_rows(const Int* values, std::uint64_t count, std::uint32_t rows) {
    bool ascending = true;
    for (std::uint64_t i = 0; i < count; ++i) {
        const Int v = values[i];
        bool negative = false;
        if constexpr (std::is_signed_v<Int>) negative = v < 0;
        if (negative || static_cast<std::uint64_t>(v) >= rows)
            return fail(msg::allow_row_out_of_range(std::to_string(v), rows));
        ascending = ascending && (i == 0 || values[i - 1] < v);
    }
    std::vector<std::uint32_t> ids;
    if (ascending || count < rows / 16) {
        ids.assign(values, values + count);
        if (!ascending) {
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        }
    } else {
        // Many rows named out of order: marking them costs one pass, sorting them n log n.
        std::vector<std::uint8_t> mask(rows, 0);
        for (std::uint64_t i = 0; i < count; ++i) mask[static_cast<std::size_t>(values[i])] = 1;
        ids = marked_rows(mask.data(), rows);
    }
    return subset_of(rows, std::move(ids));
}

}  // namespace

RowSubset RowSubset::listed(std::uint32_t rows, std::vector<std::uint32_t> ids) {
    return RowSubset(rows, false, std::move(ids));
}

Result<RowSubset> subset_from_mask(const std::uint8_t* mask, std::uint64_t length, std::uint32_t rows) {
    if (length != rows) return fail(msg::allow_mask_length(length, rows));
    return subset_of(rows, marked_rows(mask, rows));
}

Result<RowSubset> subset_from_rows(const std::int64_t* values, std::uint64_t count, std::uint32_t rows) {
    return from_rows(values, count, rows);
}

Result<RowSubset> subset_from_rows(const std::uint64_t* values, std::uint64_t count, std::uint32_t rows) {
    return from_rows(values, count, rows);
}

RowSubset union_of(std::span<const RowSubset> subsets, std::uint32_t rows) {
    std::vector<std::uint8_t> mask(rows, 0);
    for (const RowSubset& s : subsets) {
        if (s.is_all()) return RowSubset::all(rows);
        for (std::size_t i = 0; i < s.size(); ++i) mask[s.row(i)] = 1;
    }
    return subset_of(rows, marked_rows(mask.data(), rows));
}

QueryRowMasks::QueryRowMasks(std::span<const RowSubset> subsets, const RowSubset& list, std::uint32_t rows)
    : words_((list.size() + 63) / 64), bits_(subsets.size() * words_, 0) {
    // Row -> position in the list (the list is ascending, so every subset's rows are in it).
    std::vector<std::uint32_t> position;
    if (!list.is_all()) {
        position.assign(rows, 0);
        for (std::size_t i = 0; i < list.size(); ++i) position[list.row(i)] = static_cast<std::uint32_t>(i);
    }
    for (std::size_t q = 0; q < subsets.size(); ++q) {
        std::uint64_t* bits = bits_.data() + q * words_;
        const RowSubset& s = subsets[q];
        if (s.is_all()) {
            std::fill(bits, bits + words_, ~std::uint64_t{0});
            continue;
        }
        for (std::size_t i = 0; i < s.size(); ++i) {
            const std::size_t at = list.is_all() ? s.row(i) : position[s.row(i)];
            bits[at / 64] |= std::uint64_t{1} << (at % 64);
        }
    }
}

}  // namespace rivezor
