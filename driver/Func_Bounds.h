// Bounds of the image areas, shared by the packing, storing and per-station
// code. Positions are computed in 64 bits so that an address plus an offset
// never wraps, whatever the address and count a request or reply carries.
#ifndef FUNC_BOUNDS_H
#define FUNC_BOUNDS_H

#include "Func_Areas.h"
#include "morvatic.h"

#include <QtGlobal>

#include <algorithm>

constexpr qint64 kBitAreaBits = qint64(kBitAreaBytes) * 8;  // bit numbers 0..65543

// Whether position n lies in [0, size).
inline bool InArea(qint64 n, qint64 size) { return n >= 0 && n < size; }

// The k of [lo, hi) are those of [0, n) for which first + step * k lies in
// [0, size); step is at least 1. Empty when lo >= hi.
struct Span {
    qint64 lo;
    qint64 hi;
};
inline Span StepsInside(qint64 first, qint64 step, qint64 n, qint64 size)
{
    const qint64 lo = first >= 0 ? 0 : (step - 1 - first) / step;
    const qint64 hi = first >= size ? 0 : std::min(n, (size - first + step - 1) / step);
    return {lo, hi};
}

#endif  // FUNC_BOUNDS_H
