// Single-query exact search: validation, the automatic or forced choice among the five
// execution paths, and the timing reported with the hits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/engine.hpp"
#include "core/result.hpp"
#include "core/hits.hpp"
#include "engine/row_subset.hpp"
#include "engine/topk.hpp"

namespace rivezor {

// The k best rows for one query of n values, best first, with the path's name and time.
Result<QueryOutcome> search_single(const SearchEngine& engine, const float* query, std::size_t n, std::uint64_t k);

enum class SinglePath { row_scan, chunked, blocked_matrix, full_matrix, pruned };

// The path for a ZARIR_SINGLE_MODE value (absent: automatic) and an index shape.
SinglePath choose_single_path(const std::optional<std::string>& mode, Metric metric, std::uint64_t rows,
                              std::uint64_t dims);

// True when a ZARIR_SINGLE_MODE value names a path (the compressed first pass then stays out).
bool forces_single_path(const std::optional<std::string>& mode);

// The path ZARIR_SINGLE_MODE and the index shape choose for `engine`.
SinglePath configured_single_path(const SearchEngine& engine);

// The k best rows for a query already checked (dimensions, finite values), timed, by `path`;
// throws std::bad_alloc when memory runs out, so a caller answering many queries can fail
// the whole call.
QueryOutcome answer_checked_query(const SearchEngine& engine, const float* query, std::uint64_t k, SinglePath path);

// Runs one path for a validated query, keeping the best min(k_eff, rows); method_used names
// the path that actually ran (the pruned scan falls back to the chunked scan without block
// norms). query_time_ms is left at 0.
Result<QueryOutcome> run_single_path(SinglePath path, const SearchEngine& engine, const float* query,
                                     std::size_t k_eff);

// The k best of the allowed rows for one query, by the pair kernel over the allowed rows only
// (the scores are the row scan's bits), ties by lower row.
Result<QueryOutcome> search_filtered(const SearchEngine& engine, const float* query, std::size_t n, std::uint64_t k,
                                     const RowSubset& allow);

// Every allowed row whose pair score is within `threshold` (see topk::RangeLimit), in hit order.
// A NaN threshold is refused; an answer too large for memory throws std::bad_alloc, which the
// binding raises as MemoryError, since its size is the caller's choice, not a failure.
Result<QueryOutcome> search_range(const SearchEngine& engine, const float* query, std::size_t n, double threshold,
                                  const RowSubset& allow);

// The two above for a query already checked, timed; both throw std::bad_alloc when memory
// runs out.
QueryOutcome answer_checked_filtered(const SearchEngine& engine, const float* query, std::uint64_t k,
                                     const RowSubset& allow);
QueryOutcome answer_checked_range(const SearchEngine& engine, const float* query, const topk::RangeLimit& limit,
                                  const RowSubset& allow);

}  // namespace rivezor
