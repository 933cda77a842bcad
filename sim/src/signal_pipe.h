// The self-pipe of the simulator's programs: a signal handler may only write
// a byte, so SIGTERM and SIGINT go into a pipe that the poll loop watches.
#pragma once

#include <cerrno>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

// Writes the signal's number into the pipe, leaving errno as it was.
void onSignal(int sig)
{
    const int saved = errno;
    const char c = static_cast<char>(sig);
    (void)!write(signalPipe[1], &c, 1);
    errno = saved;
}

}  // namespace
