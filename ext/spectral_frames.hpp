// The `frames` argument of the chunk methods (PSD.accumulate_rows, CorrDetector.scan): a 2-D
// complex64 array whose rows are the frames. Rows that are contiguous and evenly spaced, as a
// strided view of one stream is (numpy's sliding_window_view, or a reshape of back-to-back
// frames), are read in place however much they overlap; anything else is converted to a
// C-contiguous copy first.
#pragma once

#include "pyframe.hpp"

#include <cstddef>

#include "kvaro/kv_common.h"

namespace kv::py {

struct Frames {
    Ref owner;                         // keeps the samples alive
    const kv_cf32_t* data = nullptr;   // first sample of the first frame
    std::size_t rows = 0;              // frames
    std::size_t hop = 0;               // samples between frame starts
    std::size_t n = 0;                 // samples per frame

    // Samples from the first frame's start to the last one's end.
    std::size_t count() const noexcept { return rows ? (rows - 1) * hop + n : 0; }

    // Replaced by a private C-contiguous copy when its samples overlap `bytes` bytes at `out`
    // (an output the core writes while it reads the frames). False with the exception set.
    bool separate(const void* out, std::size_t bytes) noexcept {
        if (!extents_overlap(data, count() * sizeof(kv_cf32_t), out, bytes)) return true;
        Ref copy(PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(owner.get()), NPY_CORDER));
        if (!copy) return false;
        take_contiguous(std::move(copy));
        return true;
    }

    void take_contiguous(Ref a) noexcept {
        owner = std::move(a);
        data = static_cast<const kv_cf32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(owner.get())));
        hop = n;
    }
};

// Whether `a` is a stack of frames of n samples that the cores can read where it lies.
inline bool frames_in_place(PyArrayObject* a, std::size_t n) noexcept {
    if (PyArray_TYPE(a) != NPY_COMPLEX64 || !PyArray_ISNOTSWAPPED(a) || !PyArray_ISALIGNED(a) || PyArray_NDIM(a) != 2)
        return false;
    const npy_intp* strides = PyArray_STRIDES(a);
    const auto sample = static_cast<npy_intp>(sizeof(kv_cf32_t));
    if (static_cast<std::size_t>(PyArray_DIM(a, 1)) != n || strides[1] != sample) return false;
    return PyArray_DIM(a, 0) <= 1 || (strides[0] > 0 && strides[0] % sample == 0);
}

// `obj` as frames of n samples each. False with ValueError set when it is not a 2-D array of
// rows of n samples, or with NumPy's exception when it cannot be converted to complex64.
inline bool frames_from(PyObject* obj, std::size_t n, Frames& out) noexcept {
    out.n = n;
    if (PyArray_Check(obj) && frames_in_place(reinterpret_cast<PyArrayObject*>(obj), n)) {
        auto* a = reinterpret_cast<PyArrayObject*>(obj);
        out.owner = Ref::borrow(obj);
        out.data = static_cast<const kv_cf32_t*>(PyArray_DATA(a));
        out.rows = static_cast<std::size_t>(PyArray_DIM(a, 0));
        out.hop = out.rows > 1 ? static_cast<std::size_t>(PyArray_STRIDE(a, 0)) / sizeof(kv_cf32_t) : n;
        return true;
    }
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_COMPLEX64);  // stolen below
    if (!descr) return false;
    Ref a(PyArray_FromAny(obj, descr, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    if (!a) return false;
    auto* arr = reinterpret_cast<PyArrayObject*>(a.get());
    if (PyArray_NDIM(arr) != 2) {
        PyErr_Format(PyExc_ValueError, "frames must be a 2-D array, one frame of n = %zu samples per row, got %d-D",
                     n, PyArray_NDIM(arr));
        return false;
    }
    if (static_cast<std::size_t>(PyArray_DIM(arr, 1)) != n) {
        PyErr_Format(PyExc_ValueError, "frames must have rows of n = %zu samples, got rows of %zd", n,
                     static_cast<Py_ssize_t>(PyArray_DIM(arr, 1)));
        return false;
    }
    out.rows = static_cast<std::size_t>(PyArray_DIM(arr, 0));
    out.take_contiguous(std::move(a));
    return true;
}

// After the instance lock is taken: the object may have been re-initialised with another frame
// length while the frames were converted (a conversion can run Python code). False with
// ValueError set then.
inline bool frames_still_fit(const Frames& frames, std::size_t n) noexcept {
    if (frames.n == n) return true;
    PyErr_Format(PyExc_ValueError, "frames must have rows of n = %zu samples, got rows of %zu", n, frames.n);
    return false;
}

}  // namespace kv::py
