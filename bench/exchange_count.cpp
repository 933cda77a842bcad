// Runs N exchanges of a 64-register read (ComCommunication, DataCom and the
// host's GetRegisterData of the block), for counting instructions under
// callgrind. The setup is the same for every N, so the difference of two
// runs divided by the difference of their N is the cost of one exchange.
//
//   exchange_count N [direct|remote] [image|store] [read|noread]
//
// "store" polls with a per-station store of 10,000 records; "noread" leaves
// out the host's read, counting ComCommunication and DataCom alone.
#include "bench_setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s N [direct|remote] [image|store] [read|noread]\n", argv[0]);
        return 2;
    }
    const long n = std::strtol(argv[1], nullptr, 10);
    const int remote = argc > 2 && std::strcmp(argv[2], "remote") == 0;
    const int perStation = argc > 3 && std::strcmp(argv[3], "store") == 0;
    const bool read = !(argc > 4 && std::strcmp(argv[4], "noread") == 0);

    bench::OneBlockRead x;
    if (!x.Setup(remote, perStation, 10000)) {
        std::fprintf(stderr, "setup failed\n");
        return 1;
    }
    long good = 0;
    for (long i = 0; i < n; ++i) {
        good += x.Exchange() == 1;
        good += !read || x.Read() == 1;
    }
    if (good != 2 * n) {
        std::fprintf(stderr, "%ld of %ld exchanges or reads failed\n", 2 * n - good, 2 * n);
        return 1;
    }
    std::printf("%ld exchanges\n", n);
    return 0;
}
