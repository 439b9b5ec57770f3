// The filtered and range methods of PySearchEngine: allow-sets (boolean masks or row numbers,
// shared or per query) and thresholds converted once, the array dictionaries built from the hits.
#include "lib/numpy_api.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/messages.hpp"
#include "engine/batch.hpp"
#include "engine/single.hpp"
#include "lib/args.hpp"
#include "lib/bindings.hpp"
#include "lib/entry.hpp"
#include "lib/methods.hpp"
#include "lib/py_values.hpp"

namespace rivezor::py {
namespace {

// Sets the Python error, then throws PythonErrorSet. This lets a refusal leave nested helpers and
// lambdas without a return value.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PythonErrorSet{};
}

// A C-contiguous copy (or view) of `array` as `type`: the engine reads plain arrays of one type.
Ref as_plain(PyArrayObject* array, int type) {
    // Dimension limits 1 and 1 refuse anything that is not 1-D. FORCECAST allows any integer type
    // to be converted to the wider one. PyArray_FromAny steals the reference that
    // PyArray_DescrFromType returns, so nothing here releases it.
    return Ref::checked(PyArray_FromAny(reinterpret_cast<PyObject*>(array), PyArray_DescrFromType(type), 1, 1,
                                        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
}

// One allow-set: a 1-D boolean mask of one entry per row, or a 1-D array of row numbers of any
// integer type. Anything else is refused before any search.
RowSubset allow_set(PyObject* value, const SearchEngine& engine) {
    // The checks run in this order: is it an array, is it 1-D, then its dtype. Each one raises
    // before any conversion is done.
    if (!PyArray_Check(value))
        raise(PyExc_TypeError, "allow must be a NumPy bool or integer array (or, for a batch, a list or tuple of "
                               "them), not " + type_name(value));
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    if (PyArray_NDIM(array) != 1)
        raise(PyExc_ValueError, "allow must be 1-D, got " + std::to_string(PyArray_NDIM(array)) + " dimensions");
    const int type = PyArray_TYPE(array);
    const std::uint64_t length = static_cast<std::uint64_t>(PyArray_DIM(array, 0));
    // A failed placeholder. Every branch that does not raise replaces it.
    Result<RowSubset> subset = fail("");
    if (type == NPY_BOOL) {
        // plain keeps the converted array alive while subset_from_mask reads it. length comes from
        // the original array, which has the same extent because both are 1-D.
        Ref plain = as_plain(array, NPY_BOOL);
        const auto* mask = static_cast<const std::uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(plain.get())));
        subset = subset_from_mask(mask, length, engine.rows());
    } else if (PyTypeNum_ISSIGNED(type)) {
        Ref plain = as_plain(array, NPY_INT64);
        subset = subset_from_rows(static_cast<const std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(plain.get()))),
                                  length, engine.rows());
    } else if (PyTypeNum_ISUNSIGNED(type)) {
        Ref plain = as_plain(array, NPY_UINT64);
        subset = subset_from_rows(static_cast<const std::uint64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(plain.get()))),
                                  length, engine.rows());
    } else {
        // The dtype's name is used only for the message. If str() or the UTF-8 conversion fails,
        // that error is cleared so the TypeError raised is the one about allow.
        Ref dtype = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
        const char* name = dtype ? PyUnicode_AsUTF8AndSize(dtype.get(), nullptr) : nullptr;
        if (name == nullptr) PyErr_Clear();
        raise(PyExc_TypeError, std::string("allow must be a bool or integer array, not an array of ") +
                                   (name != nullptr ? name : "another type"));
    }
    return value_or_raise(std::move(subset));
}

// A batch's allow-sets: one array shared by every query, or a list or tuple of one per query.
struct BatchAllowSets {
    // Only one of the two is read. view() picks shared when it is set, and per_query otherwise.
    std::optional<RowSubset> shared;
    std::vector<RowSubset> per_query;
    // The view points into this object, so the object must outlive the search that uses the view.
    BatchAllow view() const { return shared ? BatchAllow{&*shared, nullptr} : BatchAllow{nullptr, &per_query}; }
};

BatchAllowSets batch_allow_sets(PyObject* value, const SearchEngine& engine, std::uint64_t queries) {
    BatchAllowSets sets;
    // An absent or None allow becomes one shared set of every row.
    if (value == nullptr || value == Py_None) {
        sets.shared = RowSubset::all(engine.rows());
    } else if (PyList_Check(value) || PyTuple_Check(value)) {
        // A list or tuple must hold exactly one entry per query. For example, 3 queries with a
        // list of 2 raise ValueError before any entry is converted.
        const Py_ssize_t n = PySequence_Size(value);
        if (static_cast<std::uint64_t>(n) != queries)
            raise(PyExc_ValueError, msg::allow_sets_count(static_cast<std::uint64_t>(n), queries));
        sets.per_query.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            // A new reference, held while allow_set converts the item.
            Ref item = Ref::checked(PySequence_GetItem(value, i));
            sets.per_query.push_back(allow_set(item.get(), engine));
        }
    } else {
        // Any other object is treated as one shared set. allow_set refuses anything that is not an
        // array with a TypeError.
        sets.shared = allow_set(value, engine);
    }
    return sets;
}

// A threshold: a real number (float, int or anything with __float__ or __index__), not text.
double threshold_of(PyObject* value) {
    // Text is refused first because PyNumber_Float would otherwise parse a str or bytes value such
    // as "0.5" as a number.
    if (PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value))
        raise(PyExc_TypeError, "threshold must be a real number, not " + type_name(value));
    Ref number = Ref::checked(PyNumber_Float(value));
    // number is a float object, so the conversion cannot fail. Infinities pass, and only NaN is
    // refused.
    const double t = PyFloat_AsDouble(number.get());
    if (std::isnan(t)) raise(PyExc_ValueError, msg::kThresholdNaN);
    return t;
}

// engine holds the engine for the call. data points either into the query array or into scratch.
// For a single query, width equals count.
struct QueryArg {
    EngineRef engine;
    const float* data = nullptr;
    std::uint64_t count = 0;  // values
    std::uint64_t width = 0;  // columns of a batch
    std::vector<float> scratch;
};

// Binds (query or queries, second, allow): the engine held for the call, the query array
// checked; `second` and `allow` (null when absent) are left to the caller.
void bind_call(const char* callable, PyObject* self, PyObject* args, PyObject* kwargs, bool batch,
               const char* second, std::size_t required, QueryArg& q, PyObject** second_value, PyObject** allow) {
    // The first name depends on batch. required is 3 when allow must be given and 2 when it is
    // optional.
    const char* const names[] = {batch ? "queries" : "query", second, "allow"};
    PyObject* argv[3];
    PyArrayObject* array = nullptr;
    if (!bind_arguments(callable, args, kwargs, names, 3, required, argv) ||
        !to_float32_array(argv[0], names[0], batch ? 2 : 1, &array))
        throw PythonErrorSet{};
    // A strong reference is taken before the search, so the engine stays alive for the whole call.
    q.engine = *reinterpret_cast<EngineObject*>(self)->engine;
    if (!require_c_contiguous(array)) throw PythonErrorSet{};
    q.data = float_data(array, q.scratch);
    q.count = static_cast<std::uint64_t>(PyArray_SIZE(array));
    // A single query is treated as one row whose width is all its values.
    q.width = batch ? static_cast<std::uint64_t>(PyArray_DIM(array, 1)) : q.count;
    *second_value = argv[1];
    *allow = argv[2];
}

// The per-query times and path names every batch dictionary carries after its hit arrays.
Dict& set_batch_tail(Dict& dict, const std::vector<QueryOutcome>& outcomes, const SearchEngine& engine) {
    // One float64 time per outcome, in outcome order, followed by the list of method names.
    npy_intp length = static_cast<npy_intp>(outcomes.size());
    Ref times = Ref::checked(PyArray_SimpleNew(1, &length, NPY_FLOAT64));
    auto* time_out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(times.get())));
    for (std::size_t i = 0; i < outcomes.size(); ++i) time_out[i] = outcomes[i].query_time_ms;
    return dict.set("query_time_ms", std::move(times))
        .set("method_used", list_of(outcomes, [](const QueryOutcome& o) { return py_value(o.method_used); }))
        .set_engine_description(engine);
}

// The number of rows in a batch. Zero width gives zero queries instead of a division by zero; 384
// values at width 128 give 3.
std::uint64_t batch_queries(const QueryArg& q) { return q.width == 0 ? 0 : q.count / q.width; }

// One query: the call bound, then answer(query, second argument, allow)'s outcome as the
// dictionary query_exact_arrays returns.
template <class Answer>
PyObject* single_method(const char* callable, PyObject* self, PyObject* args, PyObject* kwargs, const char* second,
                        std::size_t required, Answer answer) {
    QueryArg q;
    PyObject *second_value, *allow;
    bind_call(callable, self, args, kwargs, false, second, required, q, &second_value, &allow);
    // answer may throw PythonErrorSet, in which case no dictionary is built.
    const QueryOutcome outcome = answer(q, second_value, allow);
    return single_arrays_dict(outcome, *q.engine).release();
}

// A batch: the call bound, then answer(queries, second argument, allow sets)'s outcomes, whose
// hit arrays `head` sets before the per-query times and paths.
template <class Answer, class Head>
PyObject* batch_method(const char* callable, PyObject* self, PyObject* args, PyObject* kwargs, const char* second,
                       std::size_t required, Answer answer, Head head) {
    QueryArg q;
    PyObject *second_value, *allow;
    bind_call(callable, self, args, kwargs, true, second, required, q, &second_value, &allow);
    const std::vector<QueryOutcome> outcomes = answer(q, second_value, allow);
    Dict dict;
    // head sets the hit arrays first, so they come before the keys that set_batch_tail adds.
    head(dict, outcomes, q);
    return set_batch_tail(dict, outcomes, *q.engine).take().release();
}

std::uint64_t count_of(PyObject* value) {
    std::uint64_t k = 0;
    // On failure the Python error names the argument k.
    if (!to_u64(value, "k", &k)) throw PythonErrorSet{};
    return k;
}

}  // namespace

PyObject* engine_query_filtered_arrays(PyObject* self, PyObject* args, PyObject* kwargs) {
    return single_method("PySearchEngine.query_filtered_arrays", self, args, kwargs, "k", 3,
                         [](const QueryArg& q, PyObject* k, PyObject* allow) {
                             // k is converted before allow, so a bad k is reported first.
                             const std::uint64_t count = count_of(k);
                             const RowSubset subset = allow_set(allow, *q.engine);
                             return value_or_raise(search_filtered(*q.engine, q.data, static_cast<std::size_t>(q.count),
                                                                   count, subset));
                         });
}

PyObject* engine_query_range_arrays(PyObject* self, PyObject* args, PyObject* kwargs) {
    return single_method("PySearchEngine.query_range_arrays", self, args, kwargs, "threshold", 2,
                         [](const QueryArg& q, PyObject* threshold, PyObject* allow) {
                             const double t = threshold_of(threshold);
                             // For a range query allow is optional: absent or None allows every
                             // row.
                             const RowSubset subset = allow == nullptr || allow == Py_None
                                                          ? RowSubset::all(q.engine->rows())
                                                          : allow_set(allow, *q.engine);
                             return value_or_raise(
                                 search_range(*q.engine, q.data, static_cast<std::size_t>(q.count), t, subset));
                         });
}

PyObject* engine_query_batch_filtered_arrays(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Declared outside and captured by reference, so head, which runs after answer, sees the k
    // that answer converted.
    std::uint64_t k = 0;
    return batch_method(
        "PySearchEngine.query_batch_filtered_arrays", self, args, kwargs, "k", 3,
        [&](const QueryArg& q, PyObject* k_value, PyObject* allow) {
            k = count_of(k_value);
            // The per-query allow count is checked against the batch's number of rows.
            const BatchAllowSets sets = batch_allow_sets(allow, *q.engine, batch_queries(q));
            return value_or_raise(search_batch_filtered(*q.engine, q.data, q.count, q.width, k, sets.view()));
        },
        [&](Dict& dict, const std::vector<QueryOutcome>& outcomes, const QueryArg& q) {
            PaddedHitArrays arrays =
                padded_hit_arrays(outcomes, static_cast<std::size_t>(std::min<std::uint64_t>(k, q.engine->rows())));
            dict.set("indices", std::move(arrays.indices))
                .set("scores", std::move(arrays.scores))
                .set("counts", std::move(arrays.counts));
        });
}

PyObject* engine_query_batch_range_arrays(PyObject* self, PyObject* args, PyObject* kwargs) {
    return batch_method(
        "PySearchEngine.query_batch_range_arrays", self, args, kwargs, "threshold", 2,
        [](const QueryArg& q, PyObject* threshold, PyObject* allow) {
            // The threshold is converted before the allow sets, so a bad threshold is reported
            // first.
            const double t = threshold_of(threshold);
            const BatchAllowSets sets = batch_allow_sets(allow, *q.engine, batch_queries(q));
            return value_or_raise(search_batch_range(*q.engine, q.data, q.count, q.width, t, sets.view()));
        },
        [](Dict& dict, const std::vector<QueryOutcome>& outcomes, const QueryArg&) {
            // The number of range hits varies per query, so hits are stored flat and lims is
            // returned beside them.
            FlatHitArrays arrays = flat_hit_arrays(outcomes);
            dict.set("lims", std::move(arrays.lims))
                .set("indices", std::move(arrays.indices))
                .set("scores", std::move(arrays.scores));
        });
}

}  // namespace rivezor::py
