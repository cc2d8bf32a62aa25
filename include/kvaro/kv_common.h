/* kvaro: declarations shared by every public header. */
#ifndef KVARO_KV_COMMON_H
#define KVARO_KV_COMMON_H

#include <stddef.h>
#include <stdint.h>

/* Only functions marked KV_EXPORT leave the shared library; everything else is hidden. */
#if defined(__GNUC__)
#define KV_EXPORT __attribute__((visibility("default")))
#else
#define KV_EXPORT
#endif

#ifdef __cplusplus
#define KV_BEGIN_DECLS extern "C" {
#define KV_END_DECLS }
#else
#define KV_BEGIN_DECLS
#define KV_END_DECLS
#endif

/* Complex samples as they lie in memory: interleaved (re, im) pairs, the layout of NumPy's
 * complex128 / complex64 and of std::complex. */
typedef struct kv_cf64_t {
    double re, im;
} kv_cf64_t;
typedef struct kv_cf32_t {
    float re, im;
} kv_cf32_t;

/* Status of non-creating operations: 0 on success, KV_EREFUSED for a refused request. */
#define KV_OK 0
#define KV_EREFUSED (-4)

#endif
