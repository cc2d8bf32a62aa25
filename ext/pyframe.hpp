// The object frame shared by the extension modules: one handle per instance, the lifecycle
// methods, the "destroyed" rule, state snapshots, array conversion, the two `out=` conventions
// and module initialisation. Each type adds only its own tables on top of this.
//
// Every binding unit includes this header. Exactly one unit per module (the one holding
// PyInit_<module>) defines KV_PYFRAME_MODULE_UNIT before including it, so that the NumPy API
// table is defined once per library.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL KVARO_ARRAY_API
#ifndef KV_PYFRAME_MODULE_UNIT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <span>
#include <utility>

namespace kv::py {

// ---------------------------------------------------------------------------------------
// Instance layout: the object header, the handle and the instance's lock.
//
// Core calls run with the interpreter lock released, so each instance has its own lock: two
// threads using one object take turns, objects used by different threads run in parallel. The
// rule that keeps the two locks from deadlocking: nobody waits for an instance lock while
// holding the interpreter lock (a busy instance lock is waited for with the interpreter lock
// released), so whoever holds an instance lock can always get the interpreter lock back.

struct InstanceLock {
    std::mutex mutex;
    std::atomic<const void*> owner{nullptr};  // the holding thread's tag, null when free
    void (*deferred_release)(PyObject*) = nullptr;  // destroy() asked for by the holder itself
};

template <class T>
struct Handle {
    PyObject_HEAD
    T* handle;
    InstanceLock lock;
};

template <class T>
inline T*& handle_of(PyObject* self) noexcept {
    return reinterpret_cast<Handle<T>*>(self)->handle;
}

// The lock sits at the same offset in every type (after one pointer).
inline InstanceLock& lock_of(PyObject* self) noexcept {
    return reinterpret_cast<Handle<void>*>(self)->lock;
}

// A type's own instance members, after the frame's, with the hooks the frame runs around
// `<family>_destroy` whenever it releases the handle (destroy(), __exit__, a second __init__,
// deallocation): before_destroy(h) sees the handle (null when there was none) while it is
// still live, after_destroy() runs once it is gone. Most types have none.
struct NoMembers {
    template <class T>
    void before_destroy(T*) noexcept {}
    void after_destroy() noexcept {}
};

template <class T, class Members>
struct Instance {
    Handle<T> frame;
    Members members;
};

template <class T, class Members>
inline Members& members_of(PyObject* self) noexcept {
    return reinterpret_cast<Instance<T, Members>*>(self)->members;
}

inline const void* this_thread_tag() noexcept {
    static thread_local const char tag = 0;
    return &tag;
}

// Takes `lock` without ever blocking while holding the interpreter lock. False (nothing taken)
// when the calling thread already holds it: a re-entrant call from code that runs inside a
// locked section (a finaliser, say) must not wait for itself.
inline bool acquire(InstanceLock& lock) noexcept {
    const void* me = this_thread_tag();
    if (lock.owner.load(std::memory_order_relaxed) == me) return false;
    if (!lock.mutex.try_lock()) {
        Py_BEGIN_ALLOW_THREADS
        lock.mutex.lock();
        Py_END_ALLOW_THREADS
    }
    lock.owner.store(me, std::memory_order_relaxed);
    return true;
}

inline void release(InstanceLock& lock, PyObject* self) noexcept {
    if (auto deferred = std::exchange(lock.deferred_release, nullptr)) deferred(self);
    lock.owner.store(nullptr, std::memory_order_relaxed);
    lock.mutex.unlock();
}

// The instance lock for the rest of a method, taken after its arguments are converted (a
// conversion may run Python code that uses the object) and held through the core call and
// the building of the result. handle() is the live handle under the lock, or null with
// RuntimeError set: "destroyed", or "busy" for a re-entrant use from inside a locked call.
template <class T>
class Locked {
public:
    explicit Locked(PyObject* self) noexcept : self_(self), held_(acquire(lock_of(self))) {}
    ~Locked() {
        if (held_) release(lock_of(self_), self_);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    T* handle() const noexcept {
        if (!held_) {
            PyErr_SetString(PyExc_RuntimeError, "busy: the object is already in a call on this thread");
            return nullptr;
        }
        T* h = handle_of<T>(self_);
        if (!h) PyErr_SetString(PyExc_RuntimeError, "destroyed");
        return h;
    }

private:
    PyObject* self_;
    bool held_;
};

// Both instance locks of a method that uses two objects (a merge), taken in one order for
// every pair, by address: a.merge(b) on one thread and b.merge(a) on another then never hold
// one lock each while waiting for the other. The two objects must differ.
template <class T>
class LockedPair {
public:
    LockedPair(PyObject* a, PyObject* b) noexcept
        : a_first_(!std::less<PyObject*>()(b, a)), first_(a_first_ ? a : b), second_(a_first_ ? b : a) {}

    // The live handles of a and b under their locks; false with RuntimeError set otherwise.
    bool handles(T** a, T** b) const noexcept {
        T* f = first_.handle();
        T* s = f ? second_.handle() : nullptr;
        if (!s) return false;
        *a = a_first_ ? f : s;
        *b = a_first_ ? s : f;
        return true;
    }

private:
    bool a_first_;
    Locked<T> first_, second_;
};

// Core calls with at least this many samples (or values) of work run with the interpreter lock
// released; below it, releasing and retaking would cost more than the call.
inline constexpr std::size_t kReleaseAbove = 2048;

// Runs `core` with the interpreter lock released when `release` is set. The caller holds the
// instance lock (when the call has object state) and references to every buffer the core
// touches, and `core` makes no Python call.
template <class F>
decltype(auto) without_gil(bool release, F&& core) noexcept {
    if (!release) return core();
    struct Restore {
        PyThreadState* state;
        ~Restore() { PyEval_RestoreThread(state); }
    } restore{PyEval_SaveThread()};
    return core();
}

// The handle test every method, getter and setter runs first. Methods run it again after
// converting their arguments, and enter the core only with what that second test returned: a
// conversion can run Python code (__index__, __array__, ...) that destroys or re-initialises
// the object, and the first handle may then be freed.
template <class T>
inline T* live(PyObject* self) noexcept {
    T* h = handle_of<T>(self);
    if (!h) PyErr_SetString(PyExc_RuntimeError, "destroyed");
    return h;
}

// The keyword list of CPython's parser, which takes as char** what are string literals: the
// one cast of every binding unit.
inline char** kwlist(const char* const* keywords) noexcept { return const_cast<char**>(keywords); }

// Owned reference; releases on scope exit so every failure path drops what it took.
// Ref(o) steals a new reference; Ref::borrow(o) takes one of its own to a borrowed object.
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(PyObject* o) noexcept : o_(o) {}
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(o_);
            o_ = std::exchange(other.o_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(o_); }

    PyObject* get() const noexcept { return o_; }
    PyObject* release() noexcept { return std::exchange(o_, nullptr); }
    explicit operator bool() const noexcept { return o_ != nullptr; }

private:
    PyObject* o_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Scalar conversions of results and getters.

inline PyObject* to_py(unsigned long long v) noexcept { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py(unsigned long v) noexcept { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py(unsigned int v) noexcept { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py(long long v) noexcept { return PyLong_FromLongLong(v); }
inline PyObject* to_py(long v) noexcept { return PyLong_FromLong(v); }
inline PyObject* to_py(int v) noexcept { return PyLong_FromLong(v); }
inline PyObject* to_py(double v) noexcept { return PyFloat_FromDouble(v); }
inline PyObject* to_py(float v) noexcept { return PyFloat_FromDouble(v); }
inline PyObject* to_py(bool) = delete;  // flags are the ints 0 and 1, not bool

// ---------------------------------------------------------------------------------------
// Array arguments: NumPy's conversion to the element type, C-contiguous and aligned, with
// NumPy's default (safe) casting. Any shape is read as a flat sequence.

class Array {
public:
    Array() noexcept = default;

    // Null (with NumPy's exception set) when the object cannot be converted.
    static Array from(PyObject* obj, int typenum) noexcept {
        PyArray_Descr* descr = PyArray_DescrFromType(typenum);  // stolen below
        if (!descr) return Array();
        return Array(PyArray_FromAny(obj, descr, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    }

    // A C-ordered copy of `a`; null with the exception set.
    static Array copy_of(const Array& a) noexcept {
        return Array(PyArray_NewCopy(a.get(), NPY_CORDER));
    }

    // A fresh 1-D array of n elements, contents uninitialised.
    static Array empty(npy_intp n, int typenum) noexcept {
        return Array(PyArray_EMPTY(1, &n, typenum, 0));
    }

    explicit operator bool() const noexcept { return bool(ref_); }
    PyArrayObject* get() const noexcept { return reinterpret_cast<PyArrayObject*>(ref_.get()); }
    PyObject* object() const noexcept { return ref_.get(); }
    PyObject* release() noexcept { return ref_.release(); }

    template <class E>
    E* data() const noexcept {
        return static_cast<E*>(PyArray_DATA(get()));
    }
    std::size_t size() const noexcept { return static_cast<std::size_t>(PyArray_SIZE(get())); }

    template <class E>
    std::span<const E> view() const noexcept {
        return {data<E>(), size()};
    }

    // Shrinks a fresh array in place to n elements (NumPy's resize). False with the
    // exception set; the array is then released.
    bool shrink(std::size_t n) noexcept {
        if (n == size()) return true;
        npy_intp dim = static_cast<npy_intp>(n);
        PyArray_Dims dims{&dim, 1};
        PyObject* r = PyArray_Resize(get(), &dims, 0, NPY_CORDER);
        if (!r) {
            ref_ = Ref();
            return false;
        }
        Py_DECREF(r);  // PyArray_Resize returns None on success
        return true;
    }

private:
    explicit Array(PyObject* o) noexcept : ref_(o) {}
    Ref ref_;
};

// Array checks shared by `out=` and the window-fill targets: an ndarray or a subclass of one,
// of exactly this type number, in native byte order (the type number alone also matches a
// byte-swapped array, which the cores would fill with native-order bits), with all of `flags`.
inline bool is_ndarray_of(PyObject* obj, int typenum, int flags) noexcept {
    if (!PyArray_Check(obj)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    return PyArray_TYPE(a) == typenum && PyArray_ISNOTSWAPPED(a) && PyArray_CHKFLAGS(a, flags);
}

// numpy's may_share_memory for contiguous data: whether two byte extents intersect.
inline bool extents_overlap(const void* a, std::size_t a_bytes, const void* b, std::size_t b_bytes) noexcept {
    const auto pa = reinterpret_cast<std::uintptr_t>(a), pb = reinterpret_cast<std::uintptr_t>(b);
    return a_bytes != 0 && b_bytes != 0 && pa < pb + b_bytes && pb < pa + a_bytes;
}

// An input that shares memory with the output area other than exactly (the same data, extent
// and element size) is replaced by a private copy, as numpy stages such operands: the core
// then never reads a sample it already wrote, and the result is the one of separate buffers.
// Exact aliasing stays in place; every core reads each sample before writing its place.
// False with the exception set.
inline bool stage_if_overlapping(Array& in, const void* out, std::size_t out_bytes, std::size_t out_itemsize) noexcept {
    const std::size_t itemsize = static_cast<std::size_t>(PyArray_ITEMSIZE(in.get()));
    const std::size_t in_bytes = in.size() * itemsize;
    const void* data = PyArray_DATA(in.get());
    if (!extents_overlap(data, in_bytes, out, out_bytes)) return true;
    if (data == out && in_bytes == out_bytes && itemsize == out_itemsize) return true;
    in = Array::copy_of(in);
    return bool(in);
}

inline constexpr int kWritableCarray = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_WRITEABLE | NPY_ARRAY_ALIGNED;

// A fill target (`w` of the window functions): validated, then filled over its flat size.
// Null with TypeError `message` set when it does not qualify.
inline PyArrayObject* fill_target(PyObject* obj, int typenum, const char* message) noexcept {
    if (!is_ndarray_of(obj, typenum, kWritableCarray)) {
        PyErr_SetString(PyExc_TypeError, message);
        return nullptr;
    }
    return reinterpret_cast<PyArrayObject*>(obj);
}

// ---------------------------------------------------------------------------------------
// `out=` in the spectral module: the caller's buffer (validated, used whole as the capacity)
// or a fresh array of `need` elements; the result is a 1-D view of out, or the fresh array
// shrunk to what the core wrote.

class SpectralOut {
public:
    // need = max(input count, capacity query). False with the exception set.
    bool prepare(PyObject* out, int typenum, std::size_t need) noexcept {
        typenum_ = typenum;
        if (out && out != Py_None) {
            if (!is_ndarray_of(out, typenum, kWritableCarray)) {
                PyErr_SetString(PyExc_TypeError,
                                "out must be a writable, C-contiguous ndarray of the output dtype");
                return false;
            }
            auto* a = reinterpret_cast<PyArrayObject*>(out);
            std::size_t have = static_cast<std::size_t>(PyArray_SIZE(a));
            if (have < need) {
                PyErr_Format(PyExc_ValueError, "out has %zu elements, need >= %zu", have, need);
                return false;
            }
            caller_ = a;
            data_ = PyArray_DATA(a);
            capacity_ = have;
            return true;
        }
        if (need > static_cast<std::size_t>(NPY_MAX_INTP)) {
            PyErr_NoMemory();
            return false;
        }
        fresh_ = Array::empty(static_cast<npy_intp>(need), typenum);
        if (!fresh_) return false;
        data_ = fresh_.data<void>();
        capacity_ = need;
        return true;
    }

    template <class E>
    E* data() const noexcept {
        return static_cast<E*>(data_);
    }
    std::size_t capacity() const noexcept { return capacity_; }

    // Stages `in` through a copy when the caller's out partly overlaps it (a fresh array never
    // does). False with the exception set.
    bool separate(Array& in) const noexcept {
        if (!caller_) return true;
        const std::size_t itemsize = static_cast<std::size_t>(PyArray_ITEMSIZE(caller_));
        return stage_if_overlapping(in, data_, capacity_ * itemsize, itemsize);
    }

    // The result after the core wrote `written` elements. With none_if_empty, nothing
    // written means None.
    PyObject* finish(std::size_t written, bool none_if_empty = false) noexcept {
        if (written == 0 && none_if_empty) {
            fresh_ = Array();
            Py_RETURN_NONE;
        }
        if (caller_) {
            npy_intp dim = static_cast<npy_intp>(written);
            PyArray_Descr* descr = PyArray_DescrFromType(typenum_);
            if (!descr) return nullptr;
            PyObject* view = PyArray_NewFromDescr(&PyArray_Type, descr, 1, &dim, nullptr, data_,
                                                  NPY_ARRAY_CARRAY, nullptr);
            if (!view) return nullptr;
            Py_INCREF(caller_);
            if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view),
                                      reinterpret_cast<PyObject*>(caller_)) < 0) {
                Py_DECREF(view);
                return nullptr;
            }
            return view;
        }
        if (!fresh_.shrink(written)) return nullptr;
        return fresh_.release();
    }

private:
    int typenum_ = NPY_NOTYPE;
    PyArrayObject* caller_ = nullptr;  // borrowed: the caller's argument outlives the call
    Array fresh_;
    void* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// The "x[, out]" arguments of a METH_FASTCALL | METH_KEYWORDS method, read without the general
// parser when they are well formed (x and out positional or by name, each once): its keyword
// matching costs more than the transform of a short input, and would make out= dearer than a
// fresh result. Other calls go to that parser, so every error reads as before.
inline bool parse_x_out(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** x,
                        PyObject** out) noexcept {
    const Py_ssize_t named = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* slot[2] = {nullptr, nullptr};
    bool plain = nargs <= 2;
    for (Py_ssize_t i = 0; plain && i < nargs; ++i) slot[i] = args[i];
    for (Py_ssize_t j = 0; plain && j < named; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        const int at = PyUnicode_CompareWithASCIIString(key, "x") == 0     ? 0
                       : PyUnicode_CompareWithASCIIString(key, "out") == 0 ? 1
                                                                            : -1;
        plain = at >= 0 && !slot[at];
        if (plain) slot[at] = args[nargs + j];
    }
    if (plain && slot[0]) {
        *x = slot[0];
        *out = slot[1];
        return true;
    }
    Ref tuple{PyTuple_New(nargs)};
    Ref dict{named ? PyDict_New() : nullptr};
    if (!tuple.get() || (named && !dict.get())) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple.get(), i, args[i]);
    }
    for (Py_ssize_t j = 0; j < named; ++j)
        if (PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0) return false;
    static const char* keywords[] = {"x", "out", nullptr};
    // The objects found are the caller's arguments, which outlive the call.
    return PyArg_ParseTupleAndKeywords(tuple.get(), dict.get(), "O|O", kwlist(keywords), x, out) != 0;
}

// The spectral module's "x[, out]" method: convert x, size the output from max(len(x),
// capacity query), run the core operation into out (or a fresh array), return the result.
// With NoneIfEmpty, a call that produced nothing (an integrate-and-dump between dumps) gives
// None.
template <class T, class Sample, int Typenum, auto Execute, auto MaxOut, bool NoneIfEmpty = false>
PyObject* method_execute_out(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    T* h = live<T>(self);
    if (!h) return nullptr;
    PyObject* x = nullptr;
    PyObject* out = nullptr;
    if (!parse_x_out(args, nargs, kwnames, &x, &out)) return nullptr;
    Array in = Array::from(x, Typenum);
    if (!in) return nullptr;
    Locked<T> lock(self);
    if (!(h = lock.handle())) return nullptr;
    const std::size_t k = in.size();
    SpectralOut result;
    const std::size_t full = MaxOut(h);
    if (!result.prepare(out, Typenum, k > full ? k : full) || !result.separate(in)) return nullptr;
    const std::size_t written = without_gil(k + full >= kReleaseAbove, [&] {
        return Execute(h, in.data<Sample>(), k, result.data<Sample>(), result.capacity());
    });
    return result.finish(written, NoneIfEmpty);
}

// ---------------------------------------------------------------------------------------
// `out=` in the agc module: out must have exactly the input length; a non-contiguous out is
// replaced by a contiguous copy, which receives the result and is returned.

inline Array agc_out(PyObject* out, int typenum, std::size_t length) noexcept {
    if (!out || out == Py_None) {
        if (length > static_cast<std::size_t>(NPY_MAX_INTP)) {
            PyErr_NoMemory();
            return Array();
        }
        return Array::empty(static_cast<npy_intp>(length), typenum);
    }
    if (!is_ndarray_of(out, typenum, NPY_ARRAY_WRITEABLE)) {
        PyErr_SetString(PyExc_TypeError, "out must be a writable ndarray of the output dtype");
        return Array();
    }
    Array a = Array::from(out, typenum);
    if (!a) return a;
    if (!PyArray_CHKFLAGS(a.get(), NPY_ARRAY_WRITEABLE)) {
        PyErr_SetString(PyExc_TypeError, "out must be a writable ndarray of the output dtype");
        return Array();
    }
    if (a.size() != length) {
        PyErr_Format(PyExc_ValueError, "out length %zd != input length %zd",
                     static_cast<Py_ssize_t>(a.size()), static_cast<Py_ssize_t>(length));
        return Array();
    }
    return a;
}

// ---------------------------------------------------------------------------------------
// Lifecycle members shared by every type.

template <class T, class Members = NoMembers>
PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) {
        handle_of<T>(self) = nullptr;
        new (&lock_of(self)) InstanceLock();
        new (&members_of<T, Members>(self)) Members();
    }
    return self;
}

template <class T, auto Destroy, class Members = NoMembers>
void release_now(PyObject* self) noexcept {
    T* h = std::exchange(handle_of<T>(self), nullptr);
    Members& m = members_of<T, Members>(self);
    m.before_destroy(h);
    if (h) Destroy(h);
    m.after_destroy();
}

// destroy(), __exit__ and a second __init__ run `Now` under the instance lock: they wait for
// a call running on another thread to finish; asked for by the thread inside the call itself
// (from a finaliser, say), the release happens when that call ends.
template <void (*Now)(PyObject*)>
void release_guarded(PyObject* self) noexcept {
    InstanceLock& lock = lock_of(self);
    if (!acquire(lock)) {
        lock.deferred_release = Now;
        return;
    }
    Now(self);
    release(lock, self);
}

template <class T, auto Destroy, class Members = NoMembers>
void release_handle(PyObject* self) noexcept {
    release_guarded<release_now<T, Destroy, Members>>(self);
}

// Nothing else holds a reference at deallocation, so nothing can hold the lock either.
template <class T, auto Destroy, class Members = NoMembers>
void tp_dealloc(PyObject* self) noexcept {
    release_now<T, Destroy, Members>(self);
    members_of<T, Members>(self).~Members();
    lock_of(self).~InstanceLock();
    Py_TYPE(self)->tp_free(self);
}

// The end of every __init__: store what the create function returned, or raise `exc` with
// `message` for a null. Callers run release_handle() before creating, so a second __init__
// on a live object never leaks the old handle.
template <class T>
int finish_init(PyObject* self, T* created, PyObject* exc, const char* message) noexcept {
    {
        InstanceLock& lock = lock_of(self);
        const bool held = acquire(lock);
        handle_of<T>(self) = created;
        if (held) release(lock, self);
    }
    if (created) return 0;
    PyErr_SetString(exc, message);
    return -1;
}

template <class T, auto Destroy, class Members = NoMembers>
PyObject* method_destroy(PyObject* self, PyObject*) noexcept {
    release_handle<T, Destroy, Members>(self);
    Py_RETURN_NONE;
}

inline PyObject* method_enter(PyObject* self, PyObject*) noexcept {
    Py_INCREF(self);
    return self;
}

template <class T, auto Destroy, class Members = NoMembers>
PyObject* method_exit(PyObject* self, PyObject*) noexcept {
    release_handle<T, Destroy, Members>(self);
    Py_RETURN_NONE;
}

template <class T, auto Reset>
PyObject* method_reset(PyObject* self, PyObject*) noexcept {
    Locked<T> lock(self);
    T* h = lock.handle();
    if (!h) return nullptr;
    Reset(h);
    Py_RETURN_NONE;
}

template <class T, auto StateBytes>
PyObject* method_state_bytes(PyObject* self, PyObject*) noexcept {
    Locked<T> lock(self);
    T* h = lock.handle();
    if (!h) return nullptr;
    return PyLong_FromSize_t(StateBytes(h));
}

// The snapshot of a live handle as a new bytes object (null with the exception set).
template <class T, auto StateBytes, auto GetState>
PyObject* snapshot_of(PyObject*, T* h) noexcept {
    const std::size_t n = StateBytes(h);
    if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    PyObject* blob = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (blob) GetState(h, PyBytes_AS_STRING(blob));
    return blob;
}

template <class T, auto StateBytes, auto GetState>
PyObject* method_get_state(PyObject* self, PyObject*) noexcept {
    Locked<T> lock(self);
    T* h = lock.handle();
    return h ? snapshot_of<T, StateBytes, GetState>(self, h) : nullptr;
}

// Why a family refuses a snapshot, for the message: a family whose restore names its rules
// declares `const char* state_refusal(Family*, const void* blob) noexcept` beside its record,
// and argument-dependent lookup finds it (an exact match, so it wins over this fallback); for
// any other family the message stays general.
template <class T>
const char* state_refusal(const T*, const void*) noexcept {
    return nullptr;
}

// ValueError "set_state rejected the blob", with the family's reason when it names one.
template <class T>
void set_state_refused(T* h, const void* blob) noexcept {
    if (const char* why = state_refusal(h, blob))
        PyErr_Format(PyExc_ValueError, "set_state rejected the blob: %s", why);
    else
        PyErr_SetString(PyExc_ValueError, "set_state rejected the blob");
}

template <class T, auto StateBytes, auto SetState>
PyObject* method_set_state(PyObject* self, PyObject* blob) noexcept {
    Locked<T> lock(self);
    T* h = lock.handle();
    if (!h) return nullptr;
    if (!PyBytes_Check(blob)) {
        PyErr_SetString(PyExc_TypeError, "set_state expects bytes");
        return nullptr;
    }
    if (static_cast<std::size_t>(PyBytes_GET_SIZE(blob)) != StateBytes(h)) {
        PyErr_SetString(PyExc_ValueError, "state blob size mismatch");
        return nullptr;
    }
    if (SetState(h, PyBytes_AS_STRING(blob)) != 0) {
        set_state_refused(h, PyBytes_AS_STRING(blob));
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------
// Pickling and copying: every type reduces to (rebuild, (type name, construction arguments)
// [, snapshot]); the
// snapshot, when the type has one, is restored by __setstate__, so a copy made in another
// process continues exactly where the original stood. `Args(self, handle)` builds the
// argument tuple from the live object (a new reference, or null with an exception set).

// (kvaro._rebuild, (type name, args)): the types' own module names ("spectral") are not
// import paths, so pickle reaches them through the package.
inline PyObject* rebuild_call(PyObject* self, PyObject* args) noexcept {
    Ref owned_args(args);
    if (!args) return nullptr;
    Ref package(PyImport_ImportModule("kvaro"));
    Ref rebuild(package ? PyObject_GetAttrString(package.get(), "_rebuild") : nullptr);
    if (!rebuild) return nullptr;
    return Py_BuildValue("(O(sO))", rebuild.get(), Py_TYPE(self)->tp_name, args);
}

template <class T, auto Args>
PyObject* method_reduce(PyObject* self, PyObject*) noexcept {
    Locked<T> lock(self);
    T* h = lock.handle();
    if (!h) return nullptr;
    return rebuild_call(self, Args(self, h));
}

// (rebuild, (type name, args), state) with `State(self, handle)` giving the state (a new
// reference): the snapshot for most types, more for a type whose copy needs more than it.
template <class T, auto Args, auto State>
PyObject* method_reduce_with(PyObject* self, PyObject*) noexcept {
    Locked<T> lock(self);
    T* h = lock.handle();
    if (!h) return nullptr;
    Ref call(rebuild_call(self, Args(self, h)));
    if (!call) return nullptr;
    Ref state(State(self, h));
    if (!state) return nullptr;
    return Py_BuildValue("(OOO)", PyTuple_GET_ITEM(call.get(), 0), PyTuple_GET_ITEM(call.get(), 1), state.get());
}

template <class T, auto Args, auto StateBytes, auto GetState>
PyObject* method_reduce_with_state(PyObject* self, PyObject*) noexcept {
    return method_reduce_with<T, Args, snapshot_of<T, StateBytes, GetState>>(self, nullptr);
}

// A 1-D or (rows, cols) complex64 copy of `count` samples, for a reference argument.
inline PyObject* samples_copy(const void* data, std::size_t rows, std::size_t cols, bool two_d) noexcept {
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    PyObject* a = two_d ? PyArray_EMPTY(2, dims, NPY_COMPLEX64, 0) : PyArray_EMPTY(1, &dims[1], NPY_COMPLEX64, 0);
    if (a) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a)), data, rows * cols * 8);
    return a;
}

// A capacity query `<operation>_max_out()`: the size of a full result.
template <class T, auto MaxOut>
PyObject* method_capacity(PyObject* self, PyObject*) noexcept {
    Locked<T> lock(self);
    T* h = lock.handle();
    return h ? PyLong_FromSize_t(MaxOut(h)) : nullptr;
}

// Getter of one field of the live handle, converted by to_py().
template <class T, auto Field>
PyObject* get_field(PyObject* self, void*) noexcept {
    Locked<T> lock(self);
    T* h = lock.handle();
    return h ? to_py(h->*Field) : nullptr;
}

// Getter through a core accessor (or a captureless lambda) of the live handle.
template <class T, auto Read>
PyObject* get_with(PyObject* self, void*) noexcept {
    Locked<T> lock(self);
    T* h = lock.handle();
    return h ? to_py(Read(h)) : nullptr;
}

// Static type object with the default flags only: no subclassing, no cyclic GC.
template <class T, auto Destroy, class Members = NoMembers>
PyTypeObject make_type(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                       initproc init) noexcept {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = name;
    t.tp_basicsize = sizeof(Instance<T, Members>);
    t.tp_itemsize = 0;
    t.tp_dealloc = tp_dealloc<T, Destroy, Members>;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = doc;
    t.tp_methods = methods;
    t.tp_getset = getset;
    t.tp_init = init;
    t.tp_new = tp_new<T, Members>;
    return t;
}

// Method-table entry for a METH_VARARGS | METH_KEYWORDS function.
template <class F>
PyCFunction cfunc(F f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace kv::py

// A docstring that opens with a text signature: CPython hands `sig` to inspect.signature,
// help() and IDEs and strips it from __doc__, which stays exactly `doc`. `sig` names the
// callable and its parameters, $self or $module first; "/" ends the positional-only ones.
#define KV_SIG(sig) sig "\n--\n\n"

// destroy / __enter__ / __exit__ of a type whose family releases with `destroy_fn`, whose own
// instance members are `Members` and whose destroy() reads `destroy_doc`.
#define KV_LIFECYCLE_METHODS_OF(T, destroy_fn, Members, destroy_doc)                                 \
    {"destroy", kv::py::method_destroy<T, destroy_fn, Members>, METH_NOARGS,                         \
     KV_SIG("destroy($self, /)") destroy_doc},                                                       \
        {"__enter__", kv::py::method_enter, METH_NOARGS, KV_SIG("__enter__($self, /)") "__enter__() -> self"}, \
        {"__exit__", kv::py::method_exit<T, destroy_fn, Members>, METH_VARARGS,                      \
         KV_SIG("__exit__($self, /, *args)")                                                         \
         "__exit__(*args) -> None\n\nSame as destroy(); exceptions of the with-body propagate."}

// The same for a type without members of its own.
#define KV_LIFECYCLE_METHODS(T, destroy_fn)                                                          \
    KV_LIFECYCLE_METHODS_OF(T, destroy_fn, kv::py::NoMembers,                                        \
                            "destroy() -> None\n\nRelease the native object now. Idempotent; "       \
                            "later calls raise RuntimeError('destroyed').")

// state_bytes / get_state / set_state of a type whose family keeps evolving state.
#define KV_STATE_METHODS(T, state_bytes_fn, get_state_fn, set_state_fn)                              \
    {"state_bytes", kv::py::method_state_bytes<T, state_bytes_fn>, METH_NOARGS,                      \
     KV_SIG("state_bytes($self, /)")                                                                 \
     "state_bytes() -> int\n\nLength in bytes of this object's state snapshot."},                    \
        {"get_state", kv::py::method_get_state<T, state_bytes_fn, get_state_fn>, METH_NOARGS,        \
         KV_SIG("get_state($self, /)") "get_state() -> bytes\n\nSnapshot of the evolving state."},   \
        {"set_state", kv::py::method_set_state<T, state_bytes_fn, set_state_fn>, METH_O,             \
         KV_SIG("set_state($self, blob, /)")                                                         \
         "set_state(blob) -> None\n\nRestore a snapshot taken from an object built with the "        \
         "same parameters. A blob that no run could have left (say, more errors than symbols) "      \
         "is refused with ValueError, and nothing changes."}

// __reduce__ / __setstate__ of a type with a snapshot: `args_fn(self, handle)` gives the
// construction arguments.
#define KV_PICKLE_METHODS(T, args_fn, state_bytes_fn, get_state_fn, set_state_fn)                    \
    {"__reduce__", kv::py::method_reduce_with_state<T, args_fn, state_bytes_fn, get_state_fn>,      \
     METH_NOARGS,                                                                                    \
     "__reduce__() -> tuple\n\nFor pickle and copy: (type, construction arguments, get_state())."}, \
        {"__setstate__", kv::py::method_set_state<T, state_bytes_fn, set_state_fn>, METH_O,          \
         "__setstate__(blob) -> None\n\nSame as set_state(blob); used by pickle and copy."}

// __reduce__ / __setstate__ of a type whose copy needs more than its snapshot (a BER meter's
// truth and alignment): `state_fn(self, handle)` gives the state, `setstate_fn` (METH_O)
// validates all of it before it changes anything.
#define KV_PICKLE_METHODS_WITH(T, args_fn, state_fn, setstate_fn)                                     \
    {"__reduce__", kv::py::method_reduce_with<T, args_fn, state_fn>, METH_NOARGS,                     \
     "__reduce__() -> tuple\n\nFor pickle and copy: (type, construction arguments, state)."},          \
        {"__setstate__", setstate_fn, METH_O,                                                         \
         "__setstate__(state) -> None\n\nRestore what __reduce__ gave; used by pickle and copy."}

// __reduce__ of a type without evolving state.
#define KV_PICKLE_STATELESS(T, args_fn)                                                              \
    {"__reduce__", kv::py::method_reduce<T, args_fn>, METH_NOARGS,                                   \
     "__reduce__() -> tuple\n\nFor pickle and copy: (type, construction arguments)."}

#ifdef KV_PYFRAME_MODULE_UNIT
namespace kv::py {

struct TypeEntry {
    PyTypeObject* type;
    const char* name;
};

// Single-phase initialisation: NumPy's API, the types readied in order, the module, then
// the types added in the same order.
inline PyObject* init_module(PyModuleDef* def, std::span<const TypeEntry> types) noexcept {
    if (_import_array() < 0) return nullptr;
    for (const TypeEntry& t : types)
        if (PyType_Ready(t.type) < 0) return nullptr;
    PyObject* module = PyModule_Create2(def, 1013);
    if (!module) return nullptr;
    for (const TypeEntry& t : types) {
        Py_INCREF(t.type);
        if (PyModule_AddObject(module, t.name, reinterpret_cast<PyObject*>(t.type)) < 0) {
            Py_DECREF(t.type);
            Py_DECREF(module);
            return nullptr;
        }
    }
    return module;
}

}  // namespace kv::py
#endif
