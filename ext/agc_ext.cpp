// kvaro.agc: module initialisation, the AGC type and settling_samples.
//
// An AGC instance also holds a reference to the capsule of the telemetry context it is attached
// to. The core only borrows the context pointer; the reference is what keeps the context alive
// for as long as the AGC may publish into it, whatever happens to the telemetry object.
#define KV_PYFRAME_MODULE_UNIT
#include "pyframe.hpp"

#include "agc/agc_record.hpp"
#include "agc_tlm_capsule.hpp"

using kv::py::Array;

namespace {

// The AGC's own member: the telemetry keep-alive, dropped once the handle is gone, so the
// context may only go when no AGC can publish into it any more.
struct AgcMembers {
    PyObject* tlm_capsule = nullptr;  // owned while attached, else null
    void before_destroy(agc_t*) noexcept {}
    // Py_CLEAR nulls the member before it drops the reference, because that drop may be the last
    // one and run the capsule's destructor. It does nothing when the member is already null, so an
    // AGC that was never attached and a repeated teardown both pass through here.
    void after_destroy() noexcept { Py_CLEAR(tlm_capsule); }
};

// Returns a reference to the slot itself, not a copy of the pointer, so set_telemetry can clear or
// exchange the owned reference in place.
PyObject*& tlm_capsule_of(PyObject* self) noexcept { return kv::py::members_of<agc_t, AgcMembers>(self).tlm_capsule; }

// On null the callers return their error value at once without setting an exception, so they rely
// on one being set already.
agc_t* live(PyObject* self) noexcept { return kv::py::live<agc_t>(self); }

// Names the same destroy function and member type as the type object and the lifecycle methods
// below. The three must agree, or one way of ending an AGC would leave the capsule reference
// behind.
void release(PyObject* self) noexcept { kv::py::release_handle<agc_t, agc_destroy, AgcMembers>(self); }

// The field is a template argument, so each attribute gets its own getter and the closure pointer
// in the getset table stays null.
template <double agc_s::*Field>
PyObject* get_double(PyObject* self, void*) noexcept {
    // Even a plain read takes the lock: steps() can be changing the state with the GIL released,
    // so holding the GIL alone does not exclude it.
    kv::py::Locked<agc_t> lock(self);
    agc_t* h = lock.handle();
    return h ? kv::py::to_py(h->*Field) : nullptr;
}

// The handle is fetched twice. The first check reports a destroyed AGC before the value is looked
// at; the second is needed because converting the value can run Python code, such as a __float__
// method, that destroys this AGC.
template <double agc_s::*Field>
int set_double(PyObject* self, PyObject* value, void*) noexcept {
    agc_t* h = live(self);
    if (!h) return -1;
    // Python calls a setter with a null value for "del agc.ref_db", so this case has to be caught
    // before the conversion.
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "cannot delete AGC attributes");
        return -1;
    }
    const double v = PyFloat_AsDouble(value);
    // -1.0 is both a legal value and the error return of PyFloat_AsDouble, so only a pending
    // exception tells them apart; "agc.ref_db = -1.0" goes through.
    if ((v == -1.0 && PyErr_Occurred())) return -1;
    // Taken only after the conversion, so no user code runs while the lock is held.
    kv::py::Locked<agc_t> lock(self);
    if (!(h = lock.handle())) return -1;
    // Stored as given, with no range check: negative numbers, infinities and NaN all reach the
    // loop.
    h->*Field = v;
    return 0;
}

template <std::uint64_t agc_s::*Field>
PyObject* get_u64(PyObject* self, void*) noexcept {
    kv::py::Locked<agc_t> lock(self);
    agc_t* h = lock.handle();
    return h ? kv::py::to_py(static_cast<unsigned long long>(h->*Field)) : nullptr;
}

// "K": an int taken modulo 2**64, without a range check.
template <std::uint64_t agc_s::*Field>
int set_u64(PyObject* self, PyObject* value, void*) noexcept {
    agc_t* h = live(self);
    if (!h) return -1;
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "cannot delete AGC attributes");
        return -1;
    }
    unsigned long long v = 0;
    // The "K" conversion is only reachable through the argument parser, which wants a tuple, hence
    // the temporary one around the single value. Assigning -1 stores 18446744073709551615, while a
    // float raises TypeError.
    PyObject* args = PyTuple_Pack(1, value);
    if (!args) return -1;
    const int ok = PyArg_ParseTuple(args, "K", &v);
    Py_DECREF(args);
    if (!ok) return -1;
    kv::py::Locked<agc_t> lock(self);
    if (!(h = lock.handle())) return -1;
    h->*Field = v;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// AGC

static int AGCObj_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"ref_db", "loop_bw", "alpha", nullptr};
    double ref_db = 0.0, loop_bw = 0.0025, alpha = 0.05;
    // Parsing comes before the release, so a second __init__ with bad arguments fails and leaves
    // the existing AGC and its telemetry attachment untouched. All three arguments are optional
    // and keep the defaults above when omitted.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|ddd", kv::py::kwlist(keywords), &ref_db, &loop_bw,
                                     &alpha))
        return -1;
    release(self);  // a second __init__ starts a fresh, unattached AGC
    return kv::py::finish_init(self, agc_create(ref_db, loop_bw, alpha), PyExc_MemoryError,
                               "agc_create returned NULL");
}

static PyObject* AGCObj_step(PyObject* self, PyObject* args) {
    agc_t* h = live(self);
    if (!h) return nullptr;
    Py_complex x{};
    if (!PyArg_ParseTuple(args, "D", &x)) return nullptr;
    kv::py::Locked<agc_t> lock(self);
    if (!(h = lock.handle())) return nullptr;
    // The core works in float32, so both parts are narrowed here and widened again on return. An
    // input of 0.1 is processed as about 0.100000001.
    const kv_cf32_t y = kv::agc::step_dispatched(*h, {static_cast<float>(x.real), static_cast<float>(x.imag)});
    return PyComplex_FromDoubles(y.re, y.im);
}

static PyObject* AGCObj_steps(PyObject* self, PyObject* args, PyObject* kwargs) {
    agc_t* h = live(self);
    if (!h) return nullptr;
    static const char* keywords[] = {"x", "out", nullptr};
    PyObject* x = nullptr;
    PyObject* out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", kv::py::kwlist(keywords), &x, &out)) return nullptr;
    // Converting x and checking out may run Python code, so both happen before the lock is taken
    // and the handle is fetched again afterwards.
    Array in = Array::from(x, NPY_COMPLEX64);
    if (!in) return nullptr;
    // The output is sized from the converted input, so the core call below can use one length for
    // both arrays.
    Array result = kv::py::agc_out(out, NPY_COMPLEX64, in.size());
    if (!result) return nullptr;
    kv::py::Locked<agc_t> lock(self);
    if (!(h = lock.handle())) return nullptr;
    const std::size_t out_bytes = result.size() * sizeof(kv_cf32_t);
    // Must come before the data pointers are read: it receives the input array itself, and
    // whatever buffer that array refers to afterwards is the one processed. The output range is
    // passed in bytes, so 1000 samples of 8 bytes give 8000.
    if (!kv::py::stage_if_overlapping(in, result.data<void>(), out_bytes, sizeof(kv_cf32_t))) return nullptr;
    // Short blocks keep the GIL, since releasing and retaking it would cost more than it gains.
    // The lambda may run without the GIL and so must not touch Python objects. The lock stays in
    // scope throughout, which keeps other calls on this AGC away from the state meanwhile.
    kv::py::without_gil(in.size() >= kv::py::kReleaseAbove,
                        [&] { agc_steps(h, in.data<kv_cf32_t>(), result.data<kv_cf32_t>(), in.size()); });
    return result.release();
}

static PyObject* AGCObj_set_telemetry(PyObject* self, PyObject* args, PyObject* kwargs) {
    agc_t* h = live(self);
    if (!h) return nullptr;
    static const char* keywords[] = {"tlm", "prefix", "decim", nullptr};
    PyObject* tlm = nullptr;
    const char* prefix = nullptr;
    unsigned long decim = 1;
    // prefix is required even for detaching, where tlm is None; only decim may be left out.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Os|k", kv::py::kwlist(keywords), &tlm, &prefix, &decim))
        return nullptr;
    if (tlm == Py_None) {
        kv::py::Locked<agc_t> lock(self);
        if (!(h = lock.handle())) return nullptr;
        // The core lets go of the borrowed context first and the capsule reference is dropped
        // second. In the opposite order the context could be destroyed while the AGC still points
        // to it.
        agc_set_telemetry(h, nullptr, prefix, static_cast<std::uint32_t>(decim));
        Py_CLEAR(tlm_capsule_of(self));
        Py_RETURN_NONE;
    }
    // Accepts either a bare capsule or an object that carries one in its _capsule attribute.
    // Either way the Ref owns a reference, so each early return below gives it back.
    kv::py::Ref capsule = PyCapsule_CheckExact(tlm) ? kv::py::Ref::borrow(tlm)
                                                    : kv::py::Ref(PyObject_GetAttrString(tlm, "_capsule"));
    if (!capsule) return nullptr;
    // The name is checked along with the pointer, so a capsule made for some other purpose raises
    // ValueError instead of being used as a context.
    auto* ctx = static_cast<kv_tlm*>(PyCapsule_GetPointer(capsule.get(), kv::py::kTlmCapsuleName));
    if (!ctx) return nullptr;
    // Locked only now because the attribute lookup above can run Python code, which may also have
    // destroyed the AGC.
    kv::py::Locked<agc_t> lock(self);
    if (!(h = lock.handle())) return nullptr;
    const int rc = agc_set_telemetry(h, ctx, prefix, static_cast<std::uint32_t>(decim));
    // On failure the member is not touched: the new capsule is released by its Ref and the
    // previously held one stays in place.
    if (rc != 0) return PyErr_Format(PyExc_ValueError, "set_telemetry failed (rc=%d)", rc);
    // Hold the context for as long as the AGC may publish into it; drop the previous one last.
    PyObject* previous = std::exchange(tlm_capsule_of(self), capsule.release());
    // By now the member already holds the new capsule, so a destructor run from here finds it
    // consistent. Attaching the same context twice is fine too, as the new reference was taken
    // before the old one goes.
    Py_XDECREF(previous);
    Py_RETURN_NONE;
}

// The snapshot carries the parameters and the loop state; a telemetry binding cannot travel.
static PyObject* agc_args(PyObject*, agc_t* h) {
    // A context pointer means nothing in another process, and a copy would publish without holding
    // a capsule reference of its own.
    if (h->tlm) {
        PyErr_SetString(PyExc_TypeError,
                        "an AGC attached to telemetry cannot be pickled or copied; detach it first with "
                        "set_telemetry(None, prefix)");
        return nullptr;
    }
    // These are just the constructor arguments. Settings such as clip_db and decim, and the loop
    // state, travel in the state bytes that the pickle methods are given alongside this function.
    return Py_BuildValue("(ddd)", h->ref_db, h->loop_bw, h->alpha);
}

static PyObject* AGC_getprop_applied_gain_db(PyObject* self, void*) {
    kv::py::Locked<agc_t> lock(self);
    agc_t* h = lock.handle();
    return h ? kv::py::to_py(agc_get_applied_gain_db(h)) : nullptr;
}

// The defaults appear in the signature, in the text and in AGCObj_init; a change to one has to be
// made in all three.
constexpr const char kAGC_doc[] =
    KV_SIG("AGC(ref_db=0.0, loop_bw=0.0025, alpha=0.05)")
    "Construct a log-domain feedback AGC and return its heap state.\n"
    "\n"
    "AGC(ref_db=0.0, loop_bw=0.0025, alpha=0.05)\n"
    "\n"
    "An integrator holds the commanded gain in dB; a power detector (an exponential moving average\n"
    "of output power with coefficient alpha) measures the level the loop produces, and each loop\n"
    "update moves the gain by 4 * loop_bw times the error between ref_db and the measured level.\n"
    "Complex64 samples are scaled and each output component is clipped to +-10**(clip_db/20).\n"
    "\n"
    "step(x) runs one sample (recomputing the gain every gain_update_period samples); steps(x)\n"
    "runs a block in chunks of decim samples with one loop update per chunk and a linear gain\n"
    "ramp across each chunk. Both paths share the state, and both publish the commanded gain and\n"
    "the measured level to a telemetry context attached with set_telemetry().\n"
    "\n"
    "A new AGC has decim 8, clip_db 120.0 and gain_update_period 1; no argument is validated.\n"
    "get_state() / set_state() save and restore the parameters and the loop state (not the\n"
    "telemetry binding). Use destroy() or a with-block to release the AGC early; afterwards every\n"
    "method raises RuntimeError('destroyed').";

constexpr const char kAGC_reset[] =
    KV_SIG("reset($self, /)")
    "reset() -> None\n\nGain back to 0 dB and the detector to the target for the current parameters; "
    "the telemetry binding is kept.";

constexpr const char kAGC_step[] =
    KV_SIG("step($self, x, /)")
    "step(x) -> complex\n\nOne sample through the per-sample loop (parts rounded to float32); the gain "
    "is recomputed every gain_update_period samples.";

constexpr const char kAGC_steps[] =
    KV_SIG("steps($self, /, x, out=None)")
    "steps(x, out=None) -> ndarray\n\nBlock path over all elements of x (complex64, read flat): one "
    "loop update per chunk of decim samples with a linear gain ramp across it. out, if given, is a "
    "writable complex64 ndarray of the same length (x itself for in-place work) and is returned.";

// This decim counts loop updates, not samples. With the AGC's own decim at 8 and decim=4 here,
// steps() publishes once every 32 samples.
constexpr const char kAGC_set_telemetry[] =
    KV_SIG("set_telemetry($self, /, tlm, prefix, decim=1)")
    "set_telemetry(tlm, prefix, decim=1) -> None\n\nPublish the commanded gain and the measured level "
    "on probes '<prefix>.gain_db' and '<prefix>.level_db' of a telemetry context (a "
    "kvaro.telemetry.Telemetry, or its capsule), every decim-th loop update. The AGC keeps the "
    "context alive while attached. tlm=None detaches.";

constexpr const char kAGC_gain_db[] =
    "Commanded gain (the loop integrator), dB.";

constexpr const char kAGC_applied_gain_db[] =
    "Gain applied to the most recent sample, dB (trails gain_db by one update).";

constexpr const char kAGC_ref_db[] =
    "Target output power, dB (0 dB = power 1.0). Takes effect at the next loop update; only reset() "
    "re-seeds the detector.";

constexpr const char kAGC_loop_bw[] =
    "Loop bandwidth, cycles per sample (loop gain 4 * loop_bw per sample).";

constexpr const char kAGC_alpha[] =
    "Power detector EMA coefficient.";

// The limit applies to the real and imaginary parts separately, so the magnitude can exceed it by
// a factor of up to sqrt(2). 0 dB clips at 1.0, and the default 120 dB at 1e6.
constexpr const char kAGC_clip_db[] =
    "Output clip level per component, dB of amplitude.";

constexpr const char kAGC_decim[] =
    "Chunk length of steps() (0 behaves as 1).";

constexpr const char kAGC_gain_update_period[] =
    "Samples per loop update in step() (0 behaves as 1).";

// Functions that take keywords need both flags and the cfunc cast, because their C signature has a
// third parameter. step() has neither and so takes x by position only.
static PyMethodDef AGCObj_methods[] = {
    {"reset", kv::py::method_reset<agc_t, agc_reset>, METH_NOARGS, kAGC_reset},
    {"step", AGCObj_step, METH_VARARGS, kAGC_step},
    {"steps", kv::py::cfunc(AGCObj_steps), METH_VARARGS | METH_KEYWORDS, kAGC_steps},
    {"set_telemetry", kv::py::cfunc(AGCObj_set_telemetry), METH_VARARGS | METH_KEYWORDS, kAGC_set_telemetry},
    KV_STATE_METHODS(agc_t, agc_state_bytes, agc_get_state, agc_set_state),
    KV_PICKLE_METHODS(agc_t, agc_args, agc_state_bytes, agc_get_state, agc_set_state),
    KV_LIFECYCLE_METHODS_OF(agc_t, agc_destroy, AgcMembers,
                            "destroy() -> None\n\nRelease the native object now (and its hold on a telemetry "
                            "context). Idempotent; later calls raise RuntimeError('destroyed')."),
    {nullptr, nullptr, 0, nullptr}};

// A null setter makes an attribute read-only, as for gain_db and applied_gain_db. Each writable
// entry must name the same field in its getter and its setter.
static PyGetSetDef AGC_getset[] = {
    {"gain_db", get_double<&agc_s::gain_db>, nullptr, kAGC_gain_db, nullptr},
    {"applied_gain_db", AGC_getprop_applied_gain_db, nullptr, kAGC_applied_gain_db, nullptr},
    {"ref_db", get_double<&agc_s::ref_db>, set_double<&agc_s::ref_db>, kAGC_ref_db,
     nullptr},
    {"loop_bw", get_double<&agc_s::loop_bw>, set_double<&agc_s::loop_bw>, kAGC_loop_bw, nullptr},
    {"alpha", get_double<&agc_s::alpha>, set_double<&agc_s::alpha>, kAGC_alpha, nullptr},
    {"clip_db", get_double<&agc_s::clip_db>, set_double<&agc_s::clip_db>, kAGC_clip_db, nullptr},
    {"decim", get_u64<&agc_s::decim>, set_u64<&agc_s::decim>, kAGC_decim,
     nullptr},
    {"gain_update_period", get_u64<&agc_s::gain_update_period>, set_u64<&agc_s::gain_update_period>, kAGC_gain_update_period, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyTypeObject AGCObjType = kv::py::make_type<agc_t, agc_destroy, AgcMembers>(
    "agc.AGC", kAGC_doc, AGCObj_methods, AGC_getset, AGCObj_init);

// ---------------------------------------------------------------------------------------
// Module

static PyObject* _bind_settling_samples(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"loop_bw", "alpha", "gain_err_db", "tol_db", nullptr};
    double loop_bw = 0.0, alpha = 0.0, gain_err_db = 0.0, tol_db = 0.0;
    // Unlike the constructor, all four values are required, so the zero initialisers never reach
    // the core.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dddd", kv::py::kwlist(keywords), &loop_bw, &alpha,
                                     &gain_err_db, &tol_db))
        return nullptr;
    // Needs no AGC object and no lock. The GIL is held for the whole run, which the limit on
    // samples keeps short: a loop_bw of 0.0025 stops after 6401. A result of 0 is returned as a
    // plain int, not raised as an error.
    return PyLong_FromSize_t(settling_samples(loop_bw, alpha, gain_err_db, tol_db));
}

// In the example a constant 4 has power 16, about 12.04 dB, so reaching the 0 dB target takes a
// gain of about -12.0 dB.
constexpr const char kModule_doc[] =
    "Automatic gain control: a log-domain feedback AGC (AGC) that drives signal power toward a reference level.\n"
    "\n"
    "AGC scales complex64 samples per sample (step) or per block (steps) and publishes its gain\n"
    "and measured level to a kvaro.telemetry.Telemetry context; settling_samples() answers how many\n"
    "samples a loop needs to settle.\n"
    "\n"
    "Example:\n"
    "    >>> import numpy as np\n"
    "    >>> from kvaro.agc import AGC\n"
    "    >>> agc = AGC(ref_db=0.0)\n"
    "    >>> y = agc.steps(np.full(1000, 4 + 0j, np.complex64))\n"
    "    >>> round(agc.gain_db, 1)\n"
    "    -12.0\n";

constexpr const char kModule_settling_samples[] =
    KV_SIG("settling_samples($module, /, loop_bw, alpha, gain_err_db, tol_db)")
    "settling_samples(loop_bw, alpha, gain_err_db, tol_db) -> int\n\nSamples a cold AGC (target 0 dB) "
    "needs, fed a constant input gain_err_db below the target, before its gain is within tol_db of "
    "gain_err_db; counted by running the per-sample loop. 0 for invalid arguments or no settling "
    "within floor(16 / loop_bw) + 1 samples.";

static PyMethodDef agc_module_methods[] = {
    {"settling_samples", kv::py::cfunc(_bind_settling_samples), METH_VARARGS | METH_KEYWORDS, kModule_settling_samples},
    {nullptr, nullptr, 0, nullptr}};

// The size of -1 says that the module keeps its state in globals, here the static type object, and
// so does not support being initialised separately per sub-interpreter.
static PyModuleDef agc_moduledef = {PyModuleDef_HEAD_INIT, "agc", kModule_doc, -1, agc_module_methods,
                                    nullptr, nullptr, nullptr, nullptr};

// The import system looks this function up by name, so the part after PyInit_ has to match the
// name of the extension module.
PyMODINIT_FUNC PyInit_agc(void) {
    static const kv::py::TypeEntry types[] = {{&AGCObjType, "AGC"}};
    return kv::py::init_module(&agc_moduledef, types);
}
