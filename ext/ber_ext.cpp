// kvaro.ber: the BerMeter and FrameMeter types, the BerInterval record and the link-theory
// module functions. Every number comes from the core; this unit parses, converts and wraps.
#define KV_PYFRAME_MODULE_UNIT
#include "pyframe.hpp"

#include "kvaro/ber.h"
#include "kvaro/ber_meter.h"
#include "kvaro/frame_meter.h"
#include "ber/ber_internal.hpp"
#include "common/snapshot.hpp"

#include <type_traits>
#include <vector>

using kv::py::Array;
using kv::py::live;
using kv::py::to_py;

namespace {

// ---------------------------------------------------------------------------------------
// BerInterval: one struct-sequence type shared by every interval-returning method.

PyStructSequence_Field BerInterval_fields[] = {
    {"p_hat", "Unbiased point estimate `(r-1)/(N-1)`."},
    {"lo", "Lower confidence limit."},
    {"hi", "Upper confidence limit."},
    {"rel", "Relative standard error `1/sqrt(r)`."},
    {"conf", "Two-sided confidence level."},
    {"errors", "Symbol errors counted."},
    {"symbols", "Symbols scored."},
    {nullptr, nullptr}};

// The final 7 is the number of fields a record shows as a sequence. It has to agree with the
// entries of BerInterval_fields before the null terminator and with the length of `items` in
// make_interval, so a new field means changing all three.
PyStructSequence_Desc BerInterval_desc = {
    "kvaro.ber.BerInterval",
    "Error-rate point estimate with a Gamma/chi-square confidence interval. Assert on `lo`, never `p_hat`.",
    BerInterval_fields, 7};

// Null until PyInit_ber creates the type. make_interval uses it without a check, which holds
// because the meter methods can only be reached through a module whose init has already filled it
// in.
PyTypeObject* BerIntervalType = nullptr;

// Turns the core's plain result struct into a new BerInterval record and returns a new reference,
// or null with a Python exception set. The caller keeps its meter locked meanwhile, but nothing
// here touches the meter: `r` is already a finished copy of the numbers.
PyObject* make_interval(const ber_interval_t& r) noexcept {
    PyObject* rec = PyStructSequence_New(BerIntervalType);
    if (!rec) return nullptr;
    // The order here is the order of BerInterval_fields; a swap would compile and silently
    // mislabel the numbers. All seven objects are created before any of them is checked, so the
    // loop below has one uniform job.
    PyObject* items[7] = {to_py(r.p_hat), to_py(r.lo),     to_py(r.hi),
                          to_py(r.rel),   to_py(r.conf),   to_py(static_cast<unsigned long long>(r.errors)),
                          to_py(static_cast<unsigned long long>(r.symbols))};
    bool ok = true;
    // The loop runs to the end even after a null has been seen. Stopping early would leak the
    // remaining items, since only SetItem passes their ownership to the record.
    for (int i = 0; i < 7; ++i) {
        if (!items[i]) ok = false;
        PyStructSequence_SetItem(rec, i, items[i]);  // steals; a null slot is dropped with rec
    }
    // Dropping the record releases the items that were created, because it owns them by now. The
    // exception raised by the failed conversion stays set for the caller.
    if (!ok) {
        Py_DECREF(rec);
        return nullptr;
    }
    return rec;
}

// NumPy type numbers that Array::from is asked for. Each one is paired with the element type used
// to read the array afterwards: kCf32 with data<kv_cf32_t>(), kU8 with data<uint8_t>(). Changing
// one side alone would reinterpret the samples.
constexpr int kCf32 = NPY_COMPLEX64;
constexpr int kU8 = NPY_UINT8;

// ---------------------------------------------------------------------------------------
// Merging two meters' counts: the binding names what differs, the core adds or refuses.

bool unlike_plan(uint64_t te_a, uint64_t te_b, double conf_a, double conf_b) noexcept {
    // Compares the stopping plan that both meter types share. True means "refuse, and a Python
    // exception is set"; false means the plans agree and no exception was raised here. The
    // interval formulas assume one fixed error target, so counts gathered under different targets
    // are not pooled.
    if (te_a != te_b) {
        PyErr_Format(PyExc_ValueError,
                     "cannot merge meters with target_errors %llu and %llu: build the parts with the same "
                     "target_errors",
                     static_cast<unsigned long long>(te_a), static_cast<unsigned long long>(te_b));
        return true;
    }
    // An exact comparison without tolerance: 0.99 and 0.9900001 are different plans. The form also
    // treats a NaN on either side as a difference.
    if (!(conf_a == conf_b)) {
        // PyErr_Format has no conversion for doubles, so the values go in as float objects printed
        // with %R. If one of them cannot be allocated, the memory error is already set, and
        // returning true below is still correct.
        kv::py::Ref a(PyFloat_FromDouble(conf_a)), b(PyFloat_FromDouble(conf_b));
        if (a && b)
            PyErr_Format(PyExc_ValueError,
                         "cannot merge meters with conf %R and %R: build the parts with the same conf", a.get(),
                         b.get());
        return true;
    }
    return false;
}

// The constellation order is compared first, so meters that differ in both m and plan are reported
// by their m. With m = 2 against m = 4 and targets 200 against 100, the message names only 2 and
// 4.
bool ber_meters_unlike(const ber_meter_t* a, const ber_meter_t* b) noexcept {
    if (ber_meter_get_m(a) != ber_meter_get_m(b)) {
        PyErr_Format(PyExc_ValueError, "cannot merge meters of m = %d and m = %d", ber_meter_get_m(a),
                     ber_meter_get_m(b));
        return true;
    }
    return unlike_plan(ber_meter_get_target_errors(a), ber_meter_get_target_errors(b), ber_meter_get_conf(a),
                       ber_meter_get_conf(b));
}

// Frame outcomes have no constellation order, so the shared plan is all that has to match.
bool frame_meters_unlike(const frame_meter_t* a, const frame_meter_t* b) noexcept {
    return unlike_plan(frame_meter_get_target_errors(a), frame_meter_get_target_errors(b), frame_meter_get_conf(a),
                       frame_meter_get_conf(b));
}

// merge(other): other's counts added to self's, both locked; nothing changes on a refusal.
template <class T, auto Unlike, auto Merge>
PyObject* method_merge(PyObject* self, PyObject* other) noexcept {
    // The types must be identical, not merely compatible: an instance of a subclass is refused by
    // a base-class meter and the other way round. The test also has to come first, because
    // everything below treats both objects as holders of a T.
    if (Py_TYPE(other) != Py_TYPE(self))
        return PyErr_Format(PyExc_TypeError, "merge expects a %s, got %s", Py_TYPE(self)->tp_name,
                            Py_TYPE(other)->tp_name);
    // Tested before the locks are taken, so LockedPair is handed two distinct objects.
    if (other == self) {
        PyErr_SetString(PyExc_ValueError, "cannot merge a meter into itself: its counts would be counted twice");
        return nullptr;
    }
    kv::py::LockedPair<T> locks(self, other);
    T *dst = nullptr, *src = nullptr;
    // The order of the two conditions matters: Unlike reads through dst and src, which are only
    // filled once handles() has succeeded.
    if (!locks.handles(&dst, &src) || Unlike(dst, src)) return nullptr;
    // Differences in plan were ruled out above while both locks were already held, so a refusal
    // from the core is reported as the one reason left: a sum that no longer fits. For example, a
    // counter at 2**64 - 1 cannot take one more.
    if (Merge(dst, src) != 0) {
        PyErr_SetString(PyExc_OverflowError, "cannot merge: a counter sum would pass 2**64 - 1");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------
// A BerMeter's copy: its 64-byte counter snapshot, then (little-endian, unpadded) the stored
// alignment record field by field, the marker geometry t0, n_marker, period as stored, the
// truth length (uint64) and the truth symbols.

template <class F>
void align_fields(ber_align_t& a, F&& f) noexcept {
    // This one list defines the byte order of the alignment record for both directions:
    // ber_meter_copy_state passes a writer and BerMeterObj_setstate a reader. The comma operator
    // fixes left-to-right order. Adding, moving or retyping a field changes the format and must be
    // matched in kAlignBytes.
    f(a.lag), f(a.phase), f(a.stat), f(a.threshold), f(a.margin_db), f(a.runner_db), f(a.occurrences), f(a.slips),
        f(a.saturated), f(a.ok);
}

// Sizes in the order of align_fields: lag takes 4 bytes, the five values from phase to runner_db 8
// each, the two counts 8 each, the two flags 4 each, so 4 + 40 + 16 + 8 = 68. It is summed by hand
// rather than taken with sizeof, which would include any padding of the struct.
constexpr std::size_t kAlignBytes = 4 + 5 * 8 + 2 * 8 + 2 * 4;
// 68 + 32 = 100 bytes. With the 64-byte counter snapshot in front, the smallest possible copy, one
// without truth, is 164 bytes.
constexpr std::size_t kCopyTail = kAlignBytes + 4 * 8;  // the record, the geometry, the truth length

// Gives the constructor arguments of an equivalent meter, in the order BerMeterObj_init parses
// them: m, target_errors, conf. They carry the configuration, while the blob from
// ber_meter_copy_state carries the counters, alignment and truth.
PyObject* ber_meter_args(PyObject*, ber_meter_t* h) noexcept {
    return Py_BuildValue("(iKd)", ber_meter_get_m(h), static_cast<unsigned long long>(ber_meter_get_target_errors(h)),
                         ber_meter_get_conf(h));
}

// Sizes the blob first, then fills it front to back in a single pass. A meter holding 1000 truth
// symbols gives 64 + 100 + 1000 = 1164 bytes. It takes no lock of its own, and the truth must not
// change during the call, because its length is read once and relied on twice.
PyObject* ber_meter_copy_state(PyObject*, ber_meter_t* h) noexcept {
    const std::size_t snap = ber_meter_state_bytes(h);
    // A null buffer of length 0 asks only for the length; the symbols themselves are fetched by
    // the second call at the end.
    const std::size_t truth_len = ber_meter_get_truth(h, nullptr, 0);
    // The limit is written as a subtraction on the right-hand side so that the check itself cannot
    // wrap, as adding up the three sizes first could.
    if (truth_len > static_cast<std::size_t>(PY_SSIZE_T_MAX) - snap - kCopyTail) return PyErr_NoMemory();
    const std::size_t n = snap + kCopyTail + truth_len;
    // With a null source the bytes start out uninitialised, so the steps below have to cover all n
    // of them. Writing into a bytes object is allowed only here, before anyone else holds a
    // reference to it.
    PyObject* blob = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!blob) return nullptr;
    char* p = PyBytes_AS_STRING(blob);
    ber_meter_get_state(h, p);
    // The writer starts right behind the snapshot and covers exactly the remaining n - snap bytes:
    // record, geometry, truth length and truth.
    kv::snapshot::Writer w(p + snap, n - snap);
    // A local copy is needed because align_fields takes a mutable reference, which lets the same
    // function serve for reading back.
    ber_align_t a = ber_meter_get_align(h);
    align_fields(a, [&w](auto& v) { w.put(v); });
    std::size_t t0 = 0, n_marker = 0, period = 0;
    ber_meter_get_geometry(h, &t0, &n_marker, &period);
    // The sizes are widened to 64 bits, so the layout does not depend on the width of size_t.
    // These four values are the 4 * 8 in kCopyTail.
    for (uint64_t v : {uint64_t{t0}, uint64_t{n_marker}, uint64_t{period}, uint64_t{truth_len}}) w.put(v);
    if (truth_len) ber_meter_get_truth(h, w.nested(truth_len), truth_len);
    return blob;
}

// Everything is checked before anything changes; a copy that does not read back whole raises
// ValueError and leaves the meter as it was.
PyObject* BerMeterObj_setstate(PyObject* self, PyObject* state) noexcept {
    // The lock is taken before the first look at the meter and held to the end, so the checks
    // against the meter's present m and truth still hold when the changes are made.
    kv::py::Locked<ber_meter_t> lock(self);
    ber_meter_t* h = lock.handle();
    if (!h) return nullptr;
    if (!PyBytes_Check(state)) {
        PyErr_SetString(PyExc_TypeError, "__setstate__ expects the bytes that __reduce__ gave");
        return nullptr;
    }
    const std::size_t n = static_cast<std::size_t>(PyBytes_GET_SIZE(state));
    const char* p = PyBytes_AS_STRING(state);
    const std::size_t snap = ber_meter_state_bytes(h);
    // This has to precede the reader: n - snap is unsigned and would wrap to a huge length for a
    // shorter input. It also guarantees that the fixed-size part can be read in full before the
    // truth length is known.
    if (n < snap + kCopyTail)
        return PyErr_Format(PyExc_ValueError, "BerMeter state is truncated: %zu bytes, a copy has at least %zu", n,
                            snap + kCopyTail);
    kv::snapshot::Reader r(p + snap, n - snap);
    ber_align_t a{};
    // Each field is read with its own declared type, so the widths follow the struct just as they
    // do when writing.
    align_fields(a, [&r](auto& v) { v = r.get<std::remove_reference_t<decltype(v)>>(); });
    const uint64_t t0 = r.get<uint64_t>(), n_marker = r.get<uint64_t>(), period = r.get<uint64_t>();
    const uint64_t truth_len = r.get<uint64_t>();
    // The length must match exactly, so both a cut-off truth and surplus bytes at the end are
    // refused. A blob of 1164 bytes has to name 1164 - 64 - 100 = 1000 symbols. After this test
    // truth_len is also known to lie within the buffer.
    if (truth_len != n - snap - kCopyTail)
        return PyErr_Format(PyExc_ValueError, "BerMeter state is damaged: it names %llu truth symbols and holds %zu",
                            static_cast<unsigned long long>(truth_len), n - snap - kCopyTail);
    // The flags are stored as integers, so a damaged copy could hold other values; just 0 and 1
    // are let through.
    if ((a.saturated != 0 && a.saturated != 1) || (a.ok != 0 && a.ok != 1))
        return PyErr_Format(PyExc_ValueError, "BerMeter state is damaged: alignment flags %d, %d are not 0 or 1",
                            static_cast<int>(a.saturated), static_cast<int>(a.ok));
    const auto* truth = reinterpret_cast<const uint8_t*>(r.nested(truth_len));
    const int m = ber_meter_get_m(h);
    // Symbols are indices into the constellation, so for m = 4 the values 0 to 3 pass and 4 is
    // refused. The limit comes from the receiving meter, not from the blob.
    for (uint64_t i = 0; i < truth_len; ++i)
        if (truth[i] >= m)
            return PyErr_Format(PyExc_ValueError, "BerMeter state is damaged: truth symbol %d at %llu is not below m = %d",
                                static_cast<int>(truth[i]), static_cast<unsigned long long>(i), m);
    // An empty truth is not installed further down, so a truth already in the meter would survive
    // and be paired with counters and an alignment from elsewhere. Refusing is the alternative to
    // such a mixture.
    if (truth_len == 0 && ber_meter_get_truth(h, nullptr, 0) != 0) {
        PyErr_SetString(PyExc_ValueError,
                        "this BerMeter state has no truth and the meter holds one: restore it into a fresh BerMeter");
        return nullptr;
    }
    // The fields are checked together here, along with whether any truth comes with them. It
    // returns a reason as text, or null when the record is acceptable, and is the last test before
    // the meter is touched.
    if (const char* why = kv::ber::alignment_refusal(a, t0, n_marker, period, truth_len != 0))
        return PyErr_Format(PyExc_ValueError, "BerMeter state is damaged: %s", why);
    // Keeps the present counters for a rollback. The counters are replaced before the truth, and
    // installing the truth can still fail.
    std::vector<char> before(snap);
    ber_meter_get_state(h, before.data());
    // The snapshot at the front of the blob is judged by the core itself. A refusal ends the call
    // here, with truth and alignment not yet touched.
    if (ber_meter_set_state(h, p) != 0) {
        // Prefers the specific reason when one can be named; null falls through to the general
        // message about the snapshot format.
        if (const char* why = state_refusal(h, p))
            return PyErr_Format(PyExc_ValueError, "BerMeter state is damaged: %s", why);
        PyErr_SetString(PyExc_ValueError,
                        "BerMeter state is damaged: its counters are not a BERM version 1 snapshot of 64 bytes");
        return nullptr;
    }
    // Length and symbol values were verified above, so a failure here is reported as lack of
    // memory. The old counters go back first, which restores the meter to its state before the
    // call.
    if (truth_len && ber_meter_set_truth(h, truth, truth_len) != 0) {
        (void)ber_meter_set_state(h, before.data());
        return PyErr_NoMemory();
    }
    // Comes last, after the truth the alignment refers to is in place. It gives no result to
    // check, so once this point is reached nothing is left that would require an undo.
    ber_meter_restore_align(h, &a, t0, n_marker, period);
    Py_RETURN_NONE;
}

// The constructor arguments in the order FrameMeterObj_init parses them. A frame meter has nothing
// beyond these and its counters, so it needs no extended blob like that of BerMeter.
PyObject* frame_meter_args(PyObject*, frame_meter_t* h) noexcept {
    return Py_BuildValue("(Kd)", static_cast<unsigned long long>(frame_meter_get_target_errors(h)),
                         frame_meter_get_conf(h));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Module functions: one-to-one onto the link-theory core.

static PyObject* _bind_ber_theory_ser(PyObject*, PyObject* args, PyObject* kwargs) {
    // esn0 is a linear ratio, not decibels: 20 dB is passed as 100.0. Nothing is validated here; m
    // and esn0 go to the core as they are, and whatever it returns becomes the Python float.
    static const char* keywords[] = {"m", "esn0", nullptr};
    int m = 0;
    double esn0 = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "id", kv::py::kwlist(keywords), &m, &esn0)) return nullptr;
    return to_py(ber_theory_ser(m, esn0));
}

// Takes the same linear esn0 as ber_theory_ser, so one value can be fed to both to compare symbol
// and bit error rates.
static PyObject* _bind_ber_theory_ber(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"m", "esn0", nullptr};
    int m = 0;
    double esn0 = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "id", kv::py::kwlist(keywords), &m, &esn0)) return nullptr;
    return to_py(ber_theory_ber(m, esn0));
}

// Goes the opposite way to ber_theory_ser, but answers in decibels. To feed the result back into
// that function it has to be converted first with 10**(dB/10); 20.0 becomes 100.0.
static PyObject* _bind_ber_esn0_db_for_ser(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"m", "ser", nullptr};
    int m = 0;
    double ser = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "id", kv::py::kwlist(keywords), &m, &ser)) return nullptr;
    return to_py(ber_esn0_db_for_ser(m, ser));
}

static PyObject* _bind_ber_evm_scatter_floor_db(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"m", nullptr};
    int m = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i", kv::py::kwlist(keywords), &m)) return nullptr;
    return to_py(ber_evm_scatter_floor_db(m));
}

// Works on loop bandwidths alone, without looking at any samples. The count it returns can serve
// as the `budget` of ber_settle_from, which combines it with lock positions observed in the data.
static PyObject* _bind_ber_settle_syms(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"bn_timing", "bn_carrier", nullptr};
    double bn_timing = 0.0, bn_carrier = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dd", kv::py::kwlist(keywords), &bn_timing, &bn_carrier))
        return nullptr;
    return to_py(static_cast<unsigned long long>(ber_settle_syms(bn_timing, bn_carrier)));
}

// Works on a plain array of flags and needs no meter. Run once on the timing flags and once on the
// carrier flags, it yields the two lock arguments of ber_settle_from.
static PyObject* _bind_ber_lock_symbol(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"flags", "sustain", "min_frac", nullptr};
    PyObject* flags = nullptr;
    unsigned long long sustain = 200;
    double min_frac = 0.9;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Kd", kv::py::kwlist(keywords), &flags, &sustain,
                                     &min_frac))
        return nullptr;
    // The converted array is held in a local so that its data stays valid until the core returns.
    // A failed conversion passes its exception on to the caller.
    Array in = Array::from(flags, kU8);
    if (!in) return nullptr;
    // The result is kept signed because -1 is a valid answer, meaning that no lock was found. An
    // unsigned conversion would turn it into a huge index.
    return to_py(static_cast<long>(ber_lock_symbol(in.data<uint8_t>(), in.size(), sustain, min_frac)));
}

// Measures rx against itself, so unlike BerMeter.score it needs neither truth nor alignment. No
// meter is involved, hence no lock, and the GIL is kept whatever the length of the input.
static PyObject* _bind_ber_evm_db(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"rx", "lo", "hi", "m", nullptr};
    PyObject* rx = nullptr;
    unsigned long long lo = 0, hi = 0;
    int m = 4;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|KKi", kv::py::kwlist(keywords), &rx, &lo, &hi, &m))
        return nullptr;
    Array in = Array::from(rx, kCf32);
    if (!in) return nullptr;
    return to_py(ber_evm_db(in.data<kv_cf32_t>(), in.size(), lo, hi, m));
}

// The defaults of -1 equal the "not found" answer of ber_lock_symbol, so its result can be passed
// on without a test. Following the rule in the docstring, a budget of 500 with a timing lock at
// 620 and no carrier lock starts the window at 620.
static PyObject* _bind_ber_settle_from(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"budget", "timing_lock", "carrier_lock", nullptr};
    unsigned long long budget = 0;
    int timing_lock = -1, carrier_lock = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "K|ii", kv::py::kwlist(keywords), &budget, &timing_lock,
                                     &carrier_lock))
        return nullptr;
    return to_py(static_cast<unsigned long long>(ber_settle_from(budget, timing_lock, carrier_lock)));
}

// ---------------------------------------------------------------------------------------
// BerMeter

static int BerMeterObj_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    // These defaults are repeated in the signature and text of kBerMeter_doc and have to be
    // changed together with them.
    static const char* keywords[] = {"m", "target_errors", "conf", nullptr};
    int m = 4;
    unsigned long long target_errors = 200;
    double conf = 0.99;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|iKd", kv::py::kwlist(keywords), &m, &target_errors, &conf))
        return -1;
    // Python allows __init__ to be called again on an existing object, so a handle from an earlier
    // call is released before a new one is stored. Parsing comes first on purpose: arguments of
    // the wrong type leave the old meter untouched, while values refused by ber_meter_create do
    // not.
    kv::py::release_handle<ber_meter_t, ber_meter_destroy>(self);
    return kv::py::finish_init(self, ber_meter_create(m, target_errors, conf), PyExc_ValueError,
                               "m must be 2, 4 or 8 and conf must lie in (0, 1)");
}

// Follows the pattern shared by the methods that take arguments: check early that the meter is
// live, parse and convert without the lock, then lock and fetch the handle again. The early check
// makes a released meter fail before any conversion work is done.
static PyObject* BerMeterObj_set_truth(PyObject* self, PyObject* args, PyObject* kwargs) {
    ber_meter_t* h = live<ber_meter_t>(self);
    if (!h) return nullptr;
    static const char* keywords[] = {"truth", nullptr};
    PyObject* truth = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", kv::py::kwlist(keywords), &truth)) return nullptr;
    Array in = Array::from(truth, kU8);
    if (!in) return nullptr;
    // The lock is taken only after the conversion, so a slow conversion does not hold up other
    // users of the meter. The handle read at the top may be outdated by now, therefore the one
    // obtained under the lock replaces it.
    kv::py::Locked<ber_meter_t> lock(self);
    if (!(h = lock.handle())) return nullptr;
    const int rc = ber_meter_set_truth(h, in.data<uint8_t>(), in.size());
    if (rc != 0) return PyErr_Format(PyExc_ValueError, "set_truth failed (rc=%d)", rc);
    Py_RETURN_NONE;
}

// Needs the truth installed by set_truth, and leaves its result in the meter for score and the
// align_* attributes. The usual order is therefore set_truth, align, score, then ser or ber.
static PyObject* BerMeterObj_align(PyObject* self, PyObject* args, PyObject* kwargs) {
    ber_meter_t* h = live<ber_meter_t>(self);
    if (!h) return nullptr;
    static const char* keywords[] = {"rx", "t0", "n_marker", "period", "lag_span", "pfa", nullptr};
    PyObject* rx = nullptr;
    // Zeros are passed through unchanged; it is the core that reads them as a request for its own
    // defaults. A caller thus cannot ask for a lag span or a false-alarm probability of literally
    // zero.
    unsigned long long t0 = 0, n_marker = 0, period = 0;
    int lag_span = 0;
    double pfa = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|KKKid", kv::py::kwlist(keywords), &rx, &t0, &n_marker,
                                     &period, &lag_span, &pfa))
        return nullptr;
    Array in = Array::from(rx, kCf32);
    if (!in) return nullptr;
    // Parsing can run Python code, for example an argument's __index__ or __float__, and that code
    // could release this very meter. Only the handle fetched under the lock is used for the
    // correlation.
    kv::py::Locked<ber_meter_t> lock(self);
    if (!(h = lock.handle())) return nullptr;
    // Long inputs are processed with the GIL released so that other threads can run; for short
    // ones the switch is not made. The meter's lock stays held throughout, which keeps `h` usable,
    // and `in` outlives the call. The lambda must stay free of Python API calls.
    return to_py(static_cast<long>(
        kv::py::without_gil(in.size() >= kv::py::kReleaseAbove, [&] {
            return ber_meter_align(h, in.data<kv_cf32_t>(), in.size(), t0, n_marker, period, lag_span, pfa);
        })));
}

// Adds to the running counters, so a capture may be scored in several calls, each with its own lo
// and hi. The return value covers this call only, while the totals are read from the attributes.
static PyObject* BerMeterObj_score(PyObject* self, PyObject* args, PyObject* kwargs) {
    ber_meter_t* h = live<ber_meter_t>(self);
    if (!h) return nullptr;
    static const char* keywords[] = {"rx", "lo", "hi", nullptr};
    PyObject* rx = nullptr;
    // These are plain unsigned positions, not Python slice indices: a negative number does not
    // count from the end. With hi left at 0 the window is empty, which is why the example in the
    // module docstring prints 0.
    unsigned long long lo = 0, hi = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|KK", kv::py::kwlist(keywords), &rx, &lo, &hi))
        return nullptr;
    Array in = Array::from(rx, kCf32);
    if (!in) return nullptr;
    kv::py::Locked<ber_meter_t> lock(self);
    if (!(h = lock.handle())) return nullptr;
    // As in align, the GIL is given up for long inputs only, while the meter's lock is kept, so no
    // other method can read half-updated counters.
    const auto scored = kv::py::without_gil(in.size() >= kv::py::kReleaseAbove,
                                            [&] { return ber_meter_score(h, in.data<kv_cf32_t>(), in.size(), lo, hi); });
    return to_py(static_cast<unsigned long long>(scored));
}

// There are no arguments to convert, so the early liveness check of the other methods is not
// needed and one look under the lock is enough.
static PyObject* BerMeterObj_ser(PyObject* self, PyObject*) {
    kv::py::Locked<ber_meter_t> lock(self);
    ber_meter_t* h = lock.handle();
    return h ? make_interval(ber_meter_ser(h)) : nullptr;
}

// Shares the record type with ser(), but here the fields `errors` and `symbols` hold bits. For
// QPSK, with two bits per symbol, 1000 scored symbols appear as 2000.
static PyObject* BerMeterObj_ber(PyObject* self, PyObject*) {
    kv::py::Locked<ber_meter_t> lock(self);
    ber_meter_t* h = lock.handle();
    return h ? make_interval(ber_meter_ber(h)) : nullptr;
}

// Leaves the meter's own counters alone. By the formulas in BerInterval_fields, errors = 200 and
// symbols = 10001 give p_hat = 199/10000 = 0.0199 and rel = 1/sqrt(200), about 0.071.
static PyObject* BerMeterObj_interval(PyObject* self, PyObject* args, PyObject* kwargs) {
    ber_meter_t* h = live<ber_meter_t>(self);
    if (!h) return nullptr;
    static const char* keywords[] = {"errors", "symbols", nullptr};
    unsigned long long errors = 0, symbols = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "KK", kv::py::kwlist(keywords), &errors, &symbols)) return nullptr;
    kv::py::Locked<ber_meter_t> lock(self);
    if (!(h = lock.handle())) return nullptr;
    return make_interval(ber_meter_interval(h, errors, symbols));
}


// The defaults in the signature line and in the text below it mirror those in BerMeterObj_init;
// Python does not check one against the other.
constexpr const char kBerMeter_doc[] =
    KV_SIG("BerMeter(m=4, target_errors=200, conf=0.99)")
    "Create a meter for constellation m stopping at target_errors.\n"
    "\n"
    "BerMeter(m=4, target_errors=200, conf=0.99)\n"
    "\n"
    "Scores received M-PSK symbols (m = 2, 4 or 8; complex64) against a known transmitted\n"
    "sequence of symbol indices installed with set_truth(). Reference points are\n"
    "exp(i*(2*pi*t/m + theta0)) with theta0 = pi/4 for QPSK and 0 otherwise.\n"
    "\n"
    "align() DETECTS where the capture sits against the truth: a marker (a stretch of the truth,\n"
    "optionally repeating every period symbols) is correlated over a span of lags, repeats are\n"
    "combined non-coherently and the peak is gated by a false-alarm probability, so a marker\n"
    "too short to clear the gate gives align_ok 0 rather than a plausible wrong lag. The phase\n"
    "of the peak is the absolute rotation; no M-fold ambiguity remains.\n"
    "\n"
    "score() counts symbol errors and Gray-coded bit errors with that alignment, verbatim.\n"
    "Measure until enough: the error count is fixed (target_errors) and the symbol count falls\n"
    "out, so ser() and ber() carry exact Gamma/chi-square intervals with relative error\n"
    "1/sqrt(target_errors). target_errors 0 and conf 0 select 200 and 0.99.\n"
    "\n"
    "The six counters travel in a 64-byte state snapshot (get_state / set_state); pickle and\n"
    "copy.deepcopy also carry the truth and the stored alignment, so a copy continues exactly.\n"
    "merge() adds the counts of a meter over another part of the capture. Use destroy() or a\n"
    "with-block to release the meter early.";

constexpr const char kBerMeter_reset[] =
    KV_SIG("reset($self, /)")
    "reset() -> None\n\nZero the running counters; keep configuration, truth and the last alignment.";

constexpr const char kBerMeter_set_truth[] =
    KV_SIG("set_truth($self, /, truth)")
    "set_truth(truth) -> None\n\nInstall the transmitted symbol indices (uint8, each below m). The meter\n"
    "keeps its own copy; a refused truth raises ValueError and leaves the previous one in place.";

constexpr const char kBerMeter_align[] =
    KV_SIG("align($self, /, rx, t0=0, n_marker=0, period=0, lag_span=0, pfa=0.0)")
    "align(rx, t0=0, n_marker=0, period=0, lag_span=0, pfa=0.0) -> int\n\n"
    "Detect the marker truth[t0 + k*period :][:n_marker] in rx (complex64) over lags\n"
    "-lag_span..lag_span, combining repeats non-coherently and gating the peak at false-alarm\n"
    "probability pfa. Zero selects 256 symbols, 200 lags and 1e-6. NaN or infinite samples that\n"
    "reach the peak or the noise lags leave no basis for a detection (align_ok 0, align_margin_db\n"
    "-inf). The result is stored (also when it failed) and used by score(); returns 1 when it is\n"
    "ok, else 0.";

constexpr const char kBerMeter_score[] =
    KV_SIG("score($self, /, rx, lo=0, hi=0)")
    "score(rx, lo=0, hi=0) -> int\n\nScore rx[lo:hi] (complex64, clamped to len(rx)) with the stored\n"
    "alignment and return the symbols scored. Marker symbols and symbols whose truth index falls\n"
    "outside the truth are counted as skipped. hi=0 scores nothing.";

constexpr const char kBerMeter_ser[] =
    KV_SIG("ser($self, /)")
    "ser() -> BerInterval\n\nSymbol error rate with its interval.";

constexpr const char kBerMeter_ber[] =
    KV_SIG("ber($self, /)")
    "ber() -> BerInterval\n\nGray-coded bit error rate with its interval (errors/symbols are bit counts).";

constexpr const char kBerMeter_interval[] =
    KV_SIG("interval($self, /, errors, symbols)")
    "interval(errors, symbols) -> BerInterval\n\nThe interval of counts gathered elsewhere, at this "
    "meter's conf.";

// The refusals described here come from several places: type and identity from method_merge, the
// plan from ber_meters_unlike, and the overflow from the core.
constexpr const char kBerMeter_merge[] =
    KV_SIG("merge($self, other, /)")
    "merge(other) -> None\n\nAdd another meter's six counters to this one's, as if this meter had scored what\n"
    "other scored: meters over disjoint parts of a capture combine into one. Both need the same m,\n"
    "target_errors and conf (ValueError otherwise; the interval assumes one plan), and a meter is\n"
    "never merged into itself. This meter keeps its truth and alignment. A sum that would pass\n"
    "2**64 - 1 raises OverflowError; nothing changes on any refusal.";

constexpr const char kBerMeter_errors[] =
    "Symbol errors counted so far.";

constexpr const char kBerMeter_symbols[] =
    "Symbols scored so far.";

constexpr const char kBerMeter_bit_errors[] =
    "Gray-coded bit errors counted so far.";

constexpr const char kBerMeter_bits[] =
    "Bits scored so far.";

constexpr const char kBerMeter_skipped[] =
    "Symbols skipped: covered by a marker occurrence, or with a truth index outside the installed sequence.";

constexpr const char kBerMeter_m[] =
    "Constellation order.";

// The target sets the precision: since rel is 1/sqrt(r), 100 errors give 10 % and 200 errors about
// 7 %, whatever the error rate turns out to be.
constexpr const char kBerMeter_target_errors[] =
    "The inverse-binomial stop condition.";

constexpr const char kBerMeter_conf[] =
    "Two-sided confidence level used by ser() and ber().";

// Depends on errors alone, not on the number of symbols. On a link without errors it stays false,
// so a loop that waits for it needs a limit of its own.
constexpr const char kBerMeter_enough[] =
    "True once target_errors have been counted.";

// With lag = 5, rx[0] carries truth[5]. With lag = -5, rx[5] carries truth[0], and rx[0] to rx[4]
// have no truth symbol, so score() counts them as skipped.
constexpr const char kBerMeter_lag[] =
    "Alignment from the last align(): rx[i] carries truth[i + lag].";

constexpr const char kBerMeter_phase[] =
    "Absolute residual constellation rotation from the last align(), radians.";

constexpr const char kBerMeter_align_stat[] =
    "Detection statistic at the correlation peak, in threshold units.";

// Zero means the peak sits exactly on the gate, and a negative value means it stayed below. A
// statistic of twice the threshold reads 20*log10(2), about 6 dB.
constexpr const char kBerMeter_align_margin_db[] =
    "20*log10(stat/threshold) -- headroom over the false-alarm gate.";

constexpr const char kBerMeter_align_runner_db[] =
    "Peak over the best runner-up lag, dB.";

constexpr const char kBerMeter_align_occurrences[] =
    "Marker occurrences combined non-coherently.";

// A decision sector is 2*pi/m wide, so the limit is pi/m: 45 degrees for QPSK and 22.5 degrees for
// m = 8.
constexpr const char kBerMeter_align_slips[] =
    "Occurrences whose phase disagreed with the peak by more than half a decision sector -- cycle slips.";

constexpr const char kBerMeter_align_saturated[] =
    "True when the peak sat on an edge of the lag search: lag_span is too small and the result is not "
    "trustworthy.";

constexpr const char kBerMeter_align_ok[] =
    "True when the last align() was detected, unambiguous and unsaturated.";

// The flags must fit the C signatures: functions with a kwargs parameter go through cfunc and need
// METH_KEYWORDS, while merge is METH_O and receives `other` itself instead of a tuple. Pickling
// uses the _WITH form because the plain counter snapshot leaves out truth and alignment. The null
// entry ends the table.
static PyMethodDef BerMeterObj_methods[] = {
    {"reset", kv::py::method_reset<ber_meter_t, ber_meter_reset>, METH_NOARGS, kBerMeter_reset},
    {"set_truth", kv::py::cfunc(BerMeterObj_set_truth), METH_VARARGS | METH_KEYWORDS, kBerMeter_set_truth},
    {"align", kv::py::cfunc(BerMeterObj_align), METH_VARARGS | METH_KEYWORDS, kBerMeter_align},
    {"score", kv::py::cfunc(BerMeterObj_score), METH_VARARGS | METH_KEYWORDS, kBerMeter_score},
    {"ser", BerMeterObj_ser, METH_VARARGS, kBerMeter_ser},
    {"ber", BerMeterObj_ber, METH_VARARGS, kBerMeter_ber},
    {"interval", kv::py::cfunc(BerMeterObj_interval), METH_VARARGS | METH_KEYWORDS, kBerMeter_interval},
    {"merge", method_merge<ber_meter_t, ber_meters_unlike, ber_meter_merge>, METH_O, kBerMeter_merge},
    KV_STATE_METHODS(ber_meter_t, ber_meter_state_bytes, ber_meter_get_state, ber_meter_set_state),
    KV_PICKLE_METHODS_WITH(ber_meter_t, ber_meter_args, ber_meter_copy_state, BerMeterObj_setstate),
    KV_LIFECYCLE_METHODS(ber_meter_t, ber_meter_destroy),
    {nullptr, nullptr, 0, nullptr}};

// Every setter slot is null, so all attributes are read-only from Python. Counters change through
// score, merge, reset and the state methods, and the align_* values, lag and phase through align
// and restoring a pickled copy.
static PyGetSetDef BerMeter_getset[] = {
    {"errors", kv::py::get_with<ber_meter_t, ber_meter_get_errors>, nullptr, kBerMeter_errors, nullptr},
    {"symbols", kv::py::get_with<ber_meter_t, ber_meter_get_symbols>, nullptr, kBerMeter_symbols, nullptr},
    {"bit_errors", kv::py::get_with<ber_meter_t, ber_meter_get_bit_errors>, nullptr, kBerMeter_bit_errors, nullptr},
    {"bits", kv::py::get_with<ber_meter_t, ber_meter_get_bits>, nullptr, kBerMeter_bits, nullptr},
    {"skipped", kv::py::get_with<ber_meter_t, ber_meter_get_skipped>, nullptr, kBerMeter_skipped,
     nullptr},
    {"m", kv::py::get_with<ber_meter_t, ber_meter_get_m>, nullptr, kBerMeter_m, nullptr},
    {"target_errors", kv::py::get_with<ber_meter_t, ber_meter_get_target_errors>, nullptr, kBerMeter_target_errors, nullptr},
    {"conf", kv::py::get_with<ber_meter_t, ber_meter_get_conf>, nullptr, kBerMeter_conf, nullptr},
    {"enough", kv::py::get_with<ber_meter_t, ber_meter_get_enough>, nullptr, kBerMeter_enough, nullptr},
    {"lag", kv::py::get_with<ber_meter_t, ber_meter_get_lag>, nullptr, kBerMeter_lag, nullptr},
    {"phase", kv::py::get_with<ber_meter_t, ber_meter_get_phase>, nullptr, kBerMeter_phase, nullptr},
    {"align_stat", kv::py::get_with<ber_meter_t, ber_meter_get_align_stat>, nullptr, kBerMeter_align_stat, nullptr},
    {"align_margin_db", kv::py::get_with<ber_meter_t, ber_meter_get_align_margin_db>, nullptr, kBerMeter_align_margin_db, nullptr},
    {"align_runner_db", kv::py::get_with<ber_meter_t, ber_meter_get_align_runner_db>, nullptr, kBerMeter_align_runner_db, nullptr},
    {"align_occurrences", kv::py::get_with<ber_meter_t, ber_meter_get_align_occurrences>, nullptr, kBerMeter_align_occurrences,
     nullptr},
    {"align_slips", kv::py::get_with<ber_meter_t, ber_meter_get_align_slips>, nullptr, kBerMeter_align_slips, nullptr},
    {"align_saturated", kv::py::get_with<ber_meter_t, ber_meter_get_align_saturated>, nullptr, kBerMeter_align_saturated,
     nullptr},
    {"align_ok", kv::py::get_with<ber_meter_t, ber_meter_get_align_ok>, nullptr, kBerMeter_align_ok, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ber_meter_destroy is named here, in the lifecycle methods and in BerMeterObj_init. All of them
// must release a handle the same way, because each may be the one that ends its life.
static PyTypeObject BerMeterObjType = kv::py::make_type<ber_meter_t, ber_meter_destroy>(
    "ber.BerMeter", kBerMeter_doc, BerMeterObj_methods, BerMeter_getset, BerMeterObj_init);

// ---------------------------------------------------------------------------------------
// FrameMeter

static int FrameMeterObj_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"target_errors", "conf", nullptr};
    unsigned long long target_errors = 200;
    double conf = 0.99;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Kd", kv::py::kwlist(keywords), &target_errors, &conf))
        return -1;
    // Same order as in BerMeterObj_init: arguments that do not parse leave the old counters alone,
    // but from here on they are gone.
    kv::py::release_handle<frame_meter_t, frame_meter_destroy>(self);
    return kv::py::finish_init(self, frame_meter_create(target_errors, conf), PyExc_ValueError,
                               "conf must lie in (0, 1)");
}

// Both arguments are required and reach the core unchecked. Following the docstrings, (1, 1) and
// (1, -1) are delivered frames, while (1, 0) and (0, anything) count as frame errors.
static PyObject* FrameMeterObj_add(PyObject* self, PyObject* args, PyObject* kwargs) {
    frame_meter_t* h = live<frame_meter_t>(self);
    if (!h) return nullptr;
    static const char* keywords[] = {"sync_ok", "crc", nullptr};
    int sync_ok = 0, crc = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ii", kv::py::kwlist(keywords), &sync_ok, &crc)) return nullptr;
    kv::py::Locked<frame_meter_t> lock(self);
    if (!(h = lock.handle())) return nullptr;
    frame_meter_add(h, sync_ok, crc);
    Py_RETURN_NONE;
}

// Counts undetected frames as well as failed CRCs. With 1000 frames, 990 detected and 15 of those
// failing their CRC, the error count is 10 + 15 = 25 and p_hat is 24/999, about 0.024.
static PyObject* FrameMeterObj_fer(PyObject* self, PyObject*) {
    kv::py::Locked<frame_meter_t> lock(self);
    frame_meter_t* h = lock.handle();
    return h ? make_interval(frame_meter_fer(h)) : nullptr;
}

// Looks at detection alone. In the example given for fer, the 10 undetected frames give 9/999,
// about 0.009, so comparing the two rates shows how much of the loss is due to synchronisation.
static PyObject* FrameMeterObj_sync_miss(PyObject* self, PyObject*) {
    kv::py::Locked<frame_meter_t> lock(self);
    frame_meter_t* h = lock.handle();
    return h ? make_interval(frame_meter_sync_miss(h)) : nullptr;
}


// The defaults repeated here belong to FrameMeterObj_init and must change with it.
constexpr const char kFrameMeter_doc[] =
    KV_SIG("FrameMeter(target_errors=200, conf=0.99)")
    "Create an accumulator.\n"
    "\n"
    "FrameMeter(target_errors=200, conf=0.99)\n"
    "\n"
    "Accumulates per-frame outcomes of a burst receiver and reports the frame error rate (a frame\n"
    "never detected was not delivered, so it counts as an error) and the sync miss rate, both\n"
    "with the exact interval of BerInterval. Like BerMeter it stops on a fixed error count:\n"
    "loop until enough. target_errors 0 selects 200; conf 0 (or NaN) selects 0.99.\n"
    "\n"
    "The four counters travel in a 48-byte state snapshot (get_state / set_state), which pickle\n"
    "and copy carry too; merge() adds the counts of another meter.";

constexpr const char kFrameMeter_reset[] =
    KV_SIG("reset($self, /)") "reset() -> None\n\nZero the counters; target_errors and conf stay as constructed.";

constexpr const char kFrameMeter_add[] =
    KV_SIG("add($self, /, sync_ok, crc)")
    "add(sync_ok, crc) -> None\n\nRecord one frame: sync_ok non-zero when the sync word was detected;\n"
    "crc 1 pass, 0 fail, -1 when the frame carries no CRC (delivered, not checked).";

constexpr const char kFrameMeter_fer[] =
    KV_SIG("fer($self, /)")
    "fer() -> BerInterval\n\nFrame error rate: frames not delivered (no sync, or a failed CRC) per frame.";

constexpr const char kFrameMeter_sync_miss[] =
    KV_SIG("sync_miss($self, /)")
    "sync_miss() -> BerInterval\n\nSync miss rate: frames whose sync word was not detected per frame.";

constexpr const char kFrameMeter_merge[] =
    KV_SIG("merge($self, other, /)")
    "merge(other) -> None\n\nAdd another meter's four counters to this one's: meters over disjoint runs of\n"
    "frames combine into one. Both need the same target_errors and conf (ValueError otherwise), and a\n"
    "meter is never merged into itself. A sum that would pass 2**64 - 1 raises OverflowError;\n"
    "nothing changes on any refusal.";

constexpr const char kFrameMeter_frames[] =
    "Frames attempted.";

constexpr const char kFrameMeter_sync_detected[] =
    "Frames whose sync word was detected.";

// Frames without a CRC are delivered without being checked, so frames minus crc_passed is not in
// general the number of errors; use `errors` for that.
constexpr const char kFrameMeter_crc_passed[] =
    "Frames whose CRC checked.";

constexpr const char kFrameMeter_errors[] =
    "Frames not delivered: no sync detected, or a failed CRC.";

constexpr const char kFrameMeter_enough[] =
    "True once `target_errors` frame errors have accumulated -- the stopping condition, so a caller loops "
    "records until the measurement has the precision it asked for rather than until a frame count someone "
    "guessed.";

// Pickling takes the plain form here: the snapshot used by get_state and set_state already holds
// all the counters, and frame_meter_args supplies the rest.
static PyMethodDef FrameMeterObj_methods[] = {
    {"reset", kv::py::method_reset<frame_meter_t, frame_meter_reset>, METH_NOARGS, kFrameMeter_reset},
    {"add", kv::py::cfunc(FrameMeterObj_add), METH_VARARGS | METH_KEYWORDS, kFrameMeter_add},
    {"fer", FrameMeterObj_fer, METH_VARARGS, kFrameMeter_fer},
    {"sync_miss", FrameMeterObj_sync_miss, METH_VARARGS, kFrameMeter_sync_miss},
    {"merge", method_merge<frame_meter_t, frame_meters_unlike, frame_meter_merge>, METH_O, kFrameMeter_merge},
    KV_STATE_METHODS(frame_meter_t, frame_meter_state_bytes, frame_meter_get_state, frame_meter_set_state),
    KV_PICKLE_METHODS(frame_meter_t, frame_meter_args, frame_meter_state_bytes, frame_meter_get_state,
                      frame_meter_set_state),
    KV_LIFECYCLE_METHODS(frame_meter_t, frame_meter_destroy),
    {nullptr, nullptr, 0, nullptr}};

// Read-only like the attributes of BerMeter. target_errors and conf are not exposed here, although
// merge compares them, so a mismatch shows up only in its error message.
static PyGetSetDef FrameMeter_getset[] = {
    {"frames", kv::py::get_with<frame_meter_t, frame_meter_get_frames>, nullptr, kFrameMeter_frames, nullptr},
    {"sync_detected", kv::py::get_with<frame_meter_t, frame_meter_get_sync_detected>, nullptr, kFrameMeter_sync_detected, nullptr},
    {"crc_passed", kv::py::get_with<frame_meter_t, frame_meter_get_crc_passed>, nullptr, kFrameMeter_crc_passed, nullptr},
    {"errors", kv::py::get_with<frame_meter_t, frame_meter_get_errors>, nullptr, kFrameMeter_errors,
     nullptr},
    {"enough", kv::py::get_with<frame_meter_t, frame_meter_get_enough>, nullptr, kFrameMeter_enough,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

static PyTypeObject FrameMeterObjType = kv::py::make_type<frame_meter_t, frame_meter_destroy>(
    "ber.FrameMeter", kFrameMeter_doc, FrameMeterObj_methods, FrameMeter_getset, FrameMeterObj_init);

// ---------------------------------------------------------------------------------------
// Module

constexpr const char kModule_doc[] =
    "Bit-error-rate measurement: a BerMeter that aligns a recovered bit stream to a reference and scores "
    "errors.\n"
    "\n"
    "BerMeter detects a known marker in received M-PSK symbols, scores symbol and Gray-coded bit\n"
    "errors against the transmitted truth and reports each rate as a BerInterval: an unbiased\n"
    "estimate with an exact Gamma/chi-square confidence interval for inverse binomial sampling.\n"
    "FrameMeter does the same for frame errors and sync misses. The module functions give\n"
    "coherent M-PSK theory (ber_theory_ser, ber_theory_ber, ber_esn0_db_for_ser), the EVM floor\n"
    "and a self-referenced EVM, and settling and lock-window helpers.\n"
    "\n"
    "Example:\n"
    "    >>> import numpy as np\n"
    "    >>> from kvaro.ber import BerMeter\n"
    "    >>> met = BerMeter()\n"
    "    >>> truth = np.arange(64, dtype=np.uint8) % 2\n"
    "    >>> met.set_truth(truth)\n"
    "    >>> met.score((1 - 2 * truth.astype(np.float32)).astype(np.complex64))\n"
    "    0\n";

constexpr const char kModule_ber_theory_ser[] =
    KV_SIG("ber_theory_ser($module, /, m, esn0)")
    "ber_theory_ser(m, esn0) -> float\n\nCoherent M-PSK symbol error rate at linear Es/N0 "
    "(nearest-neighbour bound).";

constexpr const char kModule_ber_theory_ber[] =
    KV_SIG("ber_theory_ber($module, /, m, esn0)")
    "ber_theory_ber(m, esn0) -> float\n\nCoherent Gray-coded M-PSK bit error rate at linear Es/N0.";

constexpr const char kModule_ber_esn0_db_for_ser[] =
    KV_SIG("ber_esn0_db_for_ser($module, /, m, ser)")
    "ber_esn0_db_for_ser(m, ser) -> float\n\nEs/N0 in dB (within [-10, 40]) at which the theoretical SER "
    "equals ser.";

constexpr const char kModule_ber_evm_scatter_floor_db[] =
    KV_SIG("ber_evm_scatter_floor_db($module, /, m)")
    "ber_evm_scatter_floor_db(m) -> float\n\nEVM in dB of uniformly rotated unit symbols sliced to m points: "
    "what an unlocked receiver reads.";

constexpr const char kModule_ber_settle_syms[] =
    KV_SIG("ber_settle_syms($module, /, bn_timing, bn_carrier)")
    "ber_settle_syms(bn_timing, bn_carrier) -> int\n\nSymbols to discard while timing and carrier loops "
    "settle (bandwidths per symbol).";

constexpr const char kModule_ber_lock_symbol[] =
    KV_SIG("ber_lock_symbol($module, /, flags, sustain=200, min_frac=0.9)")
    "ber_lock_symbol(flags, sustain=200, min_frac=0.9) -> int\n\nFirst symbol from which the lock flags "
    "(uint8) stay high for sustain symbols with min_frac of the rest high, or -1.";

constexpr const char kModule_ber_evm_db[] =
    KV_SIG("ber_evm_db($module, /, rx, lo=0, hi=0, m=4)")
    "ber_evm_db(rx, lo=0, hi=0, m=4) -> float\n\nSelf-referenced EVM in dB of rx[lo:hi] (complex64); 0.0 for "
    "windows under 20 symbols.";

constexpr const char kModule_ber_settle_from[] =
    KV_SIG("ber_settle_from($module, /, budget, timing_lock=-1, carrier_lock=-1)")
    "ber_settle_from(budget, timing_lock=-1, carrier_lock=-1) -> int\n\nFirst symbol of the measurement "
    "window: budget, or a later positive lock index.";

// Each function takes keywords, so each entry needs cfunc and both flags. The docstrings repeat
// the defaults of the matching _bind_ function and should be kept in step with it.
static PyMethodDef ber_module_methods[] = {
    {"ber_theory_ser", kv::py::cfunc(_bind_ber_theory_ser), METH_VARARGS | METH_KEYWORDS, kModule_ber_theory_ser},
    {"ber_theory_ber", kv::py::cfunc(_bind_ber_theory_ber), METH_VARARGS | METH_KEYWORDS, kModule_ber_theory_ber},
    {"ber_esn0_db_for_ser", kv::py::cfunc(_bind_ber_esn0_db_for_ser), METH_VARARGS | METH_KEYWORDS, kModule_ber_esn0_db_for_ser},
    {"ber_evm_scatter_floor_db", kv::py::cfunc(_bind_ber_evm_scatter_floor_db), METH_VARARGS | METH_KEYWORDS, kModule_ber_evm_scatter_floor_db},
    {"ber_settle_syms", kv::py::cfunc(_bind_ber_settle_syms), METH_VARARGS | METH_KEYWORDS, kModule_ber_settle_syms},
    {"ber_lock_symbol", kv::py::cfunc(_bind_ber_lock_symbol), METH_VARARGS | METH_KEYWORDS, kModule_ber_lock_symbol},
    {"ber_evm_db", kv::py::cfunc(_bind_ber_evm_db), METH_VARARGS | METH_KEYWORDS, kModule_ber_evm_db},
    {"ber_settle_from", kv::py::cfunc(_bind_ber_settle_from), METH_VARARGS | METH_KEYWORDS, kModule_ber_settle_from},
    {nullptr, nullptr, 0, nullptr}};

// The -1 declares that the module keeps its state in globals, as the static types and
// BerIntervalType do, and therefore cannot be set up separately for each sub-interpreter.
static PyModuleDef ber_moduledef = {PyModuleDef_HEAD_INIT, "ber", kModule_doc, -1, ber_module_methods,
                                    nullptr, nullptr, nullptr, nullptr};

// The import system finds this function by its name, so the part after PyInit_ has to equal the
// last component of the module name.
PyMODINIT_FUNC PyInit_ber(void) {
    // The record type is created once and shared by every interval-returning method.
    if (!BerIntervalType) {
        // On failure the pointer stays null, so a later import attempt tries again instead of
        // using a half-made type.
        BerIntervalType = PyStructSequence_NewType(&BerInterval_desc);
        if (!BerIntervalType) return nullptr;
    }
    // The table copies the value of BerIntervalType, so it can only be built after the type
    // exists. The names are those under which the types are listed for the module.
    const kv::py::TypeEntry types[] = {
        {&BerMeterObjType, "BerMeter"},
        {BerIntervalType, "BerInterval"},
        {&FrameMeterObjType, "FrameMeter"},
    };
    return kv::py::init_module(&ber_moduledef, types);
}
