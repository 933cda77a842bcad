#include "console.h"

#include <sys/time.h>

#include <chrono>
#include <ctime>

namespace {
const auto kStart = std::chrono::steady_clock::now();
}

QString Console::timestamp()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    return QString::asprintf("%02d:%02d:%02d.%06ld", local.tm_hour, local.tm_min, local.tm_sec, long(tv.tv_usec));
}

int64_t Console::uptimeMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStart).count();
}
