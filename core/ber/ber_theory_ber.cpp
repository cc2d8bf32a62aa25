// Gray-coded coherent M-PSK bit error rate: exact for BPSK and QPSK, SER/k above.
#include "ber_internal.hpp"
#include "kvaro/ber.h"

#include <cmath>

extern "C" double ber_theory_ber(int m, double esn0) {
    int k = kv::ber::bits_per_symbol(m);
    if (k == 0) k = 1;
    if (m <= 4) return ber_qfunc(std::sqrt(2.0 * esn0 / k));
    return ber_theory_ser(m, esn0) / k;
}
