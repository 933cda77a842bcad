// Image packing, WriteDataToLocal and the host's data access.
//
// Every packing operation works on one whole area: a bit array is a pointer
// to kBitAreaBytes bytes, a word array a pointer to kWordAreaWords words.
// Elements outside the array are left alone by the Set operations and read as
// 0 by the Get operations, which still write their destination bytes. A Get
// covers at most as many elements as one area holds, so a huge count cannot
// grow the destination without bound. None of them takes a lock: callers hold
// dataMutex.
//
// The per-station store follows the same rule: a word outside 0..65535 or a
// bit outside 0..65543 is not written, reads as 0 and creates no record.
#include "Func_Areas.h"
#include "Func_Bounds.h"
#include "morvatic.h"

#include <algorithm>
#include <mutex>

#include <cstring>

namespace {

constexpr qint64 kWordArrayBits = qint64(kWordAreaWords) * 16;

// Elements a Get operation writes: count, at most the elements of one area.
qint64 GetLength(int count, qint64 areaElements) { return std::max<qint64>(0, std::min<qint64>(count, areaElements)); }

// Grows dest to at least size bytes; the bytes it held keep their values.
void GrowTo(QByteArray& dest, qint64 size)
{
    if (dest.size() < size) dest.resize(int(size));
}

// Source bytes 2k (low) and 2k + 1 (high) as one word.
unsigned short WordAt(const QByteArray& bytes, qint64 k)
{
    const int at = int(2 * k);
    return static_cast<unsigned short>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1])
                                                                                   << 8);
}

// Word w as bytes at and at + 1 of dest, low byte first.
void PutWord(char* dest, qint64 at, unsigned short w)
{
    dest[at] = static_cast<char>(w & 0xFF);
    dest[at + 1] = static_cast<char>(w >> 8);
}

unsigned short WordOrZero(const unsigned short* words, qint64 n) { return InArea(n, kWordAreaWords) ? words[n] : 0; }

// Sets (value 1) or clears (any other value) the bit of mask in cell.
template <typename T>
void PutBit(T& cell, T mask, char value)
{
    cell = value == 1 ? T(cell | mask) : T(cell & ~mask);
}

void WriteWordsToStore(const RW_VAR& var)
{
    Morvatic& d = PLC_driver;
    const qint64 n = std::min<qint64>(var.count, var.data.size() / 2);
    for (qint64 k = 0; k < n; ++k) {
        const qint64 word = qint64(var.address) + k;
        if (!InArea(word, kWordAreaWords)) continue;
        const int index = ExtendFindSameVar(var.station, var.area, int(word));
        d.extendList[index].data = var.data.mid(int(2 * k), 2);
    }
}

// A bit's record is looked up (and so created) before its source byte is
// examined; a record without bytes takes no bit.
void WriteBitsToStore(const RW_VAR& var)
{
    Morvatic& d = PLC_driver;
    const Span in = StepsInside(var.address, 1, var.count, kBitAreaBits);
    for (qint64 i = in.lo; i < in.hi; ++i) {
        const qint64 bit = qint64(var.address) + i;
        const int index = ExtendFindSameVar(var.station, var.area, int(bit & ~qint64(7)));
        QByteArray& bytes = d.extendList[index].data;
        if (bytes.isEmpty() || i >= var.data.size()) continue;
        unsigned char b = static_cast<unsigned char>(bytes[0]);
        PutBit<unsigned char>(b, static_cast<unsigned char>(1u << (bit & 7)), var.data[int(i)]);
        bytes = QByteArray(1, static_cast<char>(b));
    }
}

void ReadWordsFromStore(QByteArray& out, int station, int area, int address, int count)
{
    Morvatic& d = PLC_driver;
    const qint64 n = GetLength(count, kWordAreaWords);
    GrowTo(out, 2 * n);
    for (qint64 k = 0; k < n; ++k) {
        const qint64 word = qint64(address) + k;
        char low = 0;
        char high = 0;
        if (InArea(word, kWordAreaWords)) {
            const QByteArray& bytes = d.extendList[ExtendFindSameVar(station, area, int(word))].data;
            if (bytes.size() >= 2) {
                low = bytes[0];
                high = bytes[1];
            }
        }
        out[int(2 * k)] = low;
        out[int(2 * k + 1)] = high;
    }
}

void ReadBitsFromStore(QByteArray& out, int station, int area, int address, int count)
{
    Morvatic& d = PLC_driver;
    const qint64 n = GetLength(count, kBitAreaBits);
    GrowTo(out, n);
    for (qint64 i = 0; i < n; ++i) {
        const qint64 bit = qint64(address) + i;
        char value = 0;
        if (InArea(bit, kBitAreaBits)) {
            const int index = ExtendFindSameVar(station, area, int(bit & ~qint64(7)));
            const QByteArray& bytes = d.extendList[index].data;
            if (!bytes.isEmpty()) value = char((static_cast<unsigned char>(bytes[0]) >> (bit & 7)) & 1);
        }
        out[int(i)] = value;
    }
}

// Queues var for sending; while the link is down its value goes into the
// image at once, since no frame will be built for it.
int QueueWrite(RW_VAR& var)
{
    const int size = AddListWriteVar(&var, 0);
    if (PLC_driver.commFailed) WriteDataToLocal(&var);
    return size;
}

// One request per bit; bits past the end of the area are not queued.
int QueueBitWrites(RW_VAR& var, int address, const QByteArray& bytes, int count)
{
    const qint64 n = std::min<qint64>(count, kBitAreaBits - address);
    int size = 0;
    for (qint64 i = 0; i < n; ++i) {
        var.address = int(address + i);
        var.count = 1;
        var.data = QByteArray(1, i < bytes.size() ? bytes[int(i)] : '\0');
        size = QueueWrite(var);
    }
    return size;
}

// length bytes of bytes from index from on, those beyond its end as 0.
QByteArray PaddedBytes(const QByteArray& bytes, qint64 from, qint64 length)
{
    QByteArray out(int(length), '\0');
    const qint64 present = std::min(length, std::max<qint64>(0, bytes.size() - from));
    if (present > 0) std::memcpy(out.data(), bytes.constData() + from, size_t(present));
    return out;
}

// Requests of blockSize words, the last one shorter; words past the end of
// the area are not queued.
int QueueWordWrites(RW_VAR& var, int address, const QByteArray& bytes, int count)
{
    const qint64 block = BlockSizeOrOne(PLC_driver.settings);
    const qint64 words = std::min<qint64>(count, qint64(kWordAreaWords) - address);
    int size = 0;
    for (qint64 start = 0; start < words; start += block) {
        const qint64 piece = std::min(block, words - start);
        var.address = int(address + start);
        var.count = int(piece);
        var.data = PaddedBytes(bytes, 2 * start, 2 * piece);
        size = QueueWrite(var);
    }
    return size;
}

}  // namespace

void SetBitToUC(int first, unsigned char* bits, QByteArray* source, int count)
{
    const qint64 n = std::min<qint64>(count, source->size());
    for (qint64 i = 0; i < n; ++i) {
        const qint64 bit = qint64(first) + i;
        if (!InArea(bit, kBitAreaBits)) continue;
        PutBit<unsigned char>(bits[bit >> 3], static_cast<unsigned char>(1u << (bit & 7)), (*source)[int(i)]);
    }
}

// Exported for the host; nothing in the library calls it.
void SetBitToUS(int first, unsigned short* words, QByteArray* source, int count)
{
    const qint64 n = std::min<qint64>(count, source->size());
    for (qint64 i = 0; i < n; ++i) {
        const qint64 bit = qint64(first) + i;
        if (!InArea(bit, kWordArrayBits)) continue;
        PutBit<unsigned short>(words[bit >> 4], static_cast<unsigned short>(1u << (bit & 15)), (*source)[int(i)]);
    }
}

void SetWordToUS(int first, unsigned short* words, QByteArray* source, int count)
{
    const qint64 n = std::min<qint64>(count, source->size() / 2);
    for (qint64 k = 0; k < n; ++k) {
        const qint64 word = qint64(first) + k;
        if (InArea(word, kWordAreaWords)) words[word] = WordAt(*source, k);
    }
}

// A 32-bit value spans two words, its high half in the lower-numbered word;
// in the source it is four bytes, low byte first. Exported for the host;
// nothing in the library calls it.
void SetWordToUI(int first, unsigned short* words, QByteArray* source, int count)
{
    const qint64 n = std::min<qint64>(count / 2, source->size() / 4);
    for (qint64 k = 0; k < n; ++k) {
        const qint64 high = qint64(first) + 2 * k;
        if (InArea(high + 1, kWordAreaWords)) words[high + 1] = WordAt(*source, 2 * k);
        if (InArea(high, kWordAreaWords)) words[high] = WordAt(*source, 2 * k + 1);
    }
}

void GetBitFromUC(QByteArray& dest, unsigned char* bits, int first, int count)
{
    const qint64 n = GetLength(count, kBitAreaBits);
    GrowTo(dest, n);
    for (qint64 i = 0; i < n; ++i) {
        const qint64 bit = qint64(first) + i;
        dest[int(i)] = char(InArea(bit, kBitAreaBits) ? (bits[bit >> 3] >> (bit & 7)) & 1 : 0);
    }
}

// Exported for the host; nothing in the library calls it.
void GetBitFromUS(QByteArray& dest, unsigned short* words, int first, int count)
{
    const qint64 n = GetLength(count, kWordArrayBits);
    GrowTo(dest, n);
    for (qint64 i = 0; i < n; ++i) {
        const qint64 bit = qint64(first) + i;
        dest[int(i)] = char(InArea(bit, kWordArrayBits) ? (words[bit >> 4] >> (bit & 15)) & 1 : 0);
    }
}

void GetWordFromUS(QByteArray& dest, unsigned short* words, int first, int count)
{
    const qint64 n = GetLength(count, kWordAreaWords);
    if (n == 0) return;
    GrowTo(dest, 2 * n);
    char* out = dest.data();
    // Words lo..hi - 1 of the n lie inside the area; the others read as 0.
    const qint64 lo = std::clamp<qint64>(-qint64(first), 0, n);
    const qint64 hi = std::clamp<qint64>(qint64(kWordAreaWords) - first, lo, n);
    std::memset(out, 0, size_t(2 * lo));
    for (qint64 k = lo; k < hi; ++k) PutWord(out, 2 * k, words[first + k]);
    std::memset(out + 2 * hi, 0, size_t(2 * (n - hi)));
}

// A count of 1 gives the low half (word first + 1) of the value at first.
// Exported for the host; nothing in the library calls it.
void GetWordFromUI(QByteArray& dest, unsigned short* words, int first, int count)
{
    if (count == 1) {
        GrowTo(dest, 2);
        PutWord(dest.data(), 0, WordOrZero(words, qint64(first) + 1));
        return;
    }
    const qint64 n = GetLength(count / 2, kWordAreaWords / 2);
    if (n == 0) return;
    GrowTo(dest, 4 * n);
    char* out = dest.data();
    for (qint64 k = 0; k < n; ++k) {
        const qint64 high = qint64(first) + 2 * k;
        PutWord(out, 4 * k, WordOrZero(words, high + 1));
        PutWord(out, 4 * k + 2, WordOrZero(words, high));
    }
}

void WriteDataToLocal(RW_VAR* var)
{
    Morvatic& d = PLC_driver;
    const int area = var->area;
    std::lock_guard<std::mutex> lock(d.dataMutex);
    if (d.settings->multiStation == 0) {
        if (IsBitArea(area))
            SetBitToUC(var->address, d.bitImage[area], &var->data, var->count);
        else if (IsWordArea(area))
            SetWordToUS(var->address, d.wordImage[WordAreaIndex(area)], &var->data, var->count);
    } else if (IsBitArea(area)) {
        WriteBitsToStore(*var);
    } else if (IsWordArea(area)) {
        WriteWordsToStore(*var);
    }
}

// 0 without settings; from the completion callback it works as anywhere else, since it takes
// only dataMutex.
int GetRegisterData(QString*, int area, QString* addressText, int station, QByteArray* out, int count)
{
    if (!addressText || !out || !PLC_driver.settings) return 0;
    const int address = StringAddressToInt(area, *addressText);
    if (address < 0) return 0;
    Morvatic& d = PLC_driver;
    std::lock_guard<std::mutex> lock(d.dataMutex);
    if (d.settings->multiStation == 0) {
        if (IsBitArea(area))
            GetBitFromUC(*out, d.bitImage[area], address, count);
        else if (IsWordArea(area))
            GetWordFromUS(*out, d.wordImage[WordAreaIndex(area)], address, count);
    } else if (IsBitArea(area)) {
        ReadBitsFromStore(*out, station, area, address, count);
    } else if (IsWordArea(area)) {
        ReadWordsFromStore(*out, station, area, address, count);
    }
    return 1;
}

// 0 without settings. From the completion callback a direct write works, and a queued one
// (writeMode 2) gives 0: it would take listMutex, which that thread already holds.
int SetRegisterData(QString* label, int area, QString* addressText, int station, QByteArray* bytes, int count,
                    int channel, int requestTag)
{
    const ComInfo* info = PLC_driver.settings;
    if (!addressText || !info || (info->writeMode == kWriteModeQueued && HoldsListLock())) return 0;
    const QByteArray value = bytes ? *bytes : QByteArray();
    const int address = StringAddressToInt(area, *addressText);
    if (address < 0) return 0;
    RW_VAR var;
    var.channel = channel;
    var.requestTag = requestTag;
    var.operation = kOperationWrite;
    var.remoteMode = info->remoteMode;
    var.linkId = info->localLinkId;
    if (label) var.label = *label;
    var.addressText = *addressText;
    var.area = area;
    var.station = info->multiStation ? station : info->defaultStation;
    if (info->writeMode != kWriteModeQueued) {
        var.address = address;
        var.count = count;
        var.data = value;
        WriteDataToLocal(&var);
        return 1;
    }
    if (!IsWritable(area)) return 0;
    return IsBitArea(area) ? QueueBitWrites(var, address, value, count) : QueueWordWrites(var, address, value, count);
}
