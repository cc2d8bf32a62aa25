// E|e|^2 of a unit point at a uniformly random phase sliced to the nearest of M points:
// the EVM an unlocked receiver reads, against which ber_evm_db is to be judged.
#include "ber_internal.hpp"
#include "kvaro/ber.h"

#include <cmath>

extern "C" double ber_evm_scatter_floor_db(int m) {
    const int order = m < 2 ? 2 : m;
    const double a = kv::ber::kPi / order;
    return 10.0 * std::log10(2.0 - 2.0 * std::sin(a) / a);
}
