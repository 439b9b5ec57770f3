// Builders of the result dictionaries' shared parts and of the NumPy hit arrays; the scalar
// and list builders are templates in the header.
#include "lib/numpy_api.hpp"

#include "lib/py_values.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

#include "core/messages.hpp"

namespace rivezor::py {

// Each set appends its key after those already there, so these five keys come last in whichever
// result dictionary calls this at the end of its chain.
Dict& Dict::set_engine_description(const SearchEngine& engine) {
    return set("metric", engine.metric_name())
        .set("normalized", engine.normalized())
        .set("dims", engine.dims())
        .set("rows", engine.rows())
        .set("index_path", engine.index_path());
}

namespace {

// The name given to PyCapsule_New and the name free_capsule_buffer asks for must match, or the
// pointer is not handed back.
constexpr const char* kBufferCapsuleName = "rivezor.buffer";

// Releases with std::free, to match the std::malloc in allocate_buffer and the free done by the
// capsule's destructor.
struct FreeBuffer {
    void operator()(void* buffer) const { std::free(buffer); }
};
using Buffer = std::unique_ptr<void, FreeBuffer>;

// At least one element, so that an empty answer still has a buffer to hand over.
Buffer allocate_buffer(std::size_t count, std::size_t element_size) {
    // With count 0 and element_size 8 this requests 8 bytes rather than zero, so a null result can
    // only mean a failed allocation.
    Buffer buffer(std::malloc(std::max<std::size_t>(count, 1) * element_size));
    if (!buffer) throw std::bad_alloc();
    return buffer;
}

void free_capsule_buffer(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, kBufferCapsuleName)); }

// A NumPy array over `buffer` that takes it over: a capsule of ours becomes the array's base
// and frees the buffer when the array goes.
Ref array_taking_over(Buffer buffer, int rank, npy_intp* dims, int type_num) {
    // The capsule is made while the Buffer still owns the memory, so a failure here frees it; once
    // released, the capsule's destructor frees it if array creation fails.
    Ref capsule = Ref::checked(PyCapsule_New(buffer.get(), kBufferCapsuleName, free_capsule_buffer));
    void* data = buffer.release();
    Ref array = Ref::checked(PyArray_SimpleNewFromData(rank, dims, type_num, data));
    // The capsule reference is released because PyArray_SetBaseObject steals it; from then on the
    // array keeps the capsule, and with it the buffer, alive.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) != 0)
        throw PythonErrorSet{};
    return array;
}

}  // namespace

// Sizes both buffers from the first outcome and fills them row-major. For n = 3 and m = 5, each
// holds 15 elements, and hit 4 of row 2 lands at 2 * 5 + 4 = 14.
HitArrays hit_arrays(std::span<const QueryOutcome> outcomes, int rank) {
    const std::size_t n = outcomes.size();
    const std::size_t m = n == 0 ? 0 : outcomes[0].hits.size();
    Buffer indices = allocate_buffer(n * m, sizeof(npy_uint64));
    Buffer scores = allocate_buffer(n * m, sizeof(float));
    auto* index_out = static_cast<npy_uint64*>(indices.get());
    auto* score_out = static_cast<float*>(scores.get());
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<Hit>& hits = outcomes[i].hits;
        // Checked per row, before any array exists, so a ragged batch raises ValueError and both
        // buffers are freed by their Buffer owners.
        if (hits.size() != m) {
            PyErr_SetString(PyExc_ValueError, msg::invalid_length(hits.size(), m).c_str());
            throw PythonErrorSet{};
        }
        for (std::size_t j = 0; j < m; ++j) {
            index_out[i * m + j] = hits[j].idx;
            score_out[i * m + j] = hits[j].score;
        }
    }
    npy_intp shape[2] = {static_cast<npy_intp>(n), static_cast<npy_intp>(m)};
    // For rank 1 the leading n (always 1 here) is skipped, leaving shape (m).
    npy_intp* dims = rank == 1 ? shape + 1 : shape;
    return HitArrays{array_taking_over(std::move(indices), rank, dims, NPY_UINT64),
                     array_taking_over(std::move(scores), rank, dims, NPY_FLOAT32)};
}

Ref single_arrays_dict(const QueryOutcome& outcome, const SearchEngine& engine) {
    // One outcome seen through a one-element span, with rank 1 for 1-D arrays.
    HitArrays arrays = hit_arrays(std::span<const QueryOutcome>(&outcome, 1), 1);
    return Dict()
        .set("indices", std::move(arrays.indices))
        .set("scores", std::move(arrays.scores))
        .set("query_time_ms", outcome.query_time_ms)
        .set("method_used", outcome.method_used)
        .set("index_hash", engine.index_hash_hex())
        .set_engine_description(engine)
        .take();
}

// Row width is the caller's m, not the outcomes' sizes. With m = 4 and a row of 2 hits, the row
// holds [a, b, 2**64 - 1, 2**64 - 1], scores [s, t, NaN, NaN] and count 2; any hits past m are
// dropped.
PaddedHitArrays padded_hit_arrays(std::span<const QueryOutcome> outcomes, std::size_t m) {
    const std::size_t n = outcomes.size();
    Buffer indices = allocate_buffer(n * m, sizeof(npy_uint64));
    Buffer scores = allocate_buffer(n * m, sizeof(float));
    Buffer counts = allocate_buffer(n, sizeof(npy_uint64));
    auto* index_out = static_cast<npy_uint64*>(indices.get());
    auto* score_out = static_cast<float*>(scores.get());
    auto* count_out = static_cast<npy_uint64*>(counts.get());
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<Hit>& hits = outcomes[i].hits;
        const std::size_t real = std::min(hits.size(), m);
        for (std::size_t j = 0; j < m; ++j) {
            index_out[i * m + j] = j < real ? hits[j].idx : ~npy_uint64{0};
            score_out[i * m + j] = j < real ? hits[j].score : NAN;
        }
        count_out[i] = real;
    }
    npy_intp shape[2] = {static_cast<npy_intp>(n), static_cast<npy_intp>(m)};
    return PaddedHitArrays{array_taking_over(std::move(indices), 2, shape, NPY_UINT64),
                           array_taking_over(std::move(scores), 2, shape, NPY_FLOAT32),
                           array_taking_over(std::move(counts), 1, shape, NPY_UINT64)};
}

// lims is a prefix sum of the hit counts. Counts 2, 0, 3 give lims [0, 2, 2, 5] and total 5; with
// no outcomes lims is [0] and both hit arrays have length 0.
FlatHitArrays flat_hit_arrays(std::span<const QueryOutcome> outcomes) {
    const std::size_t n = outcomes.size();
    Buffer lims = allocate_buffer(n + 1, sizeof(npy_uint64));
    auto* lims_out = static_cast<npy_uint64*>(lims.get());
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        lims_out[i] = total;
        total += outcomes[i].hits.size();
    }
    lims_out[n] = total;
    Buffer indices = allocate_buffer(total, sizeof(npy_uint64));
    Buffer scores = allocate_buffer(total, sizeof(float));
    auto* index_out = static_cast<npy_uint64*>(indices.get());
    auto* score_out = static_cast<float*>(scores.get());
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < outcomes[i].hits.size(); ++j) {
            index_out[lims_out[i] + j] = outcomes[i].hits[j].idx;
            score_out[lims_out[i] + j] = outcomes[i].hits[j].score;
        }
    npy_intp lims_len = static_cast<npy_intp>(n + 1), hits_len = static_cast<npy_intp>(total);
    return FlatHitArrays{array_taking_over(std::move(lims), 1, &lims_len, NPY_UINT64),
                         array_taking_over(std::move(indices), 1, &hits_len, NPY_UINT64),
                         array_taking_over(std::move(scores), 1, &hits_len, NPY_FLOAT32)};
}

}  // namespace rivezor::py
