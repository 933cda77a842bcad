/* A small Modbus RTU master on libmodbus: reads the same block of holding
 * registers over and over for a set time and prints how many exchanges per
 * second it completed. It is what a user would write instead of the driver,
 * and the run script polls the simulator with it beside the reference host.
 *
 *   modbus_master --port PATH [--station N] [--address A] [--count N]
 *                 [--seconds S] [--baud B] [--parity N|E|O] [--timeout-ms T]
 *                 [--gap-us G]
 *
 * The address is the raw register address of the frame: 40001 is the one the
 * driver sends for word 0 of its holding-register area. --gap-us keeps that
 * much silence between the end of a reply and the next request, as a master
 * that honours the Modbus inter-frame gap must (libmodbus itself keeps none;
 * default 0). Prints one line:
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

static void SleepUntil(double t)
{
    struct timespec ts;
    ts.tv_sec = (time_t)t;
    ts.tv_nsec = (long)((t - (double)ts.tv_sec) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
    }
}

static void Usage(const char* self)
{
    fprintf(stderr,
            "usage: %s --port PATH [--station N] [--address A] [--count N] [--seconds S]\n"
            "          [--baud B] [--parity N|E|O] [--timeout-ms T] [--gap-us G]\n",
            self);
}

int main(int argc, char** argv)
{
    const char* port = NULL;
    int station = 1;
    int address = 40001;
    int count = 64;
    double seconds = 5.0;
    int baud = 115200;
    int timeoutMs = 500;
    char parity = 'E';
    long gapUs = 0;

    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : NULL;
        if (!value) {
            Usage(argv[0]);
            return 2;
        }
        if (strcmp(arg, "--port") == 0) port = value;
        else if (strcmp(arg, "--station") == 0) station = atoi(value);
        else if (strcmp(arg, "--address") == 0) address = atoi(value);
        else if (strcmp(arg, "--count") == 0) count = atoi(value);
        else if (strcmp(arg, "--seconds") == 0) seconds = atof(value);
        else if (strcmp(arg, "--baud") == 0) baud = atoi(value);
        else if (strcmp(arg, "--timeout-ms") == 0) timeoutMs = atoi(value);
        else if (strcmp(arg, "--parity") == 0) parity = value[0];
        else if (strcmp(arg, "--gap-us") == 0) gapUs = atol(value);
        else {
            Usage(argv[0]);
            return 2;
        }
        ++i;
    }
    if (!port || count < 1 || count > MODBUS_MAX_READ_REGISTERS || seconds <= 0 || gapUs < 0 ||
        (parity != 'N' && parity != 'E' && parity != 'O')) {
        Usage(argv[0]);
        return 2;
    }

    modbus_t* ctx = modbus_new_rtu(port, baud, parity, 8, 1);
    if (!ctx) {
        fprintf(stderr, "modbus_new_rtu: %s\n", modbus_strerror(errno));
        return 1;
    }
    modbus_set_slave(ctx, station);
    modbus_set_response_timeout(ctx, (uint32_t)(timeoutMs / 1000), (uint32_t)(timeoutMs % 1000) * 1000u);
    if (modbus_connect(ctx) != 0) {
        fprintf(stderr, "modbus_connect %s: %s\n", port, modbus_strerror(errno));
        modbus_free(ctx);
        return 1;
    }

    uint16_t registers[MODBUS_MAX_READ_REGISTERS];
    long exchanges = 0;
    long errors = 0;
    const double start = Now();
    double elapsed = 0;
    double lastEnd = start;
    while ((elapsed = Now() - start) < seconds) {
        if (gapUs > 0 && exchanges + errors > 0) SleepUntil(lastEnd + (double)gapUs * 1e-6);
        const int n = modbus_read_registers(ctx, address, count, registers);
        lastEnd = Now();
        if (n == count) {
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
