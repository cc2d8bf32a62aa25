// kvaro._iq: stored samples (complex I/Q or real) to complex64 through the native converters,
// from memory or straight from a file, one channel of an interleaved multi-channel file. The raw input is never cast: its dtype must be the format's own (or raw
// bytes), so a wrong array is an error instead of a silently wrong spectrum.
#define KV_PYFRAME_MODULE_UNIT
#include "pyframe.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <sys/types.h>
#include <unistd.h>

#include "common/buffer.hpp"
#include "kvaro/iq.h"

using kv::py::Ref;

namespace {

struct Format {
    const char* name;
    const char* values;   // NumPy dtype of the stored values
    const char* samples;  // NumPy complex dtype of whole samples, or null
    std::size_t value_bytes;
    std::size_t per_sample;  // values per sample: 2 (I, Q) or 1 (real)
    bool in_place;           // converts into its own memory (cf32: same size in and out)
    int (*convert)(const void*, size_t, kv_cf32_t*);
    PyArray_Descr* value_descr = nullptr;   // resolved at import
    PyArray_Descr* sample_descr = nullptr;  // resolved at import, or null
    std::size_t sample_bytes() const noexcept { return per_sample * value_bytes; }
};

Format formats[] = {
    {"cf32_le", "<f4", "<c8", 4, 2, true, iq_convert_cf32_le},
    {"cf32_be", ">f4", ">c8", 4, 2, true, iq_convert_cf32_be},
    {"cf64_le", "<f8", "<c16", 8, 2, false, iq_convert_cf64_le},
    {"cf64_be", ">f8", ">c16", 8, 2, false, iq_convert_cf64_be},
    {"ci32_le", "<i4", nullptr, 4, 2, false, iq_convert_ci32_le},
    {"ci32_be", ">i4", nullptr, 4, 2, false, iq_convert_ci32_be},
    {"ci16_le", "<i2", nullptr, 2, 2, false, iq_convert_ci16_le},
    {"ci16_be", ">i2", nullptr, 2, 2, false, iq_convert_ci16_be},
    {"ci8", "i1", nullptr, 1, 2, false, iq_convert_ci8},
    {"cu8", "u1", nullptr, 1, 2, false, iq_convert_cu8},
    {"rf32_le", "<f4", nullptr, 4, 1, false, iq_convert_rf32_le},
    {"rf32_be", ">f4", nullptr, 4, 1, false, iq_convert_rf32_be},
    {"rf64_le", "<f8", nullptr, 8, 1, false, iq_convert_rf64_le},
    {"rf64_be", ">f8", nullptr, 8, 1, false, iq_convert_rf64_be},
    {"ri32_le", "<i4", nullptr, 4, 1, false, iq_convert_ri32_le},
    {"ri32_be", ">i4", nullptr, 4, 1, false, iq_convert_ri32_be},
    {"ri16_le", "<i2", nullptr, 2, 1, false, iq_convert_ri16_le},
    {"ri16_be", ">i2", nullptr, 2, 1, false, iq_convert_ri16_be},
    {"ri8", "i1", nullptr, 1, 1, false, iq_convert_ri8},
    {"ru8", "u1", nullptr, 1, 1, false, iq_convert_ru8},
};

const Format* find_format(PyObject* name) noexcept {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &n) : nullptr;
    if (s) {
        for (const Format& f : formats)
            if (std::string_view(s, static_cast<std::size_t>(n)) == f.name) return &f;
    } else if (PyErr_Occurred()) {
        return nullptr;
    }
    PyErr_Format(PyExc_ValueError,
                 "unknown sample format %R: pass one of cf32_le, cf32_be, cf64_le, cf64_be, ci32_le, "
                 "ci32_be, ci16_le, ci16_be, ci8, cu8, rf32_le, rf32_be, rf64_le, rf64_be, ri32_le, "
                 "ri32_be, ri16_le, ri16_be, ri8, ru8",
                 name);
    return nullptr;
}

// The input as bytes: its pointer and length, kept alive by `owner` (an array) or `view`.
struct Raw {
    // Borrowed pointer into the owner or the view; _bind_convert may redirect it to a staging copy
    // while those two keep holding the original.
    const void* data = nullptr;
    std::size_t nbytes = 0;
    std::size_t count = 0;  // complex samples
    Ref owner;
    Py_buffer view{};
    // Set once PyObject_GetBuffer has succeeded, so the destructor never releases a view that was
    // not acquired.
    bool has_view = false;
    Raw() = default;
    // A copy would release the same Py_buffer twice.
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    ~Raw() {
        if (has_view) PyBuffer_Release(&view);
    }
};

// A null format means unsigned bytes in the buffer protocol. The codes are compared as whole
// strings, so wider items such as "f" or "h" are refused.
bool is_byte_format(const char* format) noexcept {
    return format == nullptr || std::strcmp(format, "B") == 0 || std::strcmp(format, "b") == 0 ||
           std::strcmp(format, "c") == 0;
}

// Sets raw.count from a byte length, or raises when it is no whole number of samples.
bool count_bytes(Raw& raw, const Format& f) noexcept {
    const std::size_t sample = f.sample_bytes();
    if (raw.nbytes % sample != 0) {
        PyErr_Format(PyExc_ValueError,
                     "%zu bytes are not a whole number of %s samples (%zu bytes each): the data is "
                     "cut short or stored in another format",
                     raw.nbytes, f.name, sample);
        return false;
    }
    raw.count = raw.nbytes / sample;
    return true;
}

bool read_array(Raw& raw, PyArrayObject* a, const Format& f) noexcept {
    if (PyArray_NDIM(a) != 1) {
        Ref shape(PyObject_GetAttrString(reinterpret_cast<PyObject*>(a), "shape"));
        PyErr_Format(PyExc_ValueError,
                     "raw must be 1-D, the values as stored (I, Q, I, Q, ...); got shape %R (for "
                     "rows of (I, Q) pairs pass raw.reshape(-1))",
                     shape ? shape.get() : Py_None);
        return false;
    }
    PyArray_Descr* d = PyArray_DESCR(a);
    const bool values = PyArray_EquivTypes(d, f.value_descr) != 0;
    const bool samples = f.sample_descr && PyArray_EquivTypes(d, f.sample_descr) != 0;
    const bool bytes = PyArray_TYPE(a) == NPY_UINT8;
    if (!values && !samples && !bytes) {
        Ref dt(PyObject_Str(reinterpret_cast<PyObject*>(d)));
        PyErr_Format(PyExc_TypeError,
                     "raw for %s must hold the stored values (dtype %s%s%s) or their bytes (uint8); got "
                     "dtype %S, which is not converted silently",
                     f.name, f.values, f.samples ? " or " : "", f.samples ? f.samples : "",
                     dt ? dt.get() : Py_None);
        return false;
    }
    raw.owner = Ref(reinterpret_cast<PyObject*>(PyArray_GETCONTIGUOUS(a)));  // a copy only if strided
    if (!raw.owner) return false;
    auto* c = reinterpret_cast<PyArrayObject*>(raw.owner.get());
    raw.data = PyArray_DATA(c);
    raw.nbytes = static_cast<std::size_t>(PyArray_NBYTES(c));
    if (values && !bytes) {
        const std::size_t n = static_cast<std::size_t>(PyArray_SIZE(c));
        if (n % f.per_sample != 0) {
            PyErr_Format(PyExc_ValueError,
                         "raw holds an odd number of values (%zu); interleaved I/Q needs (I, Q) pairs",
                         n);
            return false;
        }
        raw.count = n / f.per_sample;
        return true;
    }
    return count_bytes(raw, f);
}

// Arrays are tested first because an ndarray also exports a buffer, and the byte-format check
// below would turn away its typed values.
bool read_raw(Raw& raw, PyObject* obj, const Format& f) noexcept {
    if (PyArray_Check(obj)) return read_array(raw, reinterpret_cast<PyArrayObject*>(obj), f);
    if (!PyObject_CheckBuffer(obj) || PyObject_GetBuffer(obj, &raw.view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        // The exporter's own error is dropped in favour of one TypeError that names what raw
        // accepts.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "raw must be a 1-D numpy array of the stored values or a bytes-like object; got %s",
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    // Set before the format check, so a refused buffer is still released by the destructor.
    raw.has_view = true;
    if (!is_byte_format(raw.view.format)) {
        PyErr_Format(PyExc_TypeError,
                     "raw buffer of item format '%s' is not bytes: pass a numpy array of the stored "
                     "values (dtype %s) or their bytes",
                     raw.view.format, f.values);
        return false;
    }
    raw.data = raw.view.buf;
    // len is the total byte length whatever the view's shape, so a multi-dimensional byte view is
    // read flat, unlike an array, which must be 1-D.
    raw.nbytes = static_cast<std::size_t>(raw.view.len);
    return count_bytes(raw, f);
}

// Stored bytes are read this many at a time into the thread's staging block and converted from
// there: small enough to stay in the core's cache between the read and the conversion, large
// enough that the system call is a small part of the cost.
constexpr std::size_t kReadBlock = 256 * 1024;

// Reads up to `bytes` at `offset`, as far as the file goes; the bytes read, or -1 with errno set.
ssize_t read_fully(int fd, unsigned char* dst, std::size_t bytes, off_t offset) noexcept {
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t got = ::pread(fd, dst + done, bytes - done, offset + static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;  // the end of the file
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

struct Filled {
    std::size_t samples;
    int error;  // errno of a failed read, else 0
};

// Keeps channel `channel` of n frames of `channels` samples each (in place, to the front).
void gather(unsigned char* block, std::size_t n, std::size_t sample, std::size_t channels,
            std::size_t channel) noexcept {
    for (std::size_t s = 0; s < n; ++s)
        std::memmove(block + s * sample, block + (s * channels + channel) * sample, sample);
}

// `count` samples of format f from byte `offset` of fd into out: fewer when the file ends first.
// The file is read with positioned reads into memory of kvaro's own (never mapped: a file cut
// short by another program then gives a short read, not a fault), so one descriptor serves any
// number of threads at once. The file holds frames of `channels` samples, one per channel; the
// samples of `channel` are read. One-channel cf32 is read straight into out and converted in place.
Filled read_samples(int fd, off_t offset, const Format& f, kv_cf32_t* out, std::size_t count, std::size_t channels,
                    std::size_t channel) noexcept {
    const std::size_t sample = f.sample_bytes();
    const std::size_t frame = sample * channels;
    auto* dst = reinterpret_cast<unsigned char*>(out);
    if (f.in_place && channels == 1) {
        const ssize_t got = read_fully(fd, dst, count * sample, offset);
        if (got < 0) return {0, errno};
        const std::size_t whole = static_cast<std::size_t>(got) / sample;
        f.convert(out, whole, out);  // cf32_le on a little-endian machine: nothing to do
        return {whole, 0};
    }
    alignas(64) thread_local unsigned char staging[kReadBlock];
    const std::size_t per_block = kReadBlock / frame;
    std::size_t done = 0;
    while (done < count) {
        const std::size_t n = std::min(per_block, count - done);
        const ssize_t got = read_fully(fd, staging, n * frame, offset + static_cast<off_t>(done * frame));
        if (got < 0) return {done, errno};
        const std::size_t whole = static_cast<std::size_t>(got) / frame;
        if (channels > 1) gather(staging, whole, sample, channels, channel);
        f.convert(staging, whole, out + done);
        done += whole;
        if (whole < n) break;
    }
    return {done, 0};
}

}  // namespace

static PyObject* _bind_read_into(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"fd", "offset", "format", "out", "channels", "channel", nullptr};
    int fd = -1;
    long long offset = 0;
    PyObject* name = nullptr;
    PyObject* out = nullptr;
    Py_ssize_t channels = 1;
    Py_ssize_t channel = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iLOO|nn", kv::py::kwlist(keywords), &fd, &offset, &name, &out,
                                     &channels, &channel))
        return nullptr;
    const Format* f = find_format(name);
    if (!f) return nullptr;
    if (offset < 0) {
        PyErr_SetString(PyExc_ValueError, "offset must be >= 0");
        return nullptr;
    }
    // A frame of every channel must fit the staging block it is read into.
    if (channels < 1 || static_cast<std::size_t>(channels) > kReadBlock / f->sample_bytes()) {
        PyErr_Format(PyExc_ValueError, "channels must be 1 to %zu for %s, got %zd", kReadBlock / f->sample_bytes(),
                     f->name, channels);
        return nullptr;
    }
    if (channel < 0 || channel >= channels) {
        PyErr_Format(PyExc_ValueError, "channel must be 0 to %zd (of %zd channels), got %zd", channels - 1, channels,
                     channel);
        return nullptr;
    }
    if (!kv::py::is_ndarray_of(out, NPY_COMPLEX64, kv::py::kWritableCarray) ||
        PyArray_NDIM(reinterpret_cast<PyArrayObject*>(out)) != 1) {
        PyErr_SetString(PyExc_TypeError,
                        "out must be a 1-D writable, C-contiguous complex64 ndarray in native byte order");
        return nullptr;
    }
    auto* o = reinterpret_cast<PyArrayObject*>(out);
    const auto count = static_cast<std::size_t>(PyArray_DIM(o, 0));
    auto* dst = static_cast<kv_cf32_t*>(PyArray_DATA(o));
    // Always without the interpreter lock: a read may wait for the disk. out stays referenced
    // by the caller's arguments meanwhile.
    const Filled r = kv::py::without_gil(true, [&] {
        return read_samples(fd, static_cast<off_t>(offset), *f, dst, count, static_cast<std::size_t>(channels),
                            static_cast<std::size_t>(channel));
    });
    if (r.error != 0) {
        errno = r.error;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    return PyLong_FromSize_t(r.samples);
}

static PyObject* _bind_convert(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"raw", "format", "out", nullptr};
    PyObject* obj = nullptr;
    PyObject* name = nullptr;
    PyObject* out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O", kv::py::kwlist(keywords), &obj, &name, &out))
        return nullptr;
    const Format* f = find_format(name);
    if (!f) return nullptr;
    Raw raw;
    if (!read_raw(raw, obj, *f)) return nullptr;
    if (raw.count > static_cast<std::size_t>(NPY_MAX_INTP) / sizeof(kv_cf32_t)) return PyErr_NoMemory();
    const auto count = static_cast<npy_intp>(raw.count);
    Ref result;
    kv::Buffer<unsigned char> staged;
    if (out && out != Py_None) {
        if (!kv::py::is_ndarray_of(out, NPY_COMPLEX64, kv::py::kWritableCarray)) {
            PyErr_SetString(PyExc_TypeError,
                            "out must be a writable, C-contiguous complex64 ndarray in native byte order");
            return nullptr;
        }
        auto* o = reinterpret_cast<PyArrayObject*>(out);
        if (PyArray_NDIM(o) != 1 || PyArray_DIM(o, 0) != count) {
            Ref shape(PyObject_GetAttrString(out, "shape"));
            PyErr_Format(PyExc_ValueError, "out has shape %R; the result has shape (%zd,)",
                         shape ? shape.get() : Py_None, static_cast<Py_ssize_t>(count));
            return nullptr;
        }
        const std::size_t out_bytes = raw.count * sizeof(kv_cf32_t);
        const bool same = f->in_place && PyArray_DATA(o) == raw.data && out_bytes == raw.nbytes;
        if (!same && kv::py::extents_overlap(PyArray_DATA(o), out_bytes, raw.data, raw.nbytes)) {
            // Partly shared memory: convert from a private copy of raw, as numpy stages such
            // operands, so the result is the one of separate buffers.
            if (!staged.allocate(raw.nbytes, false)) return PyErr_NoMemory();
            std::memcpy(staged.data(), raw.data, raw.nbytes);
            raw.data = staged.data();
        }
        result = Ref::borrow(out);
    } else {
        result = Ref(PyArray_EMPTY(1, const_cast<npy_intp*>(&count), NPY_COMPLEX64, 0));
        if (!result) return nullptr;
    }
    auto* dst = static_cast<kv_cf32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
    // Pure conversion: raw (owner or view), the staging copy and result stay referenced here,
    // so long calls can run with the interpreter lock released and need no instance lock.
    const int rc = kv::py::without_gil(raw.count >= kv::py::kReleaseAbove,
                                       [&] { return f->convert(raw.data, raw.count, dst); });
    if (rc != KV_OK) return PyErr_NoMemory();
    return result.release();
}

// Builds a new dict per call, so a caller who changes it does not affect the table. The dict takes
// its own reference to each string, and the local one is dropped at the end of the iteration.
static PyObject* _bind_formats(PyObject*, PyObject*) {
    Ref dtypes(PyDict_New());
    if (!dtypes) return nullptr;
    for (const Format& f : formats) {
        Ref values(PyUnicode_FromString(f.values));
        if (!values || PyDict_SetItemString(dtypes.get(), f.name, values.get()) < 0) return nullptr;
    }
    return dtypes.release();
}

constexpr const char kModule_doc[] =
    "kvaro._iq: native conversion of stored samples (complex I/Q or real) to complex64.\n"
    "\n"
    "formats() names the storage formats (SigMF datatypes) and the dtype of their stored values.";

constexpr const char kModule_convert[] =
    KV_SIG("convert($module, /, raw, format, out=None)")
    "convert(raw, format, out=None) -> ndarray\n"
    "\n"
    "Stored samples of `format` to a 1-D complex64 array (kvaro.io.convert documents the\n"
    "scale of each format; a real format's value is I, with Q zero). raw is the 1-D\n"
    "array of stored values (formats()[format]), a complex array of the complex float formats,\n"
    "or the raw bytes (a uint8 array or a bytes-like object).";

constexpr const char kModule_read_into[] =
    KV_SIG("read_into($module, /, fd, offset, format, out, channels=1, channel=0)")
    "read_into(fd, offset, format, out, channels=1, channel=0) -> int\n"
    "\n"
    "Samples of `format` stored in the open file `fd` from byte `offset` on, read with positioned\n"
    "reads and converted into `out` (1-D complex64) as convert() converts them. The file holds\n"
    "frames of `channels` samples (one per channel, interleaved); those of `channel` are read.\n"
    "Returns how many samples were filled: len(out), or fewer where the file ends first. Runs\n"
    "without the interpreter lock; out must not be used meanwhile. Raises OSError when a read fails.";

constexpr const char kModule_formats[] =
    KV_SIG("formats($module, /)")
    "formats() -> dict\n"
    "\n"
    "The formats convert() reads (SigMF datatype names), each with the NumPy dtype of its stored\n"
    "values (two per sample, I then Q, for c... formats; one for the real r... formats).";

static PyMethodDef iq_module_methods[] = {
    {"convert", kv::py::cfunc(_bind_convert), METH_VARARGS | METH_KEYWORDS, kModule_convert},
    {"read_into", kv::py::cfunc(_bind_read_into), METH_VARARGS | METH_KEYWORDS, kModule_read_into},
    {"formats", _bind_formats, METH_NOARGS, kModule_formats},
    {nullptr, nullptr, 0, nullptr}};

// The size of -1 tells CPython that the module keeps its state in globals, here the descriptors in
// the formats table.
static PyModuleDef iq_moduledef = {PyModuleDef_HEAD_INIT, "_iq", kModule_doc, -1, iq_module_methods,
                                   nullptr, nullptr, nullptr, nullptr};

// init_module must come first: it loads the NumPy API table that PyArray_DescrConverter is called
// through. The type list is empty because the module has functions but no types.
PyMODINIT_FUNC PyInit__iq(void) {
    Ref module(kv::py::init_module(&iq_moduledef, {}));
    if (!module) return nullptr;
    for (Format& f : formats) {
        // Descriptors already resolved are kept, so running the initialiser again, for instance
        // after a failed import, does not overwrite an owned reference. The table holds these
        // references for the life of the process.
        if (!f.value_descr) {
            Ref text(PyUnicode_FromString(f.values));
            if (!text || !PyArray_DescrConverter(text.get(), &f.value_descr)) return nullptr;
        }
        if (f.samples && !f.sample_descr) {
            Ref text(PyUnicode_FromString(f.samples));
            if (!text || !PyArray_DescrConverter(text.get(), &f.sample_descr)) return nullptr;
        }
    }
    return module.release();
}
