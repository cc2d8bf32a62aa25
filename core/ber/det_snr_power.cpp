// Power SNR reaching pd after n samples: the amplitude answer squared.
#include "kvaro/detection.h"

extern "C" double det_snr_power(int n, double pd, double pfa) {
    const double s = det_snr(n, pd, pfa);
    return s * s;
}
