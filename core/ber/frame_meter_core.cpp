// Frame meter: per-frame sync and CRC outcomes, the frame error and sync miss rates with the
// exact interval, and the "FRMM" snapshot.
#include "ber_internal.hpp"
#include "common/snapshot.hpp"
#include "kvaro/frame_meter.h"

#include <cmath>
#include <new>

// Sorts each received frame into running counters and derives error rates from them.
// frame_meter_add is where frames are classed; the rates, the stop test, merging and the snapshot
// work from the resulting totals. The target and confidence are set at creation, and reset, merge
// and restore change only the counters.
struct frame_meter_t {
    uint64_t target_errors = 0;
    double conf = 0.0;
    uint64_t frames = 0;
    uint64_t sync_detected = 0;
    uint64_t crc_passed = 0;
    uint64_t errors = 0;
};

namespace {
constexpr uint32_t kMagic = kv::snapshot::magic("FRMM");
constexpr uint16_t kVersion = 1;
// Four 8-byte counters take 32 bytes, leaving 16 for the header; another saved counter needs a
// larger size.
constexpr size_t kStateBytes = 48;
}  // namespace

extern "C" frame_meter_t* frame_meter_create(uint64_t target_errors, double conf) {
    // NaN fails both comparisons, so it gets through here and takes the default confidence below,
    // as 0 does.
    if (conf < 0.0 || conf >= 1.0) return nullptr;
    auto* fm = new (std::nothrow) frame_meter_t();
    if (!fm) return nullptr;
    fm->target_errors = target_errors == 0 ? kv::ber::kDefaultTargetErrors : target_errors;
    fm->conf = (conf == 0.0 || std::isnan(conf)) ? kv::ber::kDefaultConf : conf;
    return fm;
}

extern "C" void frame_meter_destroy(frame_meter_t* fm) { delete fm; }

extern "C" void frame_meter_reset(frame_meter_t* fm) {
    if (!fm) return;
    fm->frames = fm->sync_detected = fm->crc_passed = fm->errors = 0;
}

extern "C" void frame_meter_add(frame_meter_t* fm, int32_t sync_ok, int32_t crc) {
    if (!fm) return;
    fm->frames += 1;
    // A missed frame returns before crc is read, so whatever crc holds cannot count it twice.
    if (sync_ok == 0) {
        fm->errors += 1;  // never found: not delivered
        return;
    }
    fm->sync_detected += 1;
    // Frames without a CRC still count as detected, so passes plus errors may fall short of
    // frames: 10 frames with 2 missed, 1 failed and 3 lacking a CRC give 4 passes and 3 errors.
    if (crc > 0)
        fm->crc_passed += 1;
    else if (crc == 0)
        fm->errors += 1;
    // crc < 0: the frame has no CRC; counting it would measure the frame format.
}

// The meter must not be null here or in the getters, which read it directly.
extern "C" ber_interval_t frame_meter_fer(const frame_meter_t* fm) {
    return ber_confidence(fm->errors, fm->frames, fm->conf);
}
extern "C" ber_interval_t frame_meter_sync_miss(const frame_meter_t* fm) {
    // The unsigned difference cannot wrap after frame_meter_add, which raises frames before
    // sync_detected.
    return ber_confidence(fm->frames - fm->sync_detected, fm->frames, fm->conf);
}
extern "C" int32_t frame_meter_get_enough(const frame_meter_t* fm) {
    return fm->errors >= fm->target_errors ? 1 : 0;
}
extern "C" uint64_t frame_meter_get_frames(const frame_meter_t* fm) { return fm->frames; }
extern "C" uint64_t frame_meter_get_sync_detected(const frame_meter_t* fm) { return fm->sync_detected; }
extern "C" uint64_t frame_meter_get_crc_passed(const frame_meter_t* fm) { return fm->crc_passed; }
extern "C" uint64_t frame_meter_get_errors(const frame_meter_t* fm) { return fm->errors; }
extern "C" uint64_t frame_meter_get_target_errors(const frame_meter_t* fm) { return fm->target_errors; }
extern "C" double frame_meter_get_conf(const frame_meter_t* fm) { return fm->conf; }

// As for the BER meter: only meters with the same stop condition and confidence level, never
// a meter with itself.
extern "C" int32_t frame_meter_merge(frame_meter_t* dst, const frame_meter_t* src) {
    if (!dst || !src || dst == src || dst->target_errors != src->target_errors || !(dst->conf == src->conf))
        return KV_EREFUSED;
    // Both arrays list the counters in the same order, so each total meets its own counterpart.
    uint64_t* const to[] = {&dst->frames, &dst->sync_detected, &dst->crc_passed, &dst->errors};
    const uint64_t from[] = {src->frames, src->sync_detected, src->crc_passed, src->errors};
    return kv::ber::add_counters(to, from) ? KV_OK : KV_EREFUSED;
}

extern "C" size_t frame_meter_state_bytes(const frame_meter_t*) { return kStateBytes; }

extern "C" void frame_meter_get_state(const frame_meter_t* fm, void* buf) {
    kv::snapshot::Writer w(buf, kStateBytes);
    w.header(kMagic, kVersion);
    // The restore below reads the counters in this same order.
    w.put<uint64_t>(fm->frames);
    w.put<uint64_t>(fm->sync_detected);
    w.put<uint64_t>(fm->crc_passed);
    w.put<uint64_t>(fm->errors);
}

namespace {

// The counters as frame_meter_add keeps them: frames >= sync_detected >= crc_passed, and the
// errors are the frames never found plus the found ones whose CRC failed (a frame without a
// CRC is neither), so frames - sync_detected <= errors <= frames - crc_passed. Sums keep it.
auto counters_payload(frame_meter_t* fm) noexcept {
    return [fm](kv::snapshot::Restorer& r) {
        const uint64_t frames = r.value<uint64_t>(), sync_detected = r.value<uint64_t>();
        const uint64_t crc_passed = r.value<uint64_t>(), errors = r.value<uint64_t>();
        r.require(sync_detected <= frames, "sync_detected exceed frames");
        r.require(crc_passed <= sync_detected, "crc_passed exceed sync_detected");
        r.require(sync_detected > frames || errors >= frames - sync_detected,
                  "errors are fewer than the frames whose sync was missed");
        r.require(crc_passed > frames || errors <= frames - crc_passed,
                  "errors exceed the frames whose CRC did not pass");
        if (!r.storing()) return;
        fm->frames = frames;
        fm->sync_detected = sync_detected;
        fm->crc_passed = crc_passed;
        fm->errors = errors;
    };
}

}  // namespace

extern "C" int32_t frame_meter_set_state(frame_meter_t* fm, const void* buf) {
    return kv::snapshot::restore(buf, kStateBytes, kMagic, kVersion, counters_payload(fm));
}

const char* state_refusal(frame_meter_t* fm, const void* buf) noexcept {
    return kv::snapshot::restore_refusal(buf, kStateBytes, kMagic, kVersion, counters_payload(fm));
}
