// The host's data access: address conversion, reads and writes of values with
// any area, address text, station and count (counts up to 100000), in the
// single image and the per-station store, written directly or queued, with
// the link up or down, and the settings changed between calls.
//
// A model of the image kept here follows every write; each read must give
// back what the model holds, inside the area, and leave the output bounded.
// Queued writes must carry the host's bytes, cut into correct pieces.
#include "fuzz_common.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace {

ComInfo info;

// The values the driver must hold: one array per area for the single image,
// a map for the per-station store. Unwritten values are 0. Clearing resets
// only what was written, so that a short input stays cheap.
struct Model {
    std::vector<uint8_t> bits = std::vector<uint8_t>(3 * kAreaBits);
    std::vector<uint16_t> words = std::vector<uint16_t>(3 * kWordAreaWords);
    std::vector<int64_t> writtenBits, writtenWords;
    std::unordered_map<uint64_t, uint16_t> store;

    static uint64_t Key(int station, int area, int64_t element)
    {
        return uint64_t(uint32_t(station)) << 21 | uint64_t(area) << 17 | uint64_t(element);
    }
    uint16_t Get(bool perStation, int station, int area, int64_t element) const
    {
        if (perStation) {
            const auto it = store.find(Key(station, area, element));
            return it == store.end() ? 0 : it->second;
        }
        return BitArea(area) ? bits[area * kAreaBits + element] : words[(area - 3) * kWordAreaWords + element];
    }
    void Set(bool perStation, int station, int area, int64_t element, uint16_t value)
    {
        if (perStation) {
            store[Key(station, area, element)] = value;
        } else if (BitArea(area)) {
            bits[area * kAreaBits + element] = uint8_t(value);
            writtenBits.push_back(area * kAreaBits + element);
        } else {
            words[(area - 3) * kWordAreaWords + element] = value;
            writtenWords.push_back((area - 3) * kWordAreaWords + element);
        }
    }
    void Clear()
    {
        for (int64_t i : writtenBits) bits[i] = 0;
        for (int64_t i : writtenWords) words[i] = 0;
        std::vector<int64_t>().swap(writtenBits);
        std::vector<int64_t>().swap(writtenWords);
        std::unordered_map<uint64_t, uint16_t>().swap(store);
    }
};

Model model;

bool PerStation() { return info.multiStation != 0; }

// A count as the host may pass it: never negative, now and then far beyond an
// area (a read of a whole area costs a few milliseconds here, so not often).
int AnyCount(FuzzedDataProvider& in)
{
    static const int kLarge[] = {8192, 65535, 65536, 65543, 65544, 65545, 70000, 100000};
    switch (in.ConsumeIntegralInRange<int>(0, 31)) {
    case 0: return in.PickValueInArray(kLarge);
    case 1: return in.ConsumeIntegralInRange<int>(0, 100000);
    case 2:
    case 3: return in.ConsumeIntegralInRange<int>(0, 8192);
    default: return in.ConsumeIntegralInRange<int>(0, 300);
    }
}

// Elements [address, address + count) that lie inside the area.
int64_t Inside(int area, int address, int64_t count)
{
    return std::max<int64_t>(0, std::min<int64_t>(count, AreaElements(area) - address));
}

void CheckConversion(FuzzedDataProvider& in)
{
    const int area = in.ConsumeBool() ? AnyArea(in) : in.ConsumeIntegral<int>();
    QString text = AnyAddressText(in, area);
    const QString before = text;
    const int got = PLCAddressChangeIntef(area, &text);
    FUZZ_TRACE("convert area %d text '%s': %d\n", area, qPrintable(text), got);
    FUZZ_CHECK(got == StringAddressToInt(area, text), "the two conversions differ");
    FUZZ_CHECK(text == before, "conversion changed the text");
    int want = 0;
    if (ReferenceAddress(area, text, &want))
        FUZZ_CHECK(got == want, "area %d: %d, expected %d", area, got, want);
    else
        FUZZ_CHECK(got < 0, "area %d: %d for a bit number beyond int", area, got);
}

void CheckRead(FuzzedDataProvider& in)
{
    const int area = AnyArea(in);
    QString text = AnyAddressText(in, area);
    const int station = AnyStation(in);
    int count = AnyCount(in);
    QByteArray out = AnyBytes(in, 16);
    const QByteArray old = out;
    const int address = ExpectedAddress(area, text);
    if (PerStation()) count = WithinBudget(area, address, count, 512);  // a lookup per value
    const int result = GetRegisterData(nullptr, area, &text, station, &out, count);
    FUZZ_TRACE("get area %d text '%s' station %d count %d: %d, %d bytes\n", area, qPrintable(text), station, count,
               result, out.size());
    if (address < 0) {
        FUZZ_CHECK(result == 0 && out == old, "invalid address %d gave %d", address, result);
        return;
    }
    FUZZ_CHECK(result == 1, "read gave %d", result);
    if (!BitArea(area) && !WordArea(area)) {
        FUZZ_CHECK(out == old, "read of area %d changed the output", area);
        return;
    }
    const int unit = BitArea(area) ? 1 : 2;
    const int64_t inside = Inside(area, address, count);
    const int64_t bound = unit * std::min<int64_t>(count, AreaElements(area));
    FUZZ_CHECK(out.size() >= std::max<int64_t>(old.size(), unit * inside), "output %d bytes for %lld inside",
               out.size(), (long long)inside);
    FUZZ_CHECK(out.size() <= std::max<int64_t>(old.size(), bound), "output %d bytes, bound %lld", out.size(),
               (long long)bound);
    for (int64_t k = 0; k < inside; ++k) {
        const uint16_t want = model.Get(PerStation(), station, area, address + k);
        if (unit == 1)
            FUZZ_CHECK(U8(out, k) == want, "bit %lld of area %d: %d, expected %d", (long long)(address + k),
                       area, U8(out, k), want);
        else
            FUZZ_CHECK(U8(out, 2 * k) == (want & 0xFF) && U8(out, 2 * k + 1) == (want >> 8),
                       "word %lld of area %d", (long long)(address + k), area);
    }
    for (int64_t i = bound; i < old.size(); ++i)
        FUZZ_CHECK(out[int(i)] == old[int(i)], "output byte %lld beyond the read changed", (long long)i);
}

// The bytes of a queued word piece: the host's bytes from `from` on, 0 where
// they end.
QByteArray Padded(const QByteArray& bytes, int64_t from, int64_t length)
{
    QByteArray out(int(length), '\0');
    for (int64_t i = 0; i < length; ++i)
        if (from + i < bytes.size()) out[int(i)] = bytes[int(from + i)];
    return out;
}

void CheckQueuedEntries(int first, int area, int address, int station, const QByteArray& bytes)
{
    const QList<RW_VAR>& list = PLC_driver.writeList;
    const int block = std::max(info.blockSize, 1);
    for (int i = first; i < list.size(); ++i) {
        const RW_VAR& e = list.at(i);
        const int64_t offset = int64_t{e.address} - address;
        FUZZ_CHECK(e.operation == 1 && e.area == area && e.station == station, "queued write fields");
        FUZZ_CHECK(offset >= 0, "queued write before its address");
        if (BitArea(area)) {
            FUZZ_CHECK(e.count == 1 && e.data.size() == 1 && e.address < kAreaBits, "queued bit write shape");
            const char want = offset < bytes.size() ? bytes[int(offset)] : '\0';
            FUZZ_CHECK(e.data[0] == want, "queued bit %d carries %d", e.address, e.data[0]);
        } else {
            FUZZ_CHECK(e.count >= 1 && e.count <= block && int64_t{e.address} + e.count <= kWordAreaWords,
                       "queued word write of %d words at %d, block %d", e.count, e.address, block);
            FUZZ_CHECK(offset % block == 0, "queued piece at offset %lld", (long long)offset);
            FUZZ_CHECK(e.data == Padded(bytes, 2 * offset, 2 * int64_t{e.count}), "queued words carry other bytes");
        }
    }
}

void CheckWrite(FuzzedDataProvider& in)
{
    Morvatic& d = PLC_driver;
    const int area = AnyArea(in);
    QString text = AnyAddressText(in, area);
    QString label = QStringLiteral("w");
    const int station = AnyStation(in);
    QByteArray bytes = AnyValueBytes(in, 600);
    const QByteArray old = bytes;
    int count = AnyCount(in);
    const int channel = in.ConsumeIntegral<int>();
    const int tag = in.ConsumeIntegral<int>();
    const int address = ExpectedAddress(area, text);
    const bool queued = info.writeMode == 2;
    // Each queued bit or block is one list search, each per-station value a
    // lookup: at most 32 requests, or 512 values, inside the area.
    if (queued)
        count = WithinBudget(area, address, count, int64_t{32} * (BitArea(area) ? 1 : std::max(info.blockSize, 1)));
    else if (PerStation())
        count = WithinBudget(area, address, count, 512);
    const int before = d.writeList.size();
    const bool failed = d.commFailed;

    const int result = SetRegisterData(&label, area, &text, station, &bytes, count, channel, tag);
    FUZZ_TRACE("set area %d text '%s' station %d count %d, %d bytes (%s): %d\n", area, qPrintable(text), station,
               count, bytes.size(), queued ? "queued" : "direct", result);
    FUZZ_CHECK(bytes == old, "write changed the host's bytes");
    if (address < 0) {
        FUZZ_CHECK(result == 0 && d.writeList.size() == before, "invalid address %d gave %d", address, result);
        return;
    }
    const bool known = BitArea(area) || WordArea(area);
    if (!queued) {
        FUZZ_CHECK(result == 1 && d.writeList.size() == before, "direct write gave %d", result);
        if (!known) return;
        const int64_t inside = Inside(area, address, count);
        if (BitArea(area)) {
            for (int64_t i = 0; i < std::min<int64_t>(inside, bytes.size()); ++i)
                model.Set(PerStation(), station, area, address + i, bytes.at(int(i)) == 1);
        } else {
            for (int64_t k = 0; k < std::min<int64_t>(inside, bytes.size() / 2); ++k)
                model.Set(PerStation(), station, area, address + k, uint16_t(U8(bytes, 2 * k) | U8(bytes, 2 * k + 1) << 8));
        }
        return;
    }
    const bool writable = area == 1 || area == 2 || area == 4 || area == 5;
    if (!writable || count == 0) {
        FUZZ_CHECK(result == 0 && d.writeList.size() == before, "queued write of area %d count %d gave %d", area,
                   count, result);
        return;
    }
    const int64_t inside = Inside(area, address, count);
    FUZZ_CHECK(result == d.writeList.size() || (inside == 0 && result == 0), "queued write gave %d for %d entries",
               result, d.writeList.size());
    FUZZ_CHECK(before > 1024 || d.writeList.size() <= 1024, "writeList grew to %d", d.writeList.size());
    CheckQueuedEntries(before, area, address, PerStation() ? station : info.defaultStation, bytes);
    if (!failed) return;
    // With the link down the value goes into the image at once, missing bytes as 0.
    for (int64_t k = 0; k < inside; ++k) {
        if (BitArea(area)) {
            model.Set(PerStation(), station, area, address + k, k < bytes.size() && bytes.at(int(k)) == 1);
        } else {
            const unsigned lo = 2 * k < bytes.size() ? U8(bytes, 2 * k) : 0;
            const unsigned hi = 2 * k + 1 < bytes.size() ? U8(bytes, 2 * k + 1) : 0;
            model.Set(PerStation(), station, area, address + k, uint16_t(lo | hi << 8));
        }
    }
}

void ChangeSettings(FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: PLC_driver.commFailed = !PLC_driver.commFailed; break;
    case 1: info.writeMode = info.writeMode == 2 ? in.ConsumeIntegralInRange<int>(0, 1) : 2; break;
    case 2: info.multiStation = !info.multiStation; break;
    case 3: info.blockSize = AnyInt(in, 130); break;
    default: {
        // Pending writes queued directly, up to and past the 1024 entries
        // where the merging path stops appending.
        RW_VAR v;
        v.operation = 1;
        v.area = 4;
        v.count = 1;
        v.data = QByteArray(2, '\x5A');
        const int copies = in.ConsumeIntegralInRange<int>(0, 1100);
        for (int i = 0; i < copies; ++i) {
            v.address = i;
            AddListWriteVar(&v, 1);
        }
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    ResetDriver();
    model.Clear();
    std::memset(&info, 0, sizeof(info));
    info.blockSize = AnyInt(in, 130);
    info.defaultStation = AnyStation(in);
    info.multiStation = in.ConsumeBool();
    info.writeMode = in.ConsumeBool() ? 2 : in.ConsumeIntegralInRange<int>(0, 3);
    info.remoteMode = in.ConsumeBool();
    info.localLinkId = in.ConsumeIntegral<int>();
    SetComInfo(&info);
    PLC_driver.commFailed = in.ConsumeBool();

    const int ops = in.ConsumeIntegralInRange<int>(1, 16);
    for (int i = 0; i < ops && in.remaining_bytes() > 0; ++i) {
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
        case 0: CheckConversion(in); break;
        case 1:
        case 2: CheckRead(in); break;
        case 3:
        case 4:
        case 5: CheckWrite(in); break;
        default: ChangeSettings(in); break;
        }
    }
    model.Clear();
    ResetDriver();
    return 0;
}
