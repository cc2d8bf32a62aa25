/* The PSD fold as a plain C loop on FFTW: for every frame of n = nfft complex64 samples, window,
 * transform (one FFTW_PATIENT plan, aligned buffers) and add the power to a double trace.
 * bench_psd.py builds and runs it on the capture it times kvaro with.
 *
 * Usage: psd_fftw_loop NFFT SAMPLES_FILE WINDOW_FILE REPEATS
 * The files hold raw complex64 samples and NFFT float32 window values. Prints the median
 * seconds of one pass over all samples and the sum of the trace (a check that the work ran). */
#include <fftw3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static void *read_file(const char *path, size_t *bytes) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    void *buf = fftwf_malloc((size_t)size);
    if (buf && fread(buf, 1, (size_t)size, f) != (size_t)size) {
        fftwf_free(buf);
        buf = NULL;
    }
    fclose(f);
    *bytes = (size_t)size;
    return buf;
}

static int compare(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s NFFT SAMPLES_FILE WINDOW_FILE REPEATS\n", argv[0]);
        return 2;
    }
    const size_t n = (size_t)atol(argv[1]);
    const int repeats = atoi(argv[4]);
    size_t sample_bytes = 0, window_bytes = 0;
    const fftwf_complex *x = read_file(argv[2], &sample_bytes);
    const float *w = read_file(argv[3], &window_bytes);
    if (!x || !w || window_bytes != n * sizeof(float) || repeats < 1) {
        fprintf(stderr, "cannot read the inputs\n");
        return 1;
    }
    const size_t frames = sample_bytes / sizeof(fftwf_complex) / n;
    fftwf_complex *frame = fftwf_malloc(n * sizeof(fftwf_complex));
    fftwf_complex *spectrum = fftwf_malloc(n * sizeof(fftwf_complex));
    double *trace = calloc(n, sizeof(double));
    double *times = calloc((size_t)repeats, sizeof(double));
    fftwf_plan plan = fftwf_plan_dft_1d((int)n, frame, spectrum, FFTW_FORWARD, FFTW_PATIENT);
    double check = 0.0;
    for (int r = 0; r < repeats; ++r) {
        memset(trace, 0, n * sizeof(double));
        const double t0 = now();
        for (size_t f = 0; f < frames; ++f) {
            const fftwf_complex *s = x + f * n;
            for (size_t i = 0; i < n; ++i) {
                frame[i][0] = s[i][0] * w[i];
                frame[i][1] = s[i][1] * w[i];
            }
            fftwf_execute(plan);
            for (size_t k = 0; k < n; ++k)
                trace[k] += (double)(spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1]);
        }
        times[r] = now() - t0;
    }
    for (size_t k = 0; k < n; ++k) check += trace[k];
    qsort(times, (size_t)repeats, sizeof(double), compare);
    printf("%.9g %.9g\n", times[repeats / 2], check);
    return 0;
}
