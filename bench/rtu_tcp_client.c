/* A raw RTU-over-TCP master for the benchmarks: reads N holding registers
 * from a station through a serial device server (ser2net in raw mode) in a
 * loop for a set time, each request after the last reply is whole by its
 * length and its CRC checks, and prints the exchanges per second. No frame
 * gap is kept or awaited: this is as fast as a client can poll through the
 * server.
 *
 *   rtu_tcp_client --port P [--host 127.0.0.1] [--station 1] [--address 0]
 *                  [--count 64] [--seconds 5] [--timeout-ms 1000]
 *                  [--nodelay] [--quickack]
 *
 * --nodelay sets TCP_NODELAY; --quickack sets TCP_QUICKACK after every read
 * (the kernel leaves that mode by itself). Prints
 * "exchanges=N seconds=S rate=R failures=F". */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static uint16_t crc16(const uint8_t* p, int n)
{
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

struct options {
    const char* host;
    int port, station, address, count, seconds, timeout_ms, nodelay, quickack;
};

static int parse(int argc, char** argv, struct options* o)
{
    *o = (struct options){"127.0.0.1", 0, 1, 0, 64, 5, 1000, 0, 0};
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        if (!strcmp(a, "--nodelay")) o->nodelay = 1;
        else if (!strcmp(a, "--quickack")) o->quickack = 1;
        else if (v && !strcmp(a, "--host")) o->host = argv[++i];
        else if (v && !strcmp(a, "--port")) o->port = atoi(argv[++i]);
        else if (v && !strcmp(a, "--station")) o->station = atoi(argv[++i]);
        else if (v && !strcmp(a, "--address")) o->address = atoi(argv[++i]);
        else if (v && !strcmp(a, "--count")) o->count = atoi(argv[++i]);
        else if (v && !strcmp(a, "--seconds")) o->seconds = atoi(argv[++i]);
        else if (v && !strcmp(a, "--timeout-ms")) o->timeout_ms = atoi(argv[++i]);
        else return 0;
    }
    return o->port > 0 && o->count >= 1 && o->count <= 125 && o->seconds > 0;
}

static int connect_to(const struct options* o)
{
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)o->port);
    if (inet_pton(AF_INET, o->host, &a.sin_addr) != 1) return -1;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) return -1;
    const int on = 1;
    if (o->nodelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

/* Reads until `want` bytes came or the timeout passed; the bytes read. */
static int read_reply(int fd, uint8_t* buf, int want, int timeout_ms, int quickack)
{
    int got = 0;
    const double end = now_s() + timeout_ms / 1000.0;
    while (got < want) {
        const int left = (int)((end - now_s()) * 1000);
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        const ssize_t n = read(fd, buf + got, (size_t)(want - got));
        if (n <= 0) return n < 0 && errno == EINTR ? got : -1;
        got += (int)n;
        if (quickack) {
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        }
    }
    return got;
}

int main(int argc, char** argv)
{
    struct options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: rtu_tcp_client --port P [--host H] [--station N] [--address A] [--count N] "
                        "[--seconds S] [--timeout-ms MS] [--nodelay] [--quickack]\n");
        return 2;
    }
    const int fd = connect_to(&o);
    if (fd < 0) {
        perror("connect");
        return 1;
    }
    uint8_t request[8] = {(uint8_t)o.station, 3, (uint8_t)(o.address >> 8), (uint8_t)o.address, 0,
                          (uint8_t)o.count};
    const uint16_t crc = crc16(request, 6);
    request[6] = (uint8_t)(crc & 0xFF);
    request[7] = (uint8_t)(crc >> 8);
    const int want = 5 + 2 * o.count;
    uint8_t reply[300];
    long exchanges = 0, failures = 0;
    const double start = now_s();
    while (now_s() - start < o.seconds) {
        if (write(fd, request, sizeof request) != (ssize_t)sizeof request) {
            perror("write");
            return 1;
        }
        const int got = read_reply(fd, reply, want, o.timeout_ms, o.quickack);
        if (got < 0) {
            fprintf(stderr, "connection closed\n");
            return 1;
        }
        const int good = got == want && reply[0] == o.station && reply[1] == 3 &&
                         crc16(reply, want - 2) == (uint16_t)(reply[want - 2] | reply[want - 1] << 8);
        if (good) {
            ++exchanges;
        } else {
            /* What is left of a failed reply would spoil the next one. */
            ++failures;
            while (read_reply(fd, reply, sizeof reply, 100, o.quickack) > 0) {
            }
        }
    }
    const double seconds = now_s() - start;
    printf("exchanges=%ld seconds=%.3f rate=%.1f failures=%ld\n", exchanges, seconds, exchanges / seconds, failures);
    close(fd);
    return 0;
}
