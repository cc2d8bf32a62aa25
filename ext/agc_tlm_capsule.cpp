// Owning capsules of telemetry contexts. The destructor is native code, so it is safe to run
// from any deallocation, including one that happens while an exception is propagating.
#include "agc_tlm_capsule.hpp"

namespace {

void destroy_context(PyObject* capsule) noexcept {
    // Cannot fail: the capsule was made below under this very name.
    auto* ctx = static_cast<kv_tlm*>(PyCapsule_GetPointer(capsule, kv::py::kTlmCapsuleName));
    kv_tlm_destroy(ctx);
}

}  // namespace

extern "C" PyObject* kv_tlm_capsule_new(kv_tlm* ctx) {
    if (ctx == nullptr) {
        PyErr_SetString(PyExc_ValueError, "kv_tlm_capsule_new needs a context");
        return nullptr;
    }
    return PyCapsule_New(ctx, kv::py::kTlmCapsuleName, destroy_context);
}
