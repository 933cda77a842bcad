// The per-station value store and reply storing.
//
// The store is extendList, in creation order, with extendIndex mapping each
// key to its position so that a lookup does not depend on the store's size.
// Both change together, under dataMutex, which every caller here holds.
//
// Reply data goes only where it fits: reply bytes outside the reply are not
// read, image elements outside their area are not written (a bit array is
// kBitAreaBytes bytes, a word array kWordAreaWords words), and per-station
// keys outside the area get no record.
#include "Func_Areas.h"
#include "Func_Bounds.h"
#include "frame_bytes.h"
#include "morvatic.h"

#include <algorithm>

namespace {

const Protocol* Head()
{
    const QList<Protocol>& queue = PLC_driver.frameQueue;
    return queue.isEmpty() ? nullptr : &queue.constFirst();
}

// Reply word k (high byte first) of the bytes from h on.
unsigned short ReplyWord(const unsigned char* bytes, qint64 h, qint64 k)
{
    return static_cast<unsigned short>(bytes[h + 2 * k] << 8 | bytes[h + 2 * k + 1]);
}

// Stores the head's reply words into words (reply high byte first). Returns
// the last word the reply carries, 0 if it carries none. The words that fall
// inside the area are worked out once, so that the loop only copies.
unsigned short StoreWords(const QByteArray& reply, unsigned short* words)
{
    const Protocol* head = Head();
    if (!head) return 0;
    const qint64 h = head->replyHeaderLength;
    const Span in = StepsInside(h, 2, head->replyDataLength / 2, qint64(reply.size()) - 1);
    if (in.lo >= in.hi) return 0;
    const unsigned char* bytes = BytesOf(reply);
    const qint64 address = head->var.address;
    const qint64 lo = std::max(in.lo, -address);
    const qint64 hi = std::min(in.hi, qint64(kWordAreaWords) - address);
    for (qint64 k = lo; k < hi; ++k) words[address + k] = ReplyWord(bytes, h, k);
    return ReplyWord(bytes, h, in.hi - 1);
}

// Each record gets its reply byte, or is left without bytes when the reply
// lacks it.
void StoreBitsPerStation(const QByteArray& reply, const Protocol& head)
{
    Morvatic& d = PLC_driver;
    const qint64 address = head.var.address;
    const Span in = StepsInside(address, 8, head.replyDataLength, kBitAreaBits);
    for (qint64 i = in.lo; i < in.hi; ++i) {
        const int index = ExtendFindSameVar(head.var.station, head.var.area, int(address + 8 * i));
        const qint64 at = head.replyHeaderLength + i;
        QByteArray& bytes = d.extendList[index].data;
        if (!InArea(at, reply.size())) {
            bytes.clear();
            continue;
        }
        bytes.resize(1);  // in place: a record keeps its buffer from reply to reply
        bytes.data()[0] = reply[int(at)];
    }
}

// Each record gets its word low byte first, or is left without bytes when the
// reply lacks either byte.
void StoreWordsPerStation(const QByteArray& reply, const Protocol& head)
{
    Morvatic& d = PLC_driver;
    const qint64 address = head.var.address;
    const Span in = StepsInside(address, 1, head.replyDataLength / 2, kWordAreaWords);
    for (qint64 k = in.lo; k < in.hi; ++k) {
        const int index = ExtendFindSameVar(head.var.station, head.var.area, int(address + k));
        const qint64 at = head.replyHeaderLength + 2 * k;
        QByteArray& bytes = d.extendList[index].data;
        if (!InArea(at, reply.size()) || !InArea(at + 1, reply.size())) {
            bytes.clear();
            continue;
        }
        bytes.resize(2);  // in place: a record keeps its buffer from reply to reply
        char* out = bytes.data();
        out[0] = reply[int(at + 1)];
        out[1] = reply[int(at)];
    }
}

// value with the bit the pending write names set (data byte 1) or cleared
// (data byte 0); any other byte, or none, leaves it as it is.
unsigned short WithPendingBit(unsigned short value, const RW_VAR& write)
{
    if (write.data.isEmpty()) return value;
    const unsigned short mask = static_cast<unsigned short>(1u << (write.address & 15));
    if (write.data[0] == 1) return value | mask;
    if (write.data[0] == 0) return value & ~mask;
    return value;
}

// Puts value into a single-register write frame (bytes 4 and 5, high byte
// first) and renews its CRC in bytes 6 and 7; a shorter frame is first
// padded with zeros to 8 bytes.
void PatchRegisterWrite(QByteArray& frame, unsigned short value)
{
    if (frame.size() < 8) frame.append(QByteArray(8 - frame.size(), '\0'));
    frame[4] = static_cast<char>(value >> 8);
    frame[5] = static_cast<char>(value & 0xFF);
    const unsigned short crc = CalCRC(reinterpret_cast<unsigned char*>(frame.data()), 6);
    frame[6] = static_cast<char>(crc & 0xFF);
    frame[7] = static_cast<char>(crc >> 8);
}

}  // namespace

int ExtendFindSameVar(int station, int area, int address)
{
    Morvatic& d = PLC_driver;
    const ExtendKey key{station, area, address};
    const auto found = d.extendIndex.constFind(key);
    if (found != d.extendIndex.constEnd()) return found.value();
    EXTENDVAR record;
    record.station = station;
    record.area = area;
    record.address = address;
    record.data = QByteArray(4, '\0');
    d.extendList.append(record);
    const int index = d.extendList.size() - 1;
    d.extendIndex.insert(key, index);
    return index;
}

void SaveToLocalDataErea(QByteArray* reply)
{
    Morvatic& d = PLC_driver;
    const Protocol* head = Head();
    if (!head) return;
    const int area = head->var.area;
    if (d.settings->multiStation == 0) {
        if (IsBitArea(area))
            SaveBitToUC(reply, d.bitImage[area]);
        else if (IsWordArea(area))
            SaveWordToUS(reply, d.wordImage[WordAreaIndex(area)]);
    } else if (IsBitArea(area)) {
        StoreBitsPerStation(*reply, *head);
    } else if (IsWordArea(area)) {
        StoreWordsPerStation(*reply, *head);
    }
}

// Reply byte i goes unchanged into byte address / 8 + i.
void SaveBitToUC(QByteArray* reply, unsigned char* bits)
{
    const Protocol* head = Head();
    if (!head) return;
    const qint64 h = head->replyHeaderLength;
    const Span in = StepsInside(h, 1, head->replyDataLength, reply->size());
    const qint64 firstByte = head->var.address / 8;
    for (qint64 i = in.lo; i < in.hi; ++i) {
        const qint64 byte = firstByte + i;
        if (InArea(byte, kBitAreaBytes)) bits[byte] = static_cast<unsigned char>((*reply)[int(h + i)]);
    }
}

void SaveWordToUS(QByteArray* reply, unsigned short* words) { StoreWords(*reply, words); }

// For a bit inside a word register, written by reading the register, changing
// the bit and writing the whole register back: stores the reply's words, then
// puts the last one, with the pending write's bit applied, into the queued
// single-register write frame that follows the head. Exported for the host;
// nothing in the library calls it. It takes listMutex, for writeList, and then
// dataMutex, for the image, as the scheduler does; from the completion
// callback, which runs with listMutex held, it does nothing.
void SpecialRegisterSave(QByteArray* reply, unsigned short* words)
{
    if (HoldsListLock()) return;
    Morvatic& d = PLC_driver;
    ListLock lists;
    std::lock_guard<std::mutex> data(d.dataMutex);
    unsigned short value = StoreWords(*reply, words);
    if (d.frameQueue.size() < 2 || d.frameQueue.constFirst().var.extra1 != kStoreRemoteReply) return;
    if (!d.writeList.isEmpty()) value = WithPendingBit(value, d.writeList.constFirst());
    PatchRegisterWrite(d.frameQueue[1].frame, value);
}
