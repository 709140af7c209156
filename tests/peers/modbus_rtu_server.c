// SPDX-License-Identifier: MIT
// A plain libmodbus RTU server for tests and benchmarks: one station on a
// serial device (a socat pseudo-terminal in the tests), answering functions
// 1, 2, 3, 4, 5, 6, 15 and 16 from 65,536 coils, discrete inputs, holding and
// input registers. Initial pattern of station s at address a: coil on when
// a + s is a multiple of 3, discrete input on when (a + s) mod 4 is 1,
// holding and input register (s * 4096 + a) mod 65536.
//
//   os350_peer_modbus_rtu_server DEVICE [--station N] [--baud N]
//                                [--parity N|E|O] [--log FILE]
//
// Prints "ready" on standard output once the device is open. With --log,
// every write request carried out is appended to FILE as one JSON object per
// line: {"station":S,"function":F,"address":A,"values":[...]}.
#include <modbus.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static volatile sig_atomic_t stopping = 0;

static void on_signal(int sig) {
    (void)sig;
    stopping = 1;
}

static void log_write(FILE *log, const uint8_t *req, int length) {
    if (!log || length < 8)
        return;
    const int station = req[0];
    const int function = req[1];
    const int address = req[2] << 8 | req[3];
    fprintf(log, "{\"station\":%d,\"function\":%d,\"address\":%d,\"values\":[", station, function,
            address);
    if (function == 5) {
        fprintf(log, "%d", req[4] == 0xFF ? 1 : 0);
    } else if (function == 6) {
        fprintf(log, "%d", req[4] << 8 | req[5]);
    } else if (function == 15 && length >= 9) {
        const int quantity = req[4] << 8 | req[5];
        for (int i = 0; i < quantity && 7 + i / 8 < length - 2; ++i)
            fprintf(log, "%s%d", i ? "," : "", (req[7 + i / 8] >> (i % 8)) & 1);
    } else if (function == 16 && length >= 9) {
        const int quantity = req[4] << 8 | req[5];
        for (int i = 0; i < quantity && 8 + 2 * i < length - 2; ++i)
            fprintf(log, "%s%d", i ? "," : "", req[7 + 2 * i] << 8 | req[8 + 2 * i]);
    }
    fprintf(log, "]}\n");
    fflush(log);
}

int main(int argc, char **argv) {
    const char *device = NULL;
    const char *log_path = NULL;
    int station = 1;
    int baud = 19200;
    char parity = 'E';
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--station") && i + 1 < argc)
            station = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--baud") && i + 1 < argc)
            baud = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--parity") && i + 1 < argc)
            parity = argv[++i][0];
        else if (!strcmp(argv[i], "--log") && i + 1 < argc)
            log_path = argv[++i];
        else if (argv[i][0] != '-' && !device)
            device = argv[i];
        else {
            fprintf(stderr,
                    "usage: %s DEVICE [--station N] [--baud N] [--parity N|E|O] "
                    "[--log FILE]\n",
                    argv[0]);
            return 2;
        }
    }
    if (!device || station < 1 || station > 247) {
        fprintf(stderr, "%s: a device and a station from 1 to 247 are needed\n", argv[0]);
        return 2;
    }

    modbus_t *ctx = modbus_new_rtu(device, baud, parity, 8, 1);
    if (!ctx || modbus_set_slave(ctx, station) != 0 || modbus_connect(ctx) != 0) {
        fprintf(stderr, "%s: %s: %s\n", argv[0], device, modbus_strerror(errno));
        return 1;
    }
    modbus_mapping_t *map = modbus_mapping_new(65536, 65536, 65536, 65536);
    if (!map) {
        fprintf(stderr, "%s: out of memory\n", argv[0]);
        return 1;
    }
    for (int a = 0; a < 65536; ++a) {
        map->tab_bits[a] = (a + station) % 3 == 0;
        map->tab_input_bits[a] = (a + station) % 4 == 1;
        map->tab_registers[a] = (uint16_t)(station * 4096 + a);
        map->tab_input_registers[a] = (uint16_t)(station * 4096 + a);
    }
    FILE *log = log_path ? fopen(log_path, "a") : NULL;
    if (log_path && !log) {
        fprintf(stderr, "%s: %s: %s\n", argv[0], log_path, strerror(errno));
        return 1;
    }

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);

    printf("ready\n");
    fflush(stdout);
    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stopping) {
        const int length = modbus_receive(ctx, request);
        if (length > 0) {
            const int function = request[1];
            if (function == 5 || function == 6 || function == 15 || function == 16)
                log_write(log, request, length);
            modbus_reply(ctx, request, length, map);
        } else if (length < 0 && errno != EMBBADCRC && errno != EMBBADDATA && errno != EMBXILFUN &&
                   errno != ETIMEDOUT && errno != EINTR) {
            // The device went away (the pseudo-terminal's other side closed).
            break;
        }
    }
    if (log)
        fclose(log);
    modbus_mapping_free(map);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
