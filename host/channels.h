// The channels the host gives its requests and its completion callback.
#ifndef MORVATIC_HOST_CHANNELS_H
#define MORVATIC_HOST_CHANNELS_H

// Channels of the host's requests: cyclic reads carry 0 (the rebuilding sets
// it), one-shot reads 1, writes 2. The channel also shifts error codes, so a
// failed write reports 13, 43 or 73.
constexpr int kOnceChannel = 1;
constexpr int kWriteChannel = 2;
// The first argument of every completion callback, as the settings give it.
constexpr int kCallbackChannel = 7;

#endif
