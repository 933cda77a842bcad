// What a wait for bytes with a deadline came to, for every byte source: a
// descriptor, the link and the lines of the tests.
#ifndef MORVATIC_HOST_WAIT_H
#define MORVATIC_HOST_WAIT_H

enum class Wait { Data, Timeout, Failed };

#endif
