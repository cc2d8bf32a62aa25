// The trace accumulator record, shared with the PSD estimator and its binding, which read the
// frame count from it.
#pragma once

#include "kvaro/acc_trace.h"

#include <cstddef>
#include <cstdint>

#include "common/buffer.hpp"
#include "common/snapshot.hpp"

struct acc_trace_t {
    kv::Buffer<double> acc;  // len values; meaningless while count == 0
    std::size_t len = 0;
    std::uint32_t mode = 0;
    double alpha = 0.0;
    std::uint64_t count = 0;
};

// One pass of acc_trace_set_state (checking, or storing): an owner nests it in its own.
kv::snapshot::Verdict acc_trace_restore_pass(acc_trace_t* t, const void* buf, bool storing) noexcept;
// Why acc_trace_set_state refuses the snapshot (the rule and its field), or null.
const char* state_refusal(acc_trace_t* t, const void* buf) noexcept;
