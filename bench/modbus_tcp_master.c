/* A small Modbus TCP master on libmodbus: reads the same block of holding
 * registers over and over for a set time and prints how many exchanges per
 * second it completed, for the side-by-side comparison with the reference
 * host's -m tcp.
 *
 *   modbus_tcp_master --port PORT [--host H] [--unit N] [--address A]
 *                     [--count N] [--seconds S] [--timeout-ms T]
 *
 * The address is the protocol address of the first register (0: holding
 * register 1). Prints one line:
 *   exchanges=E errors=F seconds=S rate=R
 */
#include <modbus.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double Now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void Usage(const char* self)
{
    fprintf(stderr,
            "usage: %s --port PORT [--host H] [--unit N] [--address A] [--count N] [--seconds S]\n"
            "          [--timeout-ms T]\n",
            self);
}

int main(int argc, char** argv)
{
    const char* host = "127.0.0.1";
    int port = 0;
    int unit = 1;
    int address = 0;
    int count = 64;
    double seconds = 5.0;
    int timeoutMs = 500;

    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : NULL;
        if (!value) {
            Usage(argv[0]);
            return 2;
        }
        if (strcmp(arg, "--port") == 0) port = atoi(value);
        else if (strcmp(arg, "--host") == 0) host = value;
        else if (strcmp(arg, "--unit") == 0) unit = atoi(value);
        else if (strcmp(arg, "--address") == 0) address = atoi(value);
        else if (strcmp(arg, "--count") == 0) count = atoi(value);
        else if (strcmp(arg, "--seconds") == 0) seconds = atof(value);
        else if (strcmp(arg, "--timeout-ms") == 0) timeoutMs = atoi(value);
        else {
            Usage(argv[0]);
            return 2;
        }
        ++i;
    }
    if (port < 1 || port > 65535 || count < 1 || count > MODBUS_MAX_READ_REGISTERS || seconds <= 0) {
        Usage(argv[0]);
        return 2;
    }

    modbus_t* ctx = modbus_new_tcp(host, port);
    if (!ctx) {
        fprintf(stderr, "modbus_new_tcp: %s\n", modbus_strerror(errno));
        return 1;
    }
    modbus_set_slave(ctx, unit);
    modbus_set_response_timeout(ctx, (uint32_t)(timeoutMs / 1000), (uint32_t)(timeoutMs % 1000) * 1000u);
    if (modbus_connect(ctx) != 0) {
        fprintf(stderr, "modbus_connect %s:%d: %s\n", host, port, modbus_strerror(errno));
        modbus_free(ctx);
        return 1;
    }

    uint16_t registers[MODBUS_MAX_READ_REGISTERS];
    long exchanges = 0;
    long errors = 0;
    const double start = Now();
    double elapsed = 0;
    while ((elapsed = Now() - start) < seconds) {
        if (modbus_read_registers(ctx, address, count, registers) == count) {
            ++exchanges;
        } else {
            ++errors;
            modbus_flush(ctx);
        }
    }
    printf("exchanges=%ld errors=%ld seconds=%.3f rate=%.1f\n", exchanges, errors, elapsed,
           (double)exchanges / elapsed);

    modbus_close(ctx);
    modbus_free(ctx);
    return exchanges > 0 ? 0 : 1;
}
