// The capsule through which the package's telemetry module hands a context to kvaro.agc.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "kvaro/kv_tlm.h"

namespace kv::py {

// Static storage: a capsule keeps a pointer to its name, not a copy.
inline constexpr char kTlmCapsuleName[] = "kvaro.telemetry.kv_tlm";

}  // namespace kv::py

// A new capsule named "kvaro.telemetry.kv_tlm" that owns `ctx`: the context is destroyed when
// the last reference to the capsule goes, so every holder (the telemetry object, each attached
// AGC) keeps it alive. Null with a Python exception set on failure (the context is then still
// the caller's). Exported for the package's telemetry module, which calls it through ctypes.
extern "C" __attribute__((visibility("default"))) PyObject* kv_tlm_capsule_new(kv_tlm* ctx);
