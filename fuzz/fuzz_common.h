// Shared pieces of the fuzz targets: drawing field values with a bias towards
// edges, the reference address conversion and CRC, and the checks that abort
// on a wrong result. ResetDriver comes from tests/driver_reset.h.
#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include "driver_reset.h"  // tests/: ResetDriver
#include "morvatic.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A wrong result is a finding like a sanitizer report: say what and abort.
#define FUZZ_CHECK(cond, ...)                                                  \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                 \
            std::fprintf(stderr, "\n");                                        \
            std::abort();                                                      \
        }                                                                      \
    } while (0)

// MORVATIC_FUZZ_TRACE=1 in the environment: say what each step did, to see
// what an input (a seed, a finding) drives the driver through.
inline bool Tracing()
{
    static const bool on = std::getenv("MORVATIC_FUZZ_TRACE") != nullptr;
    return on;
}
#define FUZZ_TRACE(...)                                     \
    do {                                                    \
        if (Tracing()) std::fprintf(stderr, __VA_ARGS__);   \
    } while (0)

constexpr int64_t kAreaBits = int64_t{kBitAreaBytes} * 8;  // bit numbers 0..65543

inline bool BitArea(int area) { return area >= 0 && area <= 2; }
inline bool WordArea(int area) { return area >= 3 && area <= 5; }
inline int64_t AreaElements(int area) { return BitArea(area) ? kAreaBits : kWordAreaWords; }

// An int that is most often small, often an edge, and sometimes anything.
inline int AnyInt(FuzzedDataProvider& in, int smallMax = 300)
{
    static const int kEdges[] = {0, 1, -1, 2, 7, 8, 9, 15, 16, 63, 64, 65, 123, 125, 127, 128, 255,
                                 256, 2000, 8191, 8192, 8193, 32767, 32768, 65534, 65535, 65536,
                                 65543, 65544, 100000, 16777216, INT_MAX - 1, INT_MAX, INT_MIN,
                                 INT_MIN + 1, -65536, -8};
    const int kind = in.ConsumeIntegralInRange<int>(0, 15);
    if (kind <= 9) return in.ConsumeIntegralInRange<int>(0, smallMax);
    if (kind <= 11) return in.ConsumeIntegralInRange<int>(-smallMax, smallMax);
    if (kind <= 14) return in.PickValueInArray(kEdges);
    return in.ConsumeIntegral<int>();
}

// Elements of [address, address + count) that lie inside the area. The work
// of a host call grows with these, not with the count: elements past the
// end of an area cost nothing, so the targets bound the work of a call by
// shortening a count only while it reaches far into its area.
inline int64_t InsideArea(int area, int64_t address, int64_t count)
{
    if (address < 0) return 0;
    return std::max<int64_t>(0, std::min<int64_t>(count, AreaElements(area) - address));
}

// count, shortened (to a value that varies with it) when more than `limit`
// of its elements would lie inside the area.
inline int WithinBudget(int area, int address, int count, int64_t limit)
{
    if (InsideArea(area, address, count) <= limit) return count;
    return int(count % (limit + 1));
}

// An area: 0..5 most of the time, otherwise a value that names no area.
inline int AnyArea(FuzzedDataProvider& in)
{
    static const int kOther[] = {-1, 6, 7, 255, 256, 65535, INT_MAX, INT_MIN};
    if (in.ConsumeIntegralInRange<int>(0, 7) != 0) return in.ConsumeIntegralInRange<int>(0, 5);
    return in.ConsumeBool() ? in.PickValueInArray(kOther) : in.ConsumeIntegral<int>();
}

inline int AnyStation(FuzzedDataProvider& in)
{
    static const int kStations[] = {1, 1, 2, 3, 0, 255, 256, 257, -1, INT_MAX};
    return in.ConsumeBool() ? in.PickValueInArray(kStations) : in.ConsumeIntegral<int>();
}

inline QByteArray AnyBytes(FuzzedDataProvider& in, size_t maxLength)
{
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, maxLength);
    const std::string s = in.ConsumeBytesAsString(n);
    return QByteArray(s.data(), int(s.size()));
}

// Value bytes as a host gives them: bits mostly 0 and 1, words anything.
inline QByteArray AnyValueBytes(FuzzedDataProvider& in, size_t maxLength)
{
    QByteArray bytes = AnyBytes(in, maxLength);
    if (in.ConsumeBool())
        for (int i = 0; i < bytes.size(); ++i) bytes[i] = char(bytes[i] & 1);
    return bytes;
}

// An address text: well-formed for its area with ordinary or extreme numbers,
// one of the awkward forms, or arbitrary bytes.
inline QString AnyAddressText(FuzzedDataProvider& in, int area)
{
    static const char* const kNumbers[] = {
        "0", "1", "7", "8", "9", "100", "101", "200", "8191", "8192", "65535", "65536", "131071",
        "131072", "131073", "268435455", "268435456", "2147483647", "2147483648", "-1", "-2",
        "-3", "-2147483648", "-2147483649", "4294967295", "99999999999", "+5", " 12", "12 ",
        "0x10", "1e3", "", "007", "-0"};
    static const char* const kForms[] = {".", "12.", ".5", "1.2.3", "a.b", "..", "1..2", "-1.0",
                                         "0.-1", "1.9", "12.3", "8192.7", "8193.0",
                                         "268435455.7", "268435455.8", "268435456.0",
                                         "-268435456.0", "-268435457.0", "2147483647.2147483647",
                                         "-2147483648.-2147483648", "1,2", "1。2", "\xD9\xA3.1"};
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
    case 1: {
        const int byte = in.ConsumeIntegralInRange<int>(0, 8195);
        const int bit = in.ConsumeIntegralInRange<int>(0, 9);
        if (BitArea(area)) return QString("%1.%2").arg(byte).arg(bit);
        return QString::number(in.ConsumeIntegralInRange<int>(0, 131075));
    }
    case 2:
        if (BitArea(area))
            return QString("%1.%2").arg(in.PickValueInArray(kNumbers)).arg(in.PickValueInArray(kNumbers));
        return QString(in.PickValueInArray(kNumbers));
    case 3: return QString::fromUtf8(in.PickValueInArray(kForms));
    case 4: return QString::fromLatin1(AnyBytes(in, 24));
    default: {
        const QByteArray raw = AnyBytes(in, 48);
        return QString::fromUtf16(reinterpret_cast<const char16_t*>(raw.constData()), raw.size() / 2);
    }
    }
}

// The address conversion done independently: true with the address when it
// fits an int; false when a bit number lies beyond int, where any negative
// result is a sound answer.
inline bool ReferenceAddress(int area, const QString& text, int* address)
{
    if (static_cast<unsigned>(area) > 2) {
        *address = text.toInt(nullptr, 10) / 2;
        return true;
    }
    if (text.indexOf(QStringLiteral("."), 0, Qt::CaseSensitive) < 0) {
        *address = -1;
        return true;
    }
    const QStringList parts = text.split(QStringLiteral("."), Qt::KeepEmptyParts, Qt::CaseSensitive);
    const int64_t bit = int64_t{parts[0].toInt(nullptr, 10)} * 8 + parts[1].toInt(nullptr, 10);
    if (bit < INT_MIN || bit > INT_MAX) return false;
    *address = int(bit);
    return true;
}

// The address the driver must use for area and text, or -1 for an invalid one.
inline int ExpectedAddress(int area, const QString& text)
{
    int address = -1;
    if (!ReferenceAddress(area, text, &address)) return -1;
    return address;
}

// Modbus CRC-16 (0xFFFF, reflected 0xA001), written out here rather than
// taken from the driver.
inline uint16_t ReferenceCrc(const char* bytes, int64_t count)
{
    uint16_t crc = 0xFFFF;
    for (int64_t i = 0; i < count; ++i) {
        crc ^= static_cast<unsigned char>(bytes[i]);
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

inline unsigned char U8(const QByteArray& bytes, int64_t i) { return static_cast<unsigned char>(bytes[int(i)]); }

// Value bytes of a per-station record, or null when the store has no record.
inline const QByteArray* StoreRecord(int station, int area, int address)
{
    const Morvatic& d = PLC_driver;
    const auto found = d.extendIndex.constFind(ExtendKey{station, area, address});
    if (found == d.extendIndex.constEnd()) return nullptr;
    const EXTENDVAR& record = d.extendList.at(found.value());
    if (record.station != station || record.area != area || record.address != address) return nullptr;
    return &record.data;
}

#endif  // FUZZ_COMMON_H
