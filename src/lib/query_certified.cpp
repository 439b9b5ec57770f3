// query_exact_certified and query_batch_exact_certified: argument conversion, the engine's
// certified search, and the result dictionaries with their nested certificate.
#include "lib/numpy_api.hpp"

#include <string>
#include <vector>

#include "core/batch_shape.hpp"
#include "core/messages.hpp"
#include "core/version.hpp"
#include "engine/certified.hpp"
#include "engine/fingerprint.hpp"
#include "lib/args.hpp"
#include "lib/bindings.hpp"
#include "lib/entry.hpp"
#include "lib/methods.hpp"
#include "lib/py_values.hpp"

namespace rivezor::py {
namespace {

// Used when the caller leaves out block_size. It is passed to search_certified unchanged.
constexpr std::uint64_t kDefaultBlockSize = 64;

// Copies each certificate field of the outcome under a key of the same name. Values go to set as
// they are, with no conversion or check here.
Ref certificate_dict(const CertifiedOutcome& o) {
    return Dict()
        .set("total_candidates", o.total_candidates)
        .set("pruned_candidates", o.pruned_candidates)
        .set("full_evaluated", o.full_evaluated)
        .set("kth_score", o.kth_score)
        .set("bound_rule", o.bound_rule)
        .set("safe", o.safe)
        .set("block_size", o.block_size)
        .set("block_order", o.block_order)
        .set("threshold_evolution", o.threshold_evolution)
        .set("enable_pruning", o.enable_pruning)
        .set("simd_path", o.simd_path)
        .set("compile_flags", o.compile_flags)
        .set("pruned_bound_values", o.pruned_bound_values)
        .set("bound_kind", o.bound_kind)
        .take();
}

// One result dictionary: the hits as a list of {"idx", "score"} dictionaries in the order of
// o.hits, then timing, method, both hashes as given by the caller, the engine's version and
// description, and the nested certificate.
Ref certified_dict(const SearchEngine& engine, const CertifiedOutcome& o, const std::string& index_hash,
                   const std::string& query_hash) {
    Ref hits = list_of(o.hits, [](const Hit& hit) { return Dict().set("idx", hit.idx).set("score", hit.score).take(); });
    return Dict()
        .set("results", std::move(hits))
        .set("query_time_ms", o.query_time_ms)
        .set("method_used", o.method_used)
        .set("index_hash", index_hash)
        .set("query_hash", query_hash)
        .set("engine_version", kEngineVersion)
        .set_engine_description(engine)
        .set("certificate", certificate_dict(o))
        .take();
}

// The converted arguments of one call. When the caller leaves out block_size or enable_pruning,
// those fields keep their initial values.
struct CertifiedCall {
    PyArrayObject* queries = nullptr;  // borrowed from the call's arguments, checked after the last conversion
    std::uint64_t k = 0;
    std::uint64_t block_size = kDefaultBlockSize;
    bool enable_pruning = true;
};

// Binds and converts (queries, k, block_size=64, enable_pruning=True) for both methods;
// `ndim` is 1 for the single query and 2 for the batch.
CertifiedCall bind_certified_call(const char* callable, const char* array_name, int ndim, PyObject* args,
                                  PyObject* kwargs) {
    // The order of names sets the positional order. With 4 names and 2 required, argv[2] and
    // argv[3] are null when absent, which is why both are tested before they are converted.
    const char* const names[] = {array_name, "k", "block_size", "enable_pruning"};
    PyObject* argv[4];
    CertifiedCall call;
    // Each step runs only if the previous one succeeded. Whichever step fails has set the Python
    // error that PythonErrorSet carries out of the call.
    if (!bind_arguments(callable, args, kwargs, names, 4, 2, argv) ||
        !to_float32_array(argv[0], array_name, ndim, &call.queries) || !to_u64(argv[1], "k", &call.k) ||
        (argv[2] != nullptr && !to_u64(argv[2], "block_size", &call.block_size)) ||
        (argv[3] != nullptr && !to_bool(argv[3], "enable_pruning", &call.enable_pruning)) ||
        !recheck_float32_array(argv[0], array_name, ndim, &call.queries))
        throw PythonErrorSet{};
    return call;
}

}  // namespace

PyObject* engine_query_exact_certified(PyObject* self, PyObject* args, PyObject* kwargs) {
    const CertifiedCall call = bind_certified_call("PySearchEngine.query_exact_certified", "query", 1, args, kwargs);
    const SearchEngine& engine = engine_of(self);
    std::vector<float> scratch;
    // scratch gives float_data somewhere to put values it does not hand back from the array
    // itself. It must stay alive for as long as values is used.
    const float* values = float_data(call.queries, scratch);
    // The element count of the 1-D query. Unlike the batch method, nothing here compares it with
    // engine.dims().
    const auto n = static_cast<std::size_t>(PyArray_SIZE(call.queries));
    const CertifiedOutcome outcome = guarded_search(
        engine, [&] { return search_certified(engine, values, n, call.k, call.block_size, call.enable_pruning); });
    // The query hash is taken from the same values pointer that was searched.
    return certified_dict(engine, outcome, engine.index_hash_hex(), query_fingerprint_hex(values, n)).release();
}

PyObject* engine_query_batch_exact_certified(PyObject* self, PyObject* args, PyObject* kwargs) {
    const CertifiedCall call =
        bind_certified_call("PySearchEngine.query_batch_exact_certified", "queries", 2, args, kwargs);
    const SearchEngine& engine = engine_of(self);
    // width is the column count and count is every value, so the batch has count / width rows.
    const auto width = static_cast<std::size_t>(PyArray_DIM(call.queries, 1));
    const auto count = static_cast<std::size_t>(PyArray_SIZE(call.queries));
    // When batch_shape_error returns a message, an engine error is raised and nothing is searched.
    // The no-columns message is passed in for that case.
    if (const std::optional<std::string> bad =
            batch_shape_error(count, width, engine.dims(), msg::kCertifiedBatchNoColumns))
        return raise_engine_error(*bad);
    std::vector<float> scratch;
    const float* values = float_data(call.queries, scratch);
    const std::vector<CertifiedOutcome> outcomes = guarded_search(engine, [&] {
        return search_certified_batch(engine, values, count, width, call.k, call.block_size, call.enable_pruning);
    });

    // Fingerprints first: making the Python results may run a finalizer that writes into the
    // caller's array after it was searched.
    const std::string index_hash = engine.index_hash_hex();
    // One hash per outcome, with row r starting r * width values in. For example, with width 128,
    // row 2 starts at value 256.
    std::vector<std::string> query_hashes(outcomes.size());
    for (std::size_t row = 0; row < outcomes.size(); ++row)
        query_hashes[row] = query_fingerprint_hex(values + row * width, width);
    // row advances each time list_of calls the lambda, which pairs each outcome with its hash.
    // This assumes list_of visits the outcomes in order and once each.
    std::size_t row = 0;
    return list_of(outcomes,
                   [&](const CertifiedOutcome& outcome) {
                       return certified_dict(engine, outcome, index_hash, query_hashes[row++]);
                   })
        .release();
}

}  // namespace rivezor::py
