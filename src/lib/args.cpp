// Binding of Python call arguments to named parameters and their typed conversion, with the
// messages callers see for missing, surplus, duplicated and ill-typed arguments.
#include "lib/args.hpp"

#include <cstring>
#include <vector>

#include "core/messages.hpp"
#include "lib/py_ref.hpp"

namespace rivezor::py {
namespace {

// Wraps each name in single quotes and joins them as English prose: one name gives 'a', two give
// 'a' and 'b', three or more give 'a', 'b', and 'c' with the comma before the last "and"; an empty
// list gives an empty string.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        text += "'";
        text += names[i];
        text += "'";
    }
    return text;
}

// str() of any object as UTF-8. When str() fails or its result cannot be encoded, the Python error
// is cleared and "?" is returned, so building a message never leaves a second exception pending.
std::string str_of(PyObject* o) {
    Ref s = Ref::steal(PyObject_Str(o));
    if (!s) {
        PyErr_Clear();
        return "?";
    }
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return std::string(utf8, static_cast<std::size_t>(n));
}

}  // namespace

// Uses the type's own name; if that lookup fails, the error is cleared and "object" is used
// instead.
std::string type_name(PyObject* value) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    return str_of(name.get());
}

void raise_argument_error(const char* name, const std::string& message) {
    PyErr_Format(PyExc_TypeError, msg::kFmtArgument, name, message.c_str());
}

bool bind_arguments(const char* callable, PyObject* args, PyObject* kwargs, const char* const* names,
                    std::size_t count, std::size_t required, PyObject** out) {
    // Every slot starts as nullptr, so absent optional parameters stay null and the keyword loop
    // can tell whether a slot was already filled.
    for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;
    // A null args counts as no positional arguments. A negative size means PyTuple_Size failed
    // with an exception already set.
    const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
    if (given < 0) return false;
    // When every parameter is required, the message states one count with its plural suffix.
    // Otherwise it states the range from required to count.
    if (static_cast<std::size_t>(given) > count) {
        if (required == count)
            PyErr_Format(PyExc_TypeError, msg::kFmtTooManyPositional, callable,
                         count, count == 1 ? "" : "s", given, given == 1 ? "was" : "were");
        else
            PyErr_Format(PyExc_TypeError, msg::kFmtTooManyPositionalRange,
                         callable, required, count, given, given == 1 ? "was" : "were");
        return false;
    }
    // These are borrowed references and stay valid only while the args tuple lives.
    for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, i);
    if (kwargs != nullptr) {
        PyObject* key;
        PyObject* value;
        Py_ssize_t pos = 0;
        // Dictionary keys are unique, so the only duplicate possible is a keyword naming a slot
        // that was already filled positionally.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, msg::kFmtKeywordsMustBeStrings, callable);
                return false;
            }
            // Conversion fails, with an exception set, for keys that cannot be encoded as UTF-8,
            // such as those with lone surrogates.
            const char* key_text = PyUnicode_AsUTF8AndSize(key, nullptr);
            if (key_text == nullptr) return false;
            std::size_t slot = count;
            for (std::size_t i = 0; i < count; ++i)
                if (std::strcmp(names[i], key_text) == 0) slot = i;
            if (slot == count) {
                PyErr_Format(PyExc_TypeError, msg::kFmtUnexpectedKeyword, callable, key_text);
                return false;
            }
            if (out[slot] != nullptr) {
                PyErr_Format(PyExc_TypeError, msg::kFmtMultipleValues, callable, key_text);
                return false;
            }
            out[slot] = value;
        }
    }
    // Only the first `required` slots are checked. All absent ones are collected in signature
    // order so that one message names every one of them. For example, if both query and k are
    // missing, the count is 2 with the suffix "s", followed by 'query' and 'k'.
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < required; ++i)
        if (out[i] == nullptr) missing.push_back(names[i]);
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, msg::kFmtMissingPositional, callable,
                     missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
        return false;
    }
    return true;
}

bool to_u64(PyObject* value, const char* name, std::uint64_t* out) {
    // PyNumber_Index accepts int and any object with __index__, so this call may run Python code.
    Ref index = Ref::steal(PyNumber_Index(value));
    if (!index) {
        // Not an integer at all: CPython's message behind the argument prefix.
        PyObject *type, *val, *tb;
        PyErr_Fetch(&type, &val, &tb);
        // Normalizing turns the pending error into an exception instance whose str() is CPython's
        // own wording. Only a TypeError is rewrapped with the argument prefix; any other
        // exception, such as one raised inside __index__, is restored unchanged.
        PyErr_NormalizeException(&type, &val, &tb);
        Ref t = Ref::steal(type), v = Ref::steal(val), b = Ref::steal(tb);
        if (t && PyErr_GivenExceptionMatches(t.get(), PyExc_TypeError)) {
            raise_argument_error(name, v ? str_of(v.get()) : std::string(msg::kIntegerRequired));
        } else {
            PyErr_Restore(t.release(), v.release(), b.release());
        }
        return false;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The -1 sentinel is also the valid value 2^64-1, so only PyErr_Occurred tells a real failure
    // apart. Negative values and values above 2^64-1 leave CPython's OverflowError in place.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;  // OverflowError as is
    *out = static_cast<std::uint64_t>(v);
    return true;
}

bool to_bool(PyObject* value, const char* name, bool* out) {
    // Only True or False is accepted; the ints 0 and 1 are rejected.
    if (!PyBool_Check(value)) {
        raise_argument_error(name, msg::cannot_convert(type_name(value), "PyBool"));
        return false;
    }
    *out = value == Py_True;
    return true;
}

bool to_text(PyObject* value, const char* name, std::string* out) {
    if (!PyUnicode_Check(value)) {
        raise_argument_error(name, msg::cannot_convert(type_name(value), "PyString"));
        return false;
    }
    Py_ssize_t n = 0;
    // The explicit length keeps embedded NUL characters in the result. Encoding fails for str
    // values that hold lone surrogates.
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &n);
    if (utf8 == nullptr) return false;
    out->assign(utf8, static_cast<std::size_t>(n));
    return true;
}

bool to_path(PyObject* value, const char* name, std::string* out) {
    // Only str is accepted, so bytes and os.PathLike objects are rejected here.
    if (!PyUnicode_Check(value)) {
        raise_argument_error(name, msg::cannot_convert(type_name(value), "PyString"));
        return false;
    }
    // The file-system encoding maps lone surrogates back to their original bytes, and the length
    // taken from the bytes object keeps any embedded NULs.
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(value));
    if (!encoded) return false;
    char* bytes = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &bytes, &n) != 0) return false;
    out->assign(bytes, static_cast<std::size_t>(n));
    return true;
}

bool to_float32_array(PyObject* value, const char* name, int ndim, PyArrayObject** out) {
    // The checks run in a fixed order: ndarray or a subclass first, then the number of dimensions,
    // then dtype equivalence. The first one that fails sets the message.
    if (!PyArray_Check(value)) {
        raise_argument_error(name, msg::cannot_convert(type_name(value), "PyArray<T, D>"));
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    if (PyArray_NDIM(array) != ndim) {
        raise_argument_error(name, msg::dimensionality_mismatch(PyArray_NDIM(array), ndim));
        return false;
    }
    // PyArray_DescrFromType returns a new reference, which is released as soon as the comparison
    // is made.
    PyArray_Descr* want = PyArray_DescrFromType(NPY_FLOAT32);
    const bool same = PyArray_EquivTypes(PyArray_DESCR(array), want);
    Py_DECREF(reinterpret_cast<PyObject*>(want));
    if (!same) {
        // The message shows str() of the array's actual dtype.
        raise_argument_error(name, msg::dtype_mismatch(str_of(reinterpret_cast<PyObject*>(PyArray_DESCR(array)))));
        return false;
    }
    *out = array;
    return true;
}

bool require_c_contiguous(PyArrayObject* array) {
    if (!PyArray_IS_C_CONTIGUOUS(array)) {
        PyErr_SetString(PyExc_TypeError, msg::kNotContiguous);
        return false;
    }
    return true;
}

bool recheck_float32_array(PyObject* value, const char* name, int ndim, PyArrayObject** out) {
    return to_float32_array(value, name, ndim, out) && require_c_contiguous(*out);
}

// Expects a checked, C-contiguous array. An aligned array yields a pointer into its own buffer,
// valid only while that buffer is unchanged. An unaligned one is copied as PyArray_SIZE floats
// into `scratch`, which must then outlive the returned pointer.
const float* float_data(PyArrayObject* array, std::vector<float>& scratch) {
    const auto* data = static_cast<const char*>(PyArray_DATA(array));
    if (PyArray_ISALIGNED(array)) return reinterpret_cast<const float*>(data);
    scratch.resize(static_cast<std::size_t>(PyArray_SIZE(array)));
    std::memcpy(scratch.data(), data, scratch.size() * sizeof(float));
    return scratch.data();
}

}  // namespace rivezor::py
