// Binding shared by the correlator types: construction arguments for pickling, the method
// table, the getters of the fields every correlator has, and the type object, written once
// over a traits type that names the core record, its entry points and the type's own texts.
//
// Traits: record (core type); constexpr function pointers destroy, reset, execute, max_out,
// state_bytes, get_state, set_state (KV_CORR_ENTRY_POINTS names them for a family); reference(const record*) -> new reference array;
// nthreads(const record*) -> int; out_args(const record*) -> tuple of the type's own output
// parameters (after ref, dwell, nthreads); texts reset_doc, execute_doc, max_out_doc,
// n_out_doc, dwell_doc, count_doc.
#pragma once

#include "pyframe.hpp"

namespace kv::py {

template <class Traits>
struct CorrBinding {
    using T = typename Traits::record;

    // (ref, dwell, nthreads, <the type's output parameters>).
    static PyObject* args(PyObject*, T* c) noexcept {
        PyObject* ref = Traits::reference(c);
        if (!ref) return nullptr;
        Ref head(Py_BuildValue("(NKi)", ref, static_cast<unsigned long long>(c->dwell), Traits::nthreads(c)));
        if (!head) return nullptr;
        Ref tail(Traits::out_args(c));
        if (!tail) return nullptr;
        return PySequence_Concat(head.get(), tail.get());
    }

    // A frame shorter than the reference is zero-filled by the core; nothing past x is read.
    static PyObject* execute(PyObject* self, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) noexcept {
        return method_execute_out<T, kv_cf32_t, NPY_COMPLEX64, Traits::execute, Traits::max_out,
                                  /*NoneIfEmpty=*/true>(self, argv, nargs, kwnames);
    }

    static inline PyMethodDef methods[] = {
        {"reset", method_reset<T, Traits::reset>, METH_NOARGS, Traits::reset_doc},
        {"execute", cfunc(execute), METH_FASTCALL | METH_KEYWORDS, Traits::execute_doc},
        {"execute_max_out", method_capacity<T, Traits::max_out>, METH_NOARGS, Traits::max_out_doc},
        KV_STATE_METHODS(T, Traits::state_bytes, Traits::get_state, Traits::set_state),
        KV_PICKLE_METHODS(T, args, Traits::state_bytes, Traits::get_state, Traits::set_state),
        KV_LIFECYCLE_METHODS(T, Traits::destroy),
        {nullptr, nullptr, 0, nullptr},
    };

    static PyTypeObject make_type(const char* name, const char* doc, PyGetSetDef* getset, initproc init) noexcept {
        return kv::py::make_type<T, Traits::destroy>(name, doc, methods, getset, init);
    }
};

}  // namespace kv::py

// The getters of n_out, dwell and count, in this order, with the type's own texts.
#define KV_CORR_SHARED_GETSET(Traits)                                                                \
    {"n_out", kv::py::get_field<Traits::record, &Traits::record::n_out>, nullptr, Traits::n_out_doc, \
     nullptr},                                                                                       \
        {"dwell", kv::py::get_field<Traits::record, &Traits::record::dwell>, nullptr,                \
         Traits::dwell_doc, nullptr},                                                                \
        {"count", kv::py::get_field<Traits::record, &Traits::record::count>, nullptr,                \
         Traits::count_doc, nullptr}

// The entry points of the correlator family `prefix` as traits members.
#define KV_CORR_ENTRY_POINTS(prefix)                                                                 \
    static constexpr auto destroy = prefix##_destroy;                                                \
    static constexpr auto reset = prefix##_reset;                                                    \
    static constexpr auto execute = prefix##_execute;                                                \
    static constexpr auto max_out = prefix##_execute_max_out;                                        \
    static constexpr auto state_bytes = prefix##_state_bytes;                                        \
    static constexpr auto get_state = prefix##_get_state;                                            \
    static constexpr auto set_state = prefix##_set_state
