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

/* Status of non-creating operations: 0 on success, KV_EREFUSED for a refused request. */
#define KV_OK 0
#define KV_EREFUSED (-4)

#endif
