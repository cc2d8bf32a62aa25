/* kvaro: recordings as stored to complex float32 (stateless).
 *
 * Each function reads `count` samples of one storage format from `in` (any alignment, the
 * byte order the format names): 2 * count values (I, Q) of a complex format, count values of
 * a real one (r...), each taken as I with Q zero. It writes count kv_cf32_t samples
 * to `out`, which must not overlap the input unless it is the same memory of the same size
 * (only the cf32 formats). One scale per format, applied as a single float32 multiply:
 *
 *   ci32_le, ci32_be   (float)v * 2^-31     (int32 rounded to nearest float32, full scale +-2^31)
 *   ci16_le, ci16_be   v * 2^-15            (int16, full scale +-32768)
 *   ci8                v * 2^-7             (int8, full scale +-128)
 *   cu8                (v - 127.5f) * (float)(1 / 127.5)   (uint8 offset binary, as rtl-sdr writes)
 *   cf64_le, cf64_be   rounded to nearest float32
 *   cf32_le, cf32_be   unchanged (copied, or byte-swapped)
 *   ri32_*, ri16_*, ri8, ru8, rf64_*, rf32_*   as the complex format of the same values
 *
 * Returns KV_OK, or KV_EREFUSED (nothing written) when 2 * count values or their bytes do
 * not fit in size_t, or a pointer is null while count > 0. */
#ifndef KVARO_IQ_H
#define KVARO_IQ_H

#include "kv_common.h"

KV_BEGIN_DECLS

KV_EXPORT int iq_convert_ci16_le(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_ci16_be(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_ci32_le(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_ci32_be(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_ci8(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_cu8(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_cf64_le(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_cf64_be(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_cf32_le(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_cf32_be(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_rf32_le(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_rf32_be(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_rf64_le(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_rf64_be(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_ri32_le(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_ri32_be(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_ri16_le(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_ri16_be(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_ri8(const void* in, size_t count, kv_cf32_t* out);
KV_EXPORT int iq_convert_ru8(const void* in, size_t count, kv_cf32_t* out);

KV_END_DECLS

#endif
