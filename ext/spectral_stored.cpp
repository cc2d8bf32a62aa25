// _psd_accumulate_stored / _psd_accumulate_file of the spectral module: Welch lanes (PSD objects)
// fed from stored samples in memory or in a file, converted once per block in the core. Private
// (leading underscore): the plumbing of kvaro.measure's spectrum of a recording, not a public API.
#include "spectral_psd.hpp"

#include "kvaro/psd.h"
#include "spectral/psd_record.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

using kv::py::to_py;

namespace {

// Indexed by PSD_STORED_*.
constexpr const char* kStoredNames[] = {"cf32_le", "cf32_be", "ci16_le", "ci16_be", "ci8", "cu8", "cf64_le", "cf64_be"};
// Runs parallel to kStoredNames, so both need the same order and length. The sizes are for one
// complex sample, a pair of values: ci16 takes 2 * 2 = 4 bytes and cf64 takes 2 * 8 = 16.
constexpr std::size_t kStoredBytes[] = {8, 8, 4, 4, 2, 2, 16, 16};

// Exact, case-sensitive search. index is written only on success; on failure the ValueError is
// already set and the caller just returns nullptr.
bool stored_format(const char* name, std::uint32_t& index) noexcept {
    for (std::uint32_t i = 0; i < sizeof(kStoredNames) / sizeof(kStoredNames[0]); ++i)
        if (std::strcmp(kStoredNames[i], name) == 0) {
            index = i;
            return true;
        }
    PyErr_Format(PyExc_ValueError,
                 "format must be one of cf32_le, cf32_be, ci16_le, ci16_be, ci8, cu8, cf64_le, cf64_be, got '%s'",
                 name);
    return false;
}

// The lanes, each under its instance lock for the rest of the call.
struct Lanes {
    // Held by pointer, so that growth of the vector moves only the pointers and each Locked stays
    // where it was built.
    std::vector<std::unique_ptr<kv::py::Locked<psd_t>>> locks;
    // Same order as locks, and passed to the core as a plain array. The handles may be used only
    // while the locks exist.
    std::vector<psd_t*> handles;

    // Fills both vectors or returns false with an exception set; locks taken up to that point go
    // when the Lanes object is destroyed. Two lanes with hop 512 need n = 1024: lane 0 then has
    // frames at 0, 1024 and so on, lane 1 at 512, 1536 and so on, which together is a 50 %
    // overlap.
    bool take(PyObject* seq, std::size_t hop) {
        kv::py::Ref fast(PySequence_Fast(seq, "lanes must be a sequence of PSD objects"));
        if (!fast) return false;
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast.get());
        if (count == 0 || hop == 0) {
            PyErr_SetString(PyExc_ValueError, "need at least one lane and hop >= 1");
            return false;
        }
        PyObject** items = PySequence_Fast_ITEMS(fast.get());
        // All items are type-checked before the first lock is taken, because Locked<psd_t> treats
        // its object as a PSD.
        for (Py_ssize_t j = 0; j < count; ++j)
            if (!PyObject_TypeCheck(items[j], &PSDObjType)) {
                PyErr_Format(PyExc_TypeError, "lanes must be PSD objects, lane %zd is %.200s", j,
                             Py_TYPE(items[j])->tp_name);
                return false;
            }
        for (Py_ssize_t j = 0; j < count; ++j) {
            locks.push_back(std::make_unique<kv::py::Locked<psd_t>>(items[j]));
            psd_t* h = locks.back()->handle();  // "busy" for a lane given twice
            if (!h) return false;
            // Requiring this n makes the lanes' frames together start at every multiple of hop.
            if (h->n != static_cast<std::size_t>(count) * hop) {
                PyErr_Format(PyExc_ValueError,
                             "every lane needs n = len(lanes) * hop = %zu (frames of lane j start at j * hop + k * n), "
                             "lane %zd has n %zu",
                             static_cast<std::size_t>(count) * hop, j, h->n);
                return false;
            }
            handles.push_back(h);
        }
        return true;
    }
};

}  // namespace

const char kv_doc_psd_accumulate_stored[] =
    KV_SIG("_psd_accumulate_stored(lanes, hop, raw, format)")
    "_psd_accumulate_stored(lanes, hop, raw, format) -> None\n\n"
    "Welch lanes over stored samples: lane j of the PSD objects `lanes` (each of n = len(lanes) * hop)\n"
    "folds the frames that start at j * hop + k * n, exactly as lane.accumulate(x[j * hop:]) would with\n"
    "x the samples converted as kvaro.io.convert does. raw holds the stored bytes (a contiguous buffer of\n"
    "a whole number of samples of `format`: cf32_le, cf32_be, ci16_le, ci16_be, ci8, cu8, cf64_le or\n"
    "cf64_be); each block of it is converted once, into a buffer every lane reads.";

PyObject* _bind_psd_accumulate_stored(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"lanes", "hop", "raw", "format", nullptr};
    PyObject* lanes_obj = nullptr;
    unsigned long long hop = 0;
    Py_buffer raw{};
    const char* format = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OKy*s", kv::py::kwlist(keywords), &lanes_obj, &hop, &raw, &format))
        return nullptr;
    // Declared only after parsing has succeeded, as the parser itself gives back the buffer when
    // it fails. Being declared before lanes, it is destroyed after it, so the buffer is still held
    // while the locks are released.
    struct Release {
        Py_buffer* b;
        ~Release() { PyBuffer_Release(b); }
    } release{&raw};
    std::uint32_t index = 0;
    if (!stored_format(format, index)) return nullptr;
    const auto nbytes = static_cast<std::size_t>(raw.len);
    // Ten bytes of ci16_le are refused, for example, since 10 % 4 = 2 bytes would be left over.
    if (nbytes % kStoredBytes[index]) {
        PyErr_Format(PyExc_ValueError, "raw holds %zu bytes, not a whole number of %s samples (%zu bytes each)",
                     nbytes, format, kStoredBytes[index]);
        return nullptr;
    }
    Lanes lanes;
    if (!lanes.take(lanes_obj, static_cast<std::size_t>(hop))) return nullptr;
    const std::size_t count = nbytes / kStoredBytes[index];
    // Only raw memory and the locked handles are used inside, so the interpreter lock may be
    // released for large inputs.
    const int rc = kv::py::without_gil(count >= kv::py::kReleaseAbove, [&] {
        return psd_accumulate_stored(lanes.handles.data(), lanes.handles.size(), static_cast<std::size_t>(hop), raw.buf,
                                     index, count);
    });
    // Any result other than KV_OK is raised as MemoryError; format, length and lanes have been
    // checked by now.
    if (rc != KV_OK) return PyErr_NoMemory();
    Py_RETURN_NONE;
}

const char kv_doc_psd_accumulate_file[] =
    KV_SIG("_psd_accumulate_file(lanes, hop, fd, offset, format, count)")
    "_psd_accumulate_file(lanes, hop, fd, offset, format, count) -> int\n\n"
    "As _psd_accumulate_stored for `count` samples read with positioned reads from the open file\n"
    "descriptor fd from byte `offset` on, in one call without the interpreter lock. Returns the\n"
    "samples read: fewer than count when the file ends first (the frames within them are folded).\n"
    "Raises OSError when a read fails.";

PyObject* _bind_psd_accumulate_file(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"lanes", "hop", "fd", "offset", "format", "count", nullptr};
    PyObject* lanes_obj = nullptr;
    unsigned long long hop = 0, offset = 0, count = 0;
    int fd = -1;
    const char* format = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OKiKsK", kv::py::kwlist(keywords), &lanes_obj, &hop, &fd, &offset,
                                     &format, &count))
        return nullptr;
    std::uint32_t index = 0;
    if (!stored_format(format, index)) return nullptr;
    // Catches only negative numbers. A descriptor that is not open shows up later, when reading
    // from it fails.
    if (fd < 0) {
        PyErr_Format(PyExc_ValueError, "fd must be an open file descriptor, got %d", fd);
        return nullptr;
    }
    Lanes lanes;
    if (!lanes.take(lanes_obj, static_cast<std::size_t>(hop))) return nullptr;
    std::uint64_t delivered = 0;
    int error = 0;
    // The interpreter lock is released whatever the count, because a file read can block even for
    // a few samples.
    const int rc = kv::py::without_gil(true, [&] {
        return psd_accumulate_file(lanes.handles.data(), lanes.handles.size(), static_cast<std::size_t>(hop), fd,
                                   offset, index, count, &delivered, &error);
    });
    // rc and error report different things: rc a refused call or lack of memory, error the errno
    // value of a failed read.
    if (rc != KV_OK) {
        PyErr_Format(PyExc_ValueError,
                     "psd_accumulate_file refused: offset %llu and %llu samples of %s reach past the largest file "
                     "position, or memory ran out",
                     offset, count, format);
        return nullptr;
    }
    if (error) {
        // errno is set from the saved value right before PyErr_SetFromErrno reads it, since taking
        // the interpreter lock back may have changed it in the meantime.
        errno = error;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    // A short file is not an error, so the caller must compare this number with count to notice
    // the end.
    return to_py(static_cast<unsigned long long>(delivered));
}
