/* A 2-D complex64 FFT of NY x NX on one thread as a plain C program on FFTW: one FFTW_PATIENT
 * plan over aligned buffers, out of place, executed REPEATS times. bench_fft.py builds and runs
 * it beside kvaro's FFT2D of the same shape.
 *
 * Usage: fft2d_fftw_patient NY NX REPEATS
 * Prints the median seconds of one transform, and the planning seconds. */
#include <fftw3.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static int compare(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s NY NX REPEATS\n", argv[0]);
        return 2;
    }
    const int ny = atoi(argv[1]), nx = atoi(argv[2]), repeats = atoi(argv[3]);
    if (ny < 1 || nx < 1 || repeats < 1) return 2;
    const size_t n = (size_t)ny * (size_t)nx;
    fftwf_complex *in = fftwf_malloc(n * sizeof(fftwf_complex));
    fftwf_complex *out = fftwf_malloc(n * sizeof(fftwf_complex));
    double *times = calloc((size_t)repeats, sizeof(double));
    if (!in || !out || !times) return 1;
    const double p0 = now();
    fftwf_plan plan = fftwf_plan_dft_2d(ny, nx, in, out, FFTW_FORWARD, FFTW_PATIENT);  // overwrites in
    const double planning = now() - p0;
    unsigned state = 1;
    for (size_t i = 0; i < n; ++i) {  // noise, as the Python side transforms
        state = state * 1664525u + 1013904223u;
        in[i][0] = (float)(state >> 8) / 16777216.0f - 0.5f;
        state = state * 1664525u + 1013904223u;
        in[i][1] = (float)(state >> 8) / 16777216.0f - 0.5f;
    }
    for (int r = 0; r < repeats; ++r) {
        const double t0 = now();
        fftwf_execute(plan);
        times[r] = now() - t0;
    }
    qsort(times, (size_t)repeats, sizeof(double), compare);
    printf("%.9g %.3f\n", times[repeats / 2], planning);
    return 0;
}
