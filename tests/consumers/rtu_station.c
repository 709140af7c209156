// SPDX-License-Identifier: MIT
// A Modbus RTU station (libmodbus) on a serial device, for running the
// example host against: station 1, holding registers 1 to 10 hold 101 to
// 110, coils 1 to 16 alternate on and off. Runs until it is stopped.
//   rtu_station DEVICE
#include <modbus.h>

#include <errno.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DEVICE\n", argv[0]);
        return 2;
    }
    modbus_t *ctx = modbus_new_rtu(argv[1], 19200, 'E', 8, 1);
    modbus_mapping_t *map = modbus_mapping_new(100, 100, 100, 100);
    if (!ctx || !map || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
        fprintf(stderr, "%s: %s\n", argv[1], modbus_strerror(errno));
        return 1;
    }
    for (int i = 0; i < 100; ++i) {
        map->tab_registers[i] = (uint16_t)(101 + i);
        map->tab_bits[i] = (uint8_t)(i % 2 == 0);
    }
    for (;;) {
        uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        const int n = modbus_receive(ctx, query);
        if (n > 0)
            modbus_reply(ctx, query, n, map);
        else if (n < 0 && errno != ETIMEDOUT && errno != EMBBADCRC && errno != EMBBADDATA)
            fprintf(stderr, "receive: %s\n", modbus_strerror(errno));
    }
}
