// Every text a caller of rivezor can see: the messages of engine, writer and binding, and the
// path names of method_used. Callers match on them: verbatim (some Portuguese on purpose), never reword.
#pragma once

#include <cstdint>
#include <string>

namespace rivezor::msg {

// ---- method_used: the name of the path that answered ------------------------------------
inline constexpr const char* kPathRowScan = "exact";
// Every outcome of a single search carries one of these names; callers compare the text exactly,
// so a rename changes what they see even when the results are the same.
inline constexpr const char* kPathChunked = "exact-chunked";
inline constexpr const char* kPathBlockedMatrix = "exact-blocked-matrix";
inline constexpr const char* kPathFullMatrix = "exact-matrix-full";
inline constexpr const char* kPathPruned = "exact-pruned-fast";
inline constexpr const char* kPathPrefilterInt8 = "exact-prefilter-int8";
inline constexpr const char* kPathPrefilterBf16 = "exact-prefilter-bf16";
// Set on every outcome of the per-query batch path, which choose_path takes for batches of two or
// three queries unless ZARIR_BATCH_MODE forces another path.
inline constexpr const char* kPathPerQuery = "rayon-optimized";
// Also used for a batch whose k' is 0: empty_outcomes stamps this name on each empty answer
// without running the matrix product.
inline constexpr const char* kPathQueryBlocked = "matrix-full";
// run_chunked runs each chunk through the query-blocked path and then overwrites that path's name
// with this one, so a chunked batch never reports kPathQueryBlocked.
inline constexpr const char* kPathQueryChunked = "matrix-chunked";
// Both the fused and the score-matrix forms of the row-blocked path report this name, as do
// merge_row_parts and empty batches, so method_used does not tell the two forms apart.
inline constexpr const char* kPathRowBlocked = "batch-blocked-exact";
inline constexpr const char* kPathFilteredRowScan = "filtered-row-scan";
// Set on each outcome of run_each_query for a filtered batch whose path is per_query; the next two
// name subset_batch's other filtered path and its range paths.
inline constexpr const char* kPathBatchFilteredPerQuery = "batch-filtered-per-query";
inline constexpr const char* kPathBatchFilteredRowBlocked = "batch-filtered-row-blocked";
inline constexpr const char* kPathRangeRowScan = "range-row-scan";
inline constexpr const char* kPathBatchRangePerQuery = "batch-range-per-query";
inline constexpr const char* kPathBatchRangeRowBlocked = "batch-range-row-blocked";
inline constexpr const char* kPathCertifiedEmpty = "exact-certified";
inline constexpr const char* kPathCertifiedPruning = "exact-certified-pruning";
inline constexpr const char* kPathCertifiedNoPruning = "exact-certified-no-pruning";

// ---- opening an index -------------------------------------------------------------------
inline std::string open_failed(const std::string& path, const std::string& reason) {
    // open_failed("a.idx", "x") gives "Failed to open file a.idx: x"; the reason is appended after
    // a colon and a space.
    return "Failed to open file " + path + ": " + reason;
}
inline constexpr const char* kNotRegularFile = "not a regular file";
// Python's own wording for a path that holds a NUL byte.
inline constexpr const char* kEmbeddedNul = "embedded null byte";
inline std::string mmap_failed(const std::string& reason) { return "Failed to mmap file: " + reason; }
// The 12-byte minimum is fixed in the text, so the text must change if the header's minimum size
// changes; header_too_short(5) ends in "got 5".
inline std::string header_too_short(std::uint64_t length) {
    return "File too short for an index header: expected at least 12 bytes, got " + std::to_string(length);
}
inline std::string unknown_metric_id(std::uint32_t id) { return "Unknown metric id: " + std::to_string(id); }
inline std::string file_too_small(const std::string& required, std::uint64_t length) {
    // `required` arrives as text, so the caller decides how the expected size is written; only the
    // actual length goes through std::to_string.
    return "File too small: expected " + required + " bytes, got " + std::to_string(length);
}
// The mapped file shrank or was rewritten in place after the open.
inline std::string index_file_changed(const std::string& path) {
    return "Index file " + path +
           " was truncated or modified after it was opened; open it again to search its current contents";
}

// ---- queries -------------------------------------------------------------------------------
// One query (single and certified searches): singular wording.
inline std::string query_dimension_mismatch(std::uint64_t given, std::uint64_t index_dims) {
    // query_dimension_mismatch(3, 4) gives "Query dimension 3 != index dimension 4"; the plural
    // form below differs only in its two nouns.
    return "Query dimension " + std::to_string(given) + " != index dimension " + std::to_string(index_dims);
}
// Batches and the diagnostics: plural wording.
inline std::string query_dimensions_mismatch(std::uint64_t given, std::uint64_t index_dims) {
    return "Query dimensions " + std::to_string(given) + " != index dimensions " + std::to_string(index_dims);
}
inline constexpr const char* kQueryNotFinite = "Query vector contém valores não finitos";
inline constexpr const char* kCertifiedQueryNotFinite = "Query vector contains non-finite values";
// search_batch sends a one-query batch to search_single before this check runs, so such a batch
// reports the single search's wording instead.
inline constexpr const char* kBatchNotFinite = "Queries contêm valores não finitos (NaN/Inf)";
// Both batch entry points hand this text to batch_shape_error; kCertifiedBatchNoColumns is a
// separate text with different words.
inline constexpr const char* kBatchNoColumns = "queries have 0 columns: dims must be at least 1";
inline constexpr const char* kCertifiedBatchNoColumns = "queries has no columns: its second dimension is 0";
inline constexpr const char* kBatchLengthNotMultiple = "queries.len() não é múltiplo de dims";

inline std::string single_out_of_memory(std::uint64_t rows) {
    // single_out_of_memory(1000) gives "Out of memory during the search of 1000 rows"; the number
    // is a row count, not a query count.
    return "Out of memory during the search of " + std::to_string(rows) + " rows";
}
inline std::string search_failed(const std::string& what) { return "Search failed: " + what; }
// search_batch_filtered passes 0 here when dims is 0, so building this message never divides by
// zero.
inline std::string batch_out_of_memory(std::uint64_t queries) {
    return "Out of memory while answering a batch of " + std::to_string(queries) + " queries";
}
// The batch entry points wrap any other std::exception's what() in this prefix.
inline std::string batch_failed(const std::string& what) { return "Batch search failed: " + what; }
// Returned only if the path value matches no case of search_batch's switch.
inline constexpr const char* kUnknownBatchPath = "unknown batch path";
inline std::string score_matrix_unavailable(std::uint64_t a, std::uint64_t b) {
    // The two numbers are queries by rows of the block that could not be allocated, e.g. (64,
    // 100000) gives "... of 64 x 100000 float32 values".
    return "Cannot allocate a score matrix of " + std::to_string(a) + " x " + std::to_string(b) + " float32 values";
}
// merge_row_parts returns false when any query's merge throws bad_alloc, and the whole batch then
// fails with this text.
inline constexpr const char* kMergeOutOfMemory = "Out of memory while merging the row blocks' candidates";

// ---- filtered and range searches --------------------------------------------------------
inline std::string allow_mask_length(std::uint64_t length, std::uint64_t rows) {
    // allow_mask_length(3, 4) gives "allow mask has 3 entries but the index has 4 rows".
    return "allow mask has " + std::to_string(length) + " entries but the index has " + std::to_string(rows) +
           " rows";
}
inline std::string allow_row_out_of_range(const std::string& row, std::uint64_t rows) {
    // The row arrives as text, so it is printed exactly as the caller formatted it, whatever its
    // type.
    return "allow row number " + row + " is out of range for an index of " + std::to_string(rows) + " rows";
}
inline std::string allow_sets_count(std::uint64_t sets, std::uint64_t queries) {
    // subset_batch checks the set count before it returns early for zero queries, so 2 sets for 0
    // queries still fail: "allow holds 2 allow-sets for 0 queries".
    return "allow holds " + std::to_string(sets) + " allow-sets for " + std::to_string(queries) + " queries";
}
// search_batch_range tests the threshold first, so a NaN threshold is reported ahead of a changed
// file or a bad shape.
inline constexpr const char* kThresholdNaN = "threshold is NaN";

inline constexpr const char* kCertifiedOutOfMemory = "Not enough memory for the certified search";
inline constexpr const char* kCertifiedBatchOutOfMemory = "Not enough memory for the certified batch search";
inline std::string certified_batch_failed(const std::string& what) { return "Certified batch search failed: " + what; }

// ---- diagnostics ------------------------------------------------------------------------
inline constexpr const char* kIndexOutOfBounds = "Index out of bounds";
inline constexpr const char* kBlockSizeZero = "block_size must be > 0";
inline constexpr const char* kTopBlocksZero = "top_blocks must be > 0";
inline constexpr const char* kExplainOutOfMemory = "Not enough memory to explain the score";
inline constexpr const char* kCompareOutOfMemory = "Not enough memory to compare the rows";

// ---- the writer ------------------------------------------------------------------------------
inline std::string invalid_dims(std::uint64_t dims, std::uint64_t max) {
    // invalid_dims(0, 10) gives "Invalid dims: 0 (must be 1-10)"; invalid_rows below has the same
    // form.
    return "Invalid dims: " + std::to_string(dims) + " (must be 1-" + std::to_string(max) + ")";
}
inline std::string invalid_rows(std::uint64_t rows, std::uint64_t max) {
    return "Invalid rows: " + std::to_string(rows) + " (must be 1-" + std::to_string(max) + ")";
}
inline std::string shape_mismatch(std::uint64_t rows, std::uint64_t dims, std::uint64_t expected, std::uint64_t got) {
    return "Data shape mismatch: expected " + std::to_string(rows) + "\xC3\x97" + std::to_string(dims) + "=" +
           std::to_string(expected) + ", got " + std::to_string(got);
}
inline constexpr const char* kInvalidBaseName = "Invalid base_name: cannot be empty or contain special characters";
inline std::string invalid_level(const std::string& level) {
    return "Invalid level '" + level + "'. Must be f8, f16, f32, or f64";
}
// The percentage and sizes arrive already formatted with one decimal.
inline std::string too_many_invalid(std::uint64_t invalid, std::uint64_t samples, const std::string& percent) {
    // too_many_invalid(12, 100, "12.0") gives "Too many invalid values: 12/100 (12.0%)".
    return "Too many invalid values: " + std::to_string(invalid) + "/" + std::to_string(samples) + " (" + percent + "%)";
}
inline std::string insufficient_memory(const std::string& need_gb, const std::string& available_gb) {
    // No space separates the number from "GB": ("3.5", "2.0") gives "need 3.5GB, available 2.0GB".
    return "Insufficient memory: need " + need_gb + "GB, available " + available_gb + "GB";
}
inline constexpr const char* kNoValidCharacters = "Base name contains no valid characters";
inline std::string not_a_directory(const std::string& dir) { return "Output path is not a directory: " + dir; }
inline constexpr const char* kNoHomeDirectory = "Failed to get home directory";
inline std::string create_directory_failed(const std::string& dir, const std::string& reason) {
    return "Failed to create directory " + dir + ": " + reason;
}
inline constexpr const char* kNulInFileName = "file name contains a NUL byte";
inline std::string remove_temp_failed(const std::string& reason) { return "Failed to remove temp file: " + reason; }
inline std::string create_file_failed(const std::string& path, const std::string& reason) {
    return "Failed to create file " + path + ": " + reason;
}
inline std::string set_length_failed(const std::string& reason) { return "Failed to set file length: " + reason; }
inline std::string create_map_failed(const std::string& reason) { return "Failed to create memory map: " + reason; }
inline std::string flush_failed(const std::string& reason) { return "Failed to flush memory map: " + reason; }
inline std::string temp_metadata_failed(const std::string& reason) {
    return "Failed to get temp file metadata: " + reason;
}
inline constexpr const char* kTempReplaced = "the temporary file was replaced by another writer";
inline std::string rename_failed(const std::string& reason) {
    return "Failed to move temp file to final location: " + reason;
}
inline constexpr const char* kPrepareOutOfMemory = "Out of memory while preparing the index";
inline std::string prepare_failed(const std::string& what) { return "Index preparation failed: " + what; }
inline std::string unknown_similarity_metric(const std::string& name) { return "Unknown similarity metric: " + name; }

// ---- the binding -------------------------------------------------------------------------------
// CPython's own wording for argument binding, as printf formats for PyErr_Format.
inline constexpr const char* kFmtArgument = "argument '%s': %s";
// The %s after "argument" and the %s before "given" come from the caller, so one format covers
// both the singular and the plural wording.
inline constexpr const char* kFmtTooManyPositional = "%s() takes %zu positional argument%s but %zd %s given";
// The range form always says "arguments", so it takes no suffix; its two %zu are the lowest and
// highest accepted counts.
inline constexpr const char* kFmtTooManyPositionalRange =
    "%s() takes from %zu to %zu positional arguments but %zd %s given";
inline constexpr const char* kFmtKeywordsMustBeStrings = "%s() keywords must be strings";
inline constexpr const char* kFmtUnexpectedKeyword = "%s() got an unexpected keyword argument '%s'";
inline constexpr const char* kFmtMultipleValues = "%s() got multiple values for argument '%s'";
// Here %zu is the number of missing arguments, the first %s is the plural suffix, and the last %s
// is the list of their names.
inline constexpr const char* kFmtMissingPositional = "%s() missing %zu required positional argument%s: %s";
inline constexpr const char* kIntegerRequired = "an integer is required";
// `target` is one of "PyBool", "PyString", "PyArray<T, D>".
inline std::string cannot_convert(const std::string& type_name, const char* target) {
    // cannot_convert("int", "PyBool") gives "'int' object cannot be converted to 'PyBool'".
    return "'" + type_name + "' object cannot be converted to '" + target + "'";
}
inline std::string dimensionality_mismatch(int from, int to) {
    // The message spans two lines: (1, 2) gives "dimensionality mismatch:", a newline, then "
    // from=1, to=2".
    return "dimensionality mismatch:\n from=" + std::to_string(from) + ", to=" + std::to_string(to);
}
// The target type is fixed as float32, so only the source dtype name varies.
inline std::string dtype_mismatch(const std::string& from) { return "type mismatch:\n from=" + from + ", to=float32"; }
inline constexpr const char* kNotContiguous = "The given array is not contiguous";
inline std::string invalid_length(std::uint64_t got, std::uint64_t expected) {
    // invalid_length(3, 4) gives "invalid length: 3, but expected 4".
    return "invalid length: " + std::to_string(got) + ", but expected " + std::to_string(expected);
}
inline constexpr const char* kNoConstructor = "No constructor defined";
inline constexpr const char* kNameMustBeString = "__name__ must be a string";
inline constexpr const char* kInitializedTwice = "rivezor may only be initialized once per interpreter process";
inline constexpr const char* kUnexpectedInternalError = "unexpected internal error";

}  // namespace rivezor::msg
