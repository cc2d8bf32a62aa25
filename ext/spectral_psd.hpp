// The PSD type and the window / spectrum-utility functions of the spectral module, for the
// module initialisation in spectral_ext.cpp.
#pragma once

#include "pyframe.hpp"

// Declares what the module initialisation needs to publish the PSD type and the module functions:
// the type object, one binder per function and its documentation text. A binder and its text share
// a name stem, from which KV_SPECTRAL_FUNCTION_ENTRY builds a method table row.
// KV_SPECTRAL_PSD_FUNCTIONS strings these rows together for the module's table.
extern PyTypeObject PSDObjType;

// The binders have CPython's signature for functions with keywords: module, argument tuple,
// keyword dictionary. They return a new reference, or nullptr with an exception set.
PyObject* _bind_kaiser_enbw(PyObject*, PyObject*, PyObject*);
PyObject* _bind_kaiser_window(PyObject*, PyObject*, PyObject*);
PyObject* _bind_kaiser_beta_for_sidelobe(PyObject*, PyObject*, PyObject*);
PyObject* _bind_hann_window(PyObject*, PyObject*, PyObject*);
PyObject* _bind_blackman_harris_window(PyObject*, PyObject*, PyObject*);
PyObject* _bind_magnitude_db_cf32(PyObject*, PyObject*, PyObject*);
PyObject* _bind_magnitude_db_cf64(PyObject*, PyObject*, PyObject*);
PyObject* _bind_find_peaks_f32(PyObject*, PyObject*, PyObject*);
PyObject* _bind_obw_from_power(PyObject*, PyObject*, PyObject*);
PyObject* _bind_noise_floor_db(PyObject*, PyObject*, PyObject*);
// This one and the next are defined in spectral_stored.cpp, apart from the binders above.
PyObject* _bind_psd_accumulate_stored(PyObject*, PyObject*, PyObject*);
PyObject* _bind_psd_accumulate_file(PyObject*, PyObject*, PyObject*);

// These extern declarations also give the const arrays external linkage, so each defining file
// must include this header before its definitions.
extern const char kv_doc_kaiser_enbw[];
extern const char kv_doc_kaiser_window[];
extern const char kv_doc_kaiser_beta_for_sidelobe[];
extern const char kv_doc_hann_window[];
extern const char kv_doc_blackman_harris_window[];
extern const char kv_doc_magnitude_db_cf32[];
extern const char kv_doc_magnitude_db_cf64[];
extern const char kv_doc_find_peaks_f32[];
extern const char kv_doc_obw_from_power[];
extern const char kv_doc_noise_floor_db[];
extern const char kv_doc_psd_accumulate_stored[];
extern const char kv_doc_psd_accumulate_file[];

// For kaiser_enbw this yields the name "kaiser_enbw", the function _bind_kaiser_enbw and the text
// kv_doc_kaiser_enbw. The two underscored functions are written out in the list below, because
// their Python names have a leading underscore that the binder names lack.
#define KV_SPECTRAL_FUNCTION_ENTRY(name) \
    { #name, kv::py::cfunc(_bind_##name), METH_VARARGS | METH_KEYWORDS, kv_doc_##name }

// The module functions, in the module's registration order (the ten public ones, then the
// private plumbing of kvaro.measure); place inside the module's PyMethodDef table.
#define KV_SPECTRAL_PSD_FUNCTIONS                                                             \
    KV_SPECTRAL_FUNCTION_ENTRY(kaiser_enbw), KV_SPECTRAL_FUNCTION_ENTRY(kaiser_window),       \
        KV_SPECTRAL_FUNCTION_ENTRY(kaiser_beta_for_sidelobe),                                 \
        KV_SPECTRAL_FUNCTION_ENTRY(hann_window),                                              \
        KV_SPECTRAL_FUNCTION_ENTRY(blackman_harris_window),                                   \
        KV_SPECTRAL_FUNCTION_ENTRY(magnitude_db_cf32),                                        \
        KV_SPECTRAL_FUNCTION_ENTRY(magnitude_db_cf64),                                        \
        KV_SPECTRAL_FUNCTION_ENTRY(find_peaks_f32), KV_SPECTRAL_FUNCTION_ENTRY(obw_from_power), \
        KV_SPECTRAL_FUNCTION_ENTRY(noise_floor_db),                                           \
        {"_psd_accumulate_stored", kv::py::cfunc(_bind_psd_accumulate_stored), METH_VARARGS | METH_KEYWORDS, \
         kv_doc_psd_accumulate_stored},                                                         \
        {"_psd_accumulate_file", kv::py::cfunc(_bind_psd_accumulate_file), METH_VARARGS | METH_KEYWORDS,     \
         kv_doc_psd_accumulate_file}
