// Binding pieces shared by the detector types: the noise-mode names, the record lists of
// push(), and the `last_corr` view with the lifecycle that keeps it safe.
//
// A view shows the detector's last-correlation buffer without a copy. Its base is a small
// keeper capsule rather than the detector object, so the buffer can outlive the core
// detector: when the handle is released (destroy(), __exit__, a second __init__,
// deallocation) while a keeper exists, the buffer is detached from the detector and handed
// to the keeper, which frees it when its last view goes. Views thus never show freed memory;
// after a release they keep showing the last dump.
//
// The keeper is the detector types' own member in the frame's instance (null until the first view).
#pragma once

#include "pyframe.hpp"

#include <cstdlib>
#include <cstring>

#include "kvaro/detector.h"
#include "kvaro/kv_common.h"

namespace kv::py {

inline constexpr const char* kLastCorrCapsule = "kvaro.spectral.last_corr";

// Frees the buffer once the keeper owns it (context set), i.e. after the detector was released.
inline void last_corr_keeper_free(PyObject* capsule) noexcept {
    if (PyCapsule_GetContext(capsule) != nullptr) std::free(PyCapsule_GetPointer(capsule, kLastCorrCapsule));
}

// Traits: record (core type), destroy(record*), valid(const record*) -> bool,
// buffer(record*) -> kv_cf32_t*, length(const record*) -> size_t, detach(record*) -> kv_cf32_t*
// (moves ownership of the buffer to the caller, to be released with std::free).
template <class Traits>
struct KeptLastCorr {
    using T = typename Traits::record;
    static constexpr auto destroy = Traits::destroy;

    // The detector type's own member, the keeper (null until the first view). Released while
    // a keeper exists, the detector hands its buffer over to it.
    struct Members {
        PyObject* keeper = nullptr;
        void before_destroy(T* h) noexcept {
            if (PyObject* k = std::exchange(keeper, nullptr)) {
                // The keeper already points at this buffer; from now on it owns it.
                if (kv_cf32_t* buffer = h ? Traits::detach(h) : nullptr) PyCapsule_SetContext(k, buffer);
                Py_DECREF(k);
            }
        }
        void after_destroy() noexcept {}
    };

    static void release(PyObject* self) noexcept { release_handle<T, destroy, Members>(self); }

    // Getter body: None before the first dump, else a fresh writeable 1-D complex64 view of
    // the buffer whose base is the keeper.
    static PyObject* view(PyObject* self, void*) noexcept {
        Locked<T> lock(self);
        T* h = lock.handle();
        if (!h) return nullptr;
        if (!Traits::valid(h)) Py_RETURN_NONE;
        PyObject*& keeper = members_of<T, Members>(self).keeper;
        kv_cf32_t* buffer = Traits::buffer(h);
        if (!keeper) {
            keeper = PyCapsule_New(buffer, kLastCorrCapsule, last_corr_keeper_free);
            if (!keeper) return nullptr;
        }
        npy_intp dim = static_cast<npy_intp>(Traits::length(h));
        PyArray_Descr* descr = PyArray_DescrFromType(NPY_COMPLEX64);
        if (!descr) return nullptr;
        PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, descr, 1, &dim, nullptr, buffer, NPY_ARRAY_CARRAY,
                                             nullptr);
        if (!arr) return nullptr;
        Py_INCREF(keeper);
        if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), keeper) < 0) {
            Py_DECREF(arr);
            return nullptr;
        }
        return arr;
    }

    static PyTypeObject make_type(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                                  initproc init) noexcept {
        return kv::py::make_type<T, destroy, Members>(name, doc, methods, getset, init);
    }
};


struct NoiseModeName {
    const char* name;
    int mode;
};
inline constexpr NoiseModeName kNoiseModes[] = {
    {"mean", KV_NOISE_MEAN}, {"median", KV_NOISE_MEDIAN}, {"min", KV_NOISE_MIN}, {"max", KV_NOISE_MAX}};

// The name of a noise mode the core holds.
inline const char* noise_mode_name(int mode) noexcept {
    for (const auto& m : kNoiseModes)
        if (m.mode == mode) return m.name;
    return "mean";
}

// "mean", "median", "min", "max" -> 0..3; -1 with ValueError set otherwise.
inline int noise_mode_from_name(const char* name) noexcept {
    for (const auto& m : kNoiseModes)
        if (std::strcmp(name, m.name) == 0) return m.mode;
    PyErr_Format(PyExc_ValueError, "noise_mode must be one of \"mean\", \"median\", \"min\", \"max\", got '%s'",
                 name);
    return -1;
}

// The construction arguments of a detector, its reference given as `ref` (stolen).
template <class Det>
PyObject* detector_args(PyObject* ref, const Det* d, int nthreads) noexcept {
    if (!ref) return nullptr;
    return Py_BuildValue("(NKKKsdi)", ref, static_cast<unsigned long long>(d->correlator->dwell),
                         static_cast<unsigned long long>(d->noise_lo), static_cast<unsigned long long>(d->noise_hi),
                         noise_mode_name(d->noise_mode), static_cast<double>(d->threshold), nthreads);
}

// A tuple of freshly made items (stolen); null when any item is null, all released then.
template <std::size_t N>
inline PyObject* tuple_of(PyObject* (&items)[N]) noexcept {
    PyObject* t = nullptr;
    bool complete = true;
    for (PyObject* item : items) complete = complete && item != nullptr;
    if (complete) t = PyTuple_New(static_cast<Py_ssize_t>(N));
    if (!t) {
        for (PyObject* item : items) Py_XDECREF(item);
        return nullptr;
    }
    for (std::size_t i = 0; i < N; ++i) PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), items[i]);
    return t;
}

// push(x) of the detector types: feeds the whole chunk through the core's push with a
// `consumed` count, 64 records at a time, and returns one tuple per detection, in order.
// The core stops when its record area is full; the call goes on from the first sample it
// did not take, so no detection and no sample is lost. The instance lock is held throughout:
// a release asked for by Python code that building the tuples runs (a collection's
// finalizers) waits for the end of the call.
template <class Rec, class Det, class PushFn, class Build>
PyObject* push_all(PyObject* self, const kv_cf32_t* x, std::size_t count, PushFn push, Build build) noexcept {
    Locked<Det> lock(self);
    Det* d = lock.handle();
    if (!d) return nullptr;
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    constexpr std::size_t kBatch = 64;
    Rec records[kBatch];
    std::size_t taken = 0;
    bool ok = true;
    for (;;) {
        std::size_t used = 0;
        const std::size_t got = without_gil(count - taken >= kReleaseAbove,
                                            [&] { return push(d, x + taken, count - taken, records, kBatch, &used); });
        taken += used;
        // After a failed append the rest of the chunk is still consumed, so the detector's
        // stream stays whole; the error is reported at the end.
        for (std::size_t i = 0; ok && i < got; ++i) {
            PyObject* t = build(records[i]);
            ok = t != nullptr && PyList_Append(list.get(), t) == 0;
            Py_XDECREF(t);
        }
        if (got < kBatch) break;
    }
    if (!ok) return nullptr;
    return list.release();
}

// The members both detector types share, written once over the record type Det: push(x) with
// its result records Rec built by Tuple, and the getters of a record field, of a field of the
// correlator inside, and of the threshold.
template <class Det, class Rec, auto PushConsumed, auto Tuple>
PyObject* detector_push(PyObject* self, PyObject* args) noexcept {
    if (!live<Det>(self)) return nullptr;
    PyObject* x_obj = nullptr;
    if (!PyArg_ParseTuple(args, "O", &x_obj)) return nullptr;
    Array x = Array::from(x_obj, NPY_COMPLEX64);
    if (!x) return nullptr;
    return push_all<Rec, Det>(self, x.data<kv_cf32_t>(), x.size(), PushConsumed, Tuple);
}

template <class Det, auto Field>
PyObject* detector_get(PyObject* self, void*) noexcept {
    Locked<Det> lock(self);
    Det* d = lock.handle();
    return d ? to_py(static_cast<unsigned long long>(d->*Field)) : nullptr;
}

template <class Det, auto Field>
PyObject* detector_correlator_get(PyObject* self, void*) noexcept {
    Locked<Det> lock(self);
    Det* d = lock.handle();
    return d ? to_py(static_cast<unsigned long long>(d->correlator->*Field)) : nullptr;
}

template <class Det>
PyObject* detector_threshold(PyObject* self, void*) noexcept {
    Locked<Det> lock(self);
    Det* d = lock.handle();
    return d ? to_py(d->threshold) : nullptr;
}

}  // namespace kv::py

// destroy / __enter__ / __exit__ of a detector type (the keeper-aware release).
#define KV_KEPT_LIFECYCLE_METHODS(K)                                                                 \
    KV_LIFECYCLE_METHODS_OF(K::T, K::destroy, K::Members,                                            \
                            "destroy() -> None\n\nRelease the native object now. Idempotent; later "  \
                            "calls raise RuntimeError('destroyed'). last_corr views taken earlier "  \
                            "stay valid.")
