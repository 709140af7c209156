// SPDX-License-Identifier: MIT
// The reference the host's latency is measured against: a plain libmodbus
// RTU client that reads 10 holding registers from address 0 in a tight loop
// and prints the time per poll.
//
//   os350_modbus_poll_loop DEVICE POLLS [--station N] [--baud N] [--parity N|E|O]
//                          [--pause-us N]
//
// --pause-us sleeps N microseconds before each poll, as a master keeping the
// inter-frame silence does; the time per poll then leaves the pauses out,
// the cycle (pause and poll) takes them in.
// Output, one JSON object: {"polls":N,"errors":E,"usPerPoll":T,"medianUs":M,
// "cycleUs":C,"cycleMedianUs":D,"cpuUsPerPoll":U,"pauseUs":P}, T the mean
// time per poll and M the median, C and D those of the cycle, U the
// process's processor time (user and system) per poll over the loop.
#include <modbus.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static int compare(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static double cpu_us(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr,
                "usage: %s DEVICE POLLS [--station N] [--baud N] [--parity N|E|O] "
                "[--pause-us N]\n",
                argv[0]);
        return 2;
    }
    const char *device = argv[1];
    const int polls = atoi(argv[2]);
    int station = 1, baud = 19200, pause_us = 0;
    char parity = 'E';
    for (int i = 3; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--station"))
            station = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--baud"))
            baud = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--parity"))
            parity = argv[i + 1][0];
        else if (!strcmp(argv[i], "--pause-us"))
            pause_us = atoi(argv[i + 1]);
    }
    modbus_t *ctx = modbus_new_rtu(device, baud, parity, 8, 1);
    if (!ctx || modbus_set_slave(ctx, station) != 0 || modbus_connect(ctx) != 0) {
        fprintf(stderr, "%s: %s: %s\n", argv[0], device, modbus_strerror(errno));
        return 1;
    }
    modbus_set_response_timeout(ctx, 1, 0);
    uint16_t registers[10];
    int errors = 0;
    double elapsed = 0, cycling = 0;
    double *times = calloc(polls > 0 ? (size_t)polls : 1, sizeof *times);
    double *cycles = calloc(polls > 0 ? (size_t)polls : 1, sizeof *cycles);
    if (!times || !cycles)
        return 1;
    const double cpu_start = cpu_us();
    for (int i = 0; i < polls; ++i) {
        const double cycle_start = now_us();
        if (pause_us > 0) {
            const struct timespec pause = {pause_us / 1000000, (long)(pause_us % 1000000) * 1000};
            nanosleep(&pause, NULL);
        }
        const double start = now_us();
        if (modbus_read_registers(ctx, 0, 10, registers) != 10)
            ++errors;
        const double end = now_us();
        times[i] = end - start;
        cycles[i] = end - cycle_start;
        elapsed += times[i];
        cycling += cycles[i];
    }
    const double cpu = cpu_us() - cpu_start;
    qsort(times, (size_t)(polls > 0 ? polls : 0), sizeof *times, compare);
    qsort(cycles, (size_t)(polls > 0 ? polls : 0), sizeof *cycles, compare);
    printf("{\"polls\":%d,\"errors\":%d,\"usPerPoll\":%.2f,\"medianUs\":%.2f,"
           "\"cycleUs\":%.2f,\"cycleMedianUs\":%.2f,\"cpuUsPerPoll\":%.2f,\"pauseUs\":%d}\n",
           polls, errors, polls > 0 ? elapsed / polls : 0.0, polls > 0 ? times[polls / 2] : 0.0,
           polls > 0 ? cycling / polls : 0.0, polls > 0 ? cycles[polls / 2] : 0.0,
           polls > 0 ? cpu / polls : 0.0, pause_us);
    free(times);
    free(cycles);
    modbus_close(ctx);
    modbus_free(ctx);
    return errors == polls ? 1 : 0;
}
