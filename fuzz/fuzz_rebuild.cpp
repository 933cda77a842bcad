// Rebuilding the cyclic read list from any list of variable descriptions
// (any area byte, station, address text and count) with any block size, in
// the single-station and the multi-station form, followed by exchange turns
// against the in-process PLC of the unit tests.
//
// Checked besides the sanitizers: the entries keep the read template, bit
// blocks start on a byte and no block exceeds its limit, every valid variable
// is covered by the blocks of its station and area, the list is ordered as
// the rebuilding promises, polling never stalls, and each good reply to a
// readable block succeeds and leaves the PLC's values in the image.
#include "fuzz_common.h"
#include "fake_plc.h"

#include <map>
#include <utility>
#include <vector>

namespace {

ComInfo info;

FakePlc& Plc()
{
    static FakePlc* plc = new FakePlc;  // lives for the whole run; the PLC's memory never changes
    return *plc;
}

uint32_t Mix(int station, int table, int i)
{
    uint32_t x = uint32_t(station) * 0x9E3779B1u ^ uint32_t(table) * 0x85EBCA77u ^ uint32_t(i) * 0xC2B2AE3Du;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    return x ^ (x >> 12);
}

// The PLC's memory of a station, filled with a fixed pattern the first time.
// Every station's tables exist from the start (LLVMFuzzerInitialize), so that
// an input allocates nothing that outlives it and the leak check stays quiet.
FakePlc::Tables& PlcStation(int id)
{
    static std::vector<bool> filled(256);
    FakePlc::Tables& t = Plc().station(id & 0xFF);
    if (!filled[size_t(id & 0xFF)]) {
        filled[size_t(id & 0xFF)] = true;
        for (int i = 0; i < 65536; ++i) {
            t.coils[i] = Mix(id, 1, i) & 1;
            t.inputs[i] = Mix(id, 2, i) & 1;
            t.holding[i] = uint16_t(Mix(id, 3, i));
            t.inreg[i] = uint16_t(Mix(id, 4, i));
        }
    }
    return t;
}

// The 8 bits the PLC holds where the driver reads the byte of bits at `first`.
unsigned PlcByte(int station, int area, int64_t first)
{
    const FakePlc::Tables& t = PlcStation(station);
    const std::vector<uint8_t>& table = area == 1 ? t.coils : t.inputs;
    unsigned byte = 0;
    for (int j = 0; j < 8; ++j)
        if (table[FakePlc::ReadAddress(area, int(first + j))]) byte |= 1u << j;
    return byte;
}

uint16_t PlcWord(int station, int area, int64_t element)
{
    const FakePlc::Tables& t = PlcStation(station);
    return (area == 4 ? t.holding : t.inreg)[FakePlc::ReadAddress(area, int(element))];
}

VarDesc AnyDesc(FuzzedDataProvider& in, int index)
{
    VarDesc d{};
    d.hostByte0 = in.ConsumeIntegral<uint8_t>();
    d.area = uint8_t(in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeIntegral<uint8_t>()
                                                               : in.ConsumeIntegralInRange<int>(0, 5));
    static const uint8_t kStations[] = {1, 1, 2, 3, 0, 255};
    d.station = in.ConsumeBool() ? in.PickValueInArray(kStations) : in.ConsumeIntegral<uint8_t>();
    d.hostByte3 = in.ConsumeIntegral<uint8_t>();
    d.hostWord4 = in.ConsumeIntegral<int>();
    d.addressText = AnyAddressText(in, d.area);
    d.label = QString::number(index);
    d.count = AnyInt(in, 200);
    return d;
}

// Variables of huge counts with a small block size give one entry per block:
// an input keeps to 600 blocks inside the areas. Blocks past the end of an
// area cost nothing (the driver stops there), so huge counts stay possible.
void LimitBlocks(QList<VarDesc>* list)
{
    const int64_t block = std::max(info.blockSize, 1);
    int64_t budget = 600;
    for (VarDesc& d : *list) {
        const int address = ExpectedAddress(d.area, d.addressText);
        if (d.count <= 0 || address < 0 || (!BitArea(d.area) && !WordArea(d.area))) continue;
        d.count = WithinBudget(d.area, address, d.count, budget * block);
        budget -= std::min(budget, InsideArea(d.area, address, d.count) / block + 1);
    }
}

struct Group {
    std::vector<bool> covered;
};

void CheckList(const QList<VarDesc>& list, int result)
{
    const Morvatic& d = PLC_driver;
    const bool multi = info.multiStation != 0;
    FUZZ_CHECK(result == (list.isEmpty() || !multi ? 0 : d.readList.size()), "result %d for %d entries", result,
               d.readList.size());
    // Word blocks hold at most blockSize words; bit blocks at most the bit
    // limit (blockSize * 8, within int) rounded up to bytes, and one byte more.
    const int64_t words = std::max(info.blockSize, 1);
    const int64_t bytes = (std::min<int64_t>(8 * words, INT_MAX) + 7) / 8 + 1;

    std::map<std::pair<int, int>, Group> groups;
    std::map<std::pair<int, int>, int> lastRun;  // (station, area) -> index of its last entry
    for (int i = 0; i < d.readList.size(); ++i) {
        const RW_VAR& e = d.readList.at(i);
        FUZZ_CHECK(e.channel == 0 && e.requestTag == -1 && e.operation == 0 && e.remoteMode == info.remoteMode &&
                       e.linkId == info.localLinkId && e.extra1 == 0 && e.extra2 == 0 && e.data.isEmpty(),
                   "entry %d does not keep the read template", i);
        FUZZ_CHECK(multi ? (e.station >= 0 && e.station <= 255) : e.station == info.defaultStation,
                   "entry %d of station %d", i, e.station);
        FUZZ_CHECK(e.address >= 0, "entry %d at address %d", i, e.address);
        const std::pair<int, int> key(e.station, e.area);
        if (i > 0) {
            const RW_VAR& prev = d.readList.at(i - 1);
            const bool sameRun = prev.station == e.station && prev.area == e.area;
            if (!multi) FUZZ_CHECK(prev.area <= e.area, "areas out of order at entry %d", i);
            FUZZ_CHECK(sameRun || !lastRun.count(key), "blocks of station %d area %d not together", e.station, e.area);
            if (sameRun) FUZZ_CHECK(prev.address <= e.address, "addresses out of order at entry %d", i);
        }
        lastRun[key] = i;
        if (BitArea(e.area)) {
            FUZZ_CHECK(e.address % 8 == 0, "bit block at %d", e.address);
            FUZZ_CHECK(e.count <= bytes, "bit block of %d bytes, limit %lld", e.count, (long long)bytes);
        } else if (WordArea(e.area)) {
            FUZZ_CHECK(e.count <= words, "word block of %d words, limit %lld", e.count, (long long)words);
        }
        if (!BitArea(e.area) && !WordArea(e.area)) continue;
        Group& g = groups[key];
        if (g.covered.empty()) g.covered.assign(size_t(AreaElements(e.area)), false);
        const int64_t unit = BitArea(e.area) ? 8 : 1;
        const int64_t end = std::min<int64_t>(int64_t{e.address} + unit * std::max(e.count, 0), AreaElements(e.area));
        for (int64_t n = e.address; n < end; ++n) g.covered[size_t(n)] = true;
    }
    // Every element of every valid variable is read by some block.
    for (const VarDesc& v : list) {
        const int address = ExpectedAddress(v.area, v.addressText);
        if (address < 0 || v.count <= 0 || (!BitArea(v.area) && !WordArea(v.area))) continue;
        const int station = multi ? v.station : info.defaultStation;
        const auto it = groups.find(std::make_pair(station, int(v.area)));
        const int64_t end = std::min<int64_t>(int64_t{address} + v.count, AreaElements(v.area));
        for (int64_t n = address; n < end; ++n)
            FUZZ_CHECK(it != groups.end() && it->second.covered[size_t(n)],
                       "element %lld of station %d area %d (variable at %d, count %d) is not read", (long long)n,
                       station, v.area, address, v.count);
    }
}

// A block that a correct PLC answers in full: a known area, a real station,
// and a count the frame's quantity field can carry.
// Whether the test PLC's reply to the read is good: the reply's one-byte
// byte count must name its data length, so a block of more than 255 data
// bytes (128 registers and up) has no good reply.
bool Readable(const RW_VAR& v)
{
    if (!BitArea(v.area) && !WordArea(v.area)) return false;
    if (v.station < 0 || v.station > 255 || v.count < 0) return false;
    return (BitArea(v.area) ? v.count : 2 * int64_t{v.count}) <= 255;
}

void CheckStored(const RW_VAR& v)
{
    const Morvatic& d = PLC_driver;
    const bool multi = info.multiStation != 0;
    if (BitArea(v.area)) {
        for (int64_t i = 0; i < v.count; ++i) {
            const int64_t first = int64_t{v.address} + 8 * i;
            if (first >= kAreaBits) break;
            const unsigned want = PlcByte(v.station, v.area, first);
            if (!multi) {
                FUZZ_CHECK(d.bitImage[v.area][first / 8] == want, "bit byte %lld of area %d", (long long)(first / 8),
                           v.area);
            } else {
                const QByteArray* r = StoreRecord(v.station, v.area, int(first));
                FUZZ_CHECK(r && r->size() == 1 && U8(*r, 0) == want, "record (%d, %d, %lld)", v.station, v.area,
                           (long long)first);
            }
        }
    } else {
        for (int64_t k = 0; k < v.count; ++k) {
            const int64_t word = int64_t{v.address} + k;
            if (word >= kWordAreaWords) break;
            const uint16_t want = PlcWord(v.station, v.area, word);
            if (!multi) {
                FUZZ_CHECK(d.wordImage[v.area - 3][word] == want, "word %lld of area %d", (long long)word, v.area);
            } else {
                const QByteArray* r = StoreRecord(v.station, v.area, int(word));
                FUZZ_CHECK(r && r->size() == 2 && (U8(*r, 0) | U8(*r, 1) << 8) == want, "record (%d, %d, %lld)",
                           v.station, v.area, (long long)word);
            }
        }
    }
}

void Poll(FuzzedDataProvider& in)
{
    Morvatic& d = PLC_driver;
    const bool remote = info.remoteMode != 0;
    const int turns = in.ConsumeIntegralInRange<int>(0, 16);
    int nulls = 0;
    // Replies stored per input, in bits or words: a block of a whole area costs
    // a lookup per word in the per-station store, so polling ends at 8192.
    int64_t budget = 8192;
    for (int t = 0; t < turns; ++t) {
        if (!d.readList.isEmpty()) {
            const RW_VAR& next = d.readList.first();
            budget -= std::max<int64_t>(next.count, 0) * (BitArea(next.area) ? 8 : 1);
            if (budget < 0) break;
        }
        Protocol* frame = ComCommunication();
        if (!frame) {
            // An entry of a known area and a count of 0 or more always gets a frame.
            bool buildable = false;
            for (const RW_VAR& e : d.readList)
                buildable = buildable || ((BitArea(e.area) || WordArea(e.area)) && e.count >= 0);
            FUZZ_CHECK(!buildable || ++nulls <= d.readList.size(), "polling stalled with %d entries",
                       d.readList.size());
            continue;
        }
        nulls = 0;
        const RW_VAR request = frame->var;
        PlcStation(request.station & 0xFF);  // the station byte on the wire
        // The test PLC adds a remote request's 32-bit address to its table base
        // as an int; such requests lie far outside every area and get no answer.
        const bool answered = !remote || request.address <= INT_MAX - 40017;
        QByteArray reply = answered ? Plc().Answer(frame->frame.left(frame->sendLength), remote) : QByteArray();
        const int result = DataCom(&reply, reply.size())->result;
        FUZZ_TRACE("read area %d address %d count %d station %d: result %d\n", request.area, request.address,
                   request.count, request.station, result);
        if (!answered || !Readable(request)) continue;
        FUZZ_CHECK(result == 1, "good reply to area %d address %d count %d station %d gave %d", request.area,
                   request.address, request.count, request.station, result);
        if (request.station != 0) CheckStored(request);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (int id = 0; id < 256; ++id) Plc().station(id);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    ResetDriver();
    std::memset(&info, 0, sizeof(info));
    info.blockSize = AnyInt(in, 130);
    static const int kStations[] = {1, 2, 0, 255, 256, -1};
    info.defaultStation = in.ConsumeBool() ? in.PickValueInArray(kStations) : in.ConsumeIntegral<int>();
    info.multiStation = in.ConsumeBool();
    info.remoteMode = in.ConsumeBool();
    info.localLinkId = in.ConsumeIntegralInRange<int>(-1, 3);
    info.retryLimit = in.ConsumeIntegralInRange<int>(0, 2);
    SetComInfo(&info);

    const int rebuilds = in.ConsumeIntegralInRange<int>(1, 2);
    for (int r = 0; r < rebuilds; ++r) {
        QList<VarDesc> list;
        const int n = in.ConsumeIntegralInRange<int>(0, 24);
        for (int i = 0; i < n; ++i) list.append(AnyDesc(in, i));
        LimitBlocks(&list);
        PLC_driver.readProgress = 5;
        info.readCycleDone = 1;
        for (const VarDesc& v : list)
            FUZZ_TRACE("  variable area %d station %d text '%s' (%d) count %d\n", v.area, v.station,
                       qPrintable(v.addressText), ExpectedAddress(v.area, v.addressText), v.count);
        const int result = ReCreatReadVarList(&list);
        for (const RW_VAR& e : PLC_driver.readList)
            FUZZ_TRACE("  entry area %d station %d address %d count %d\n", e.area, e.station, e.address, e.count);
        FUZZ_TRACE("rebuild of %d variables, blockSize %d, multiStation %d: %d, %d entries\n", list.size(),
                   info.blockSize, info.multiStation, result, PLC_driver.readList.size());
        const bool fresh = !list.isEmpty();
        FUZZ_CHECK(PLC_driver.readProgress == (fresh ? 0 : 5) && info.readCycleDone == (fresh ? 0 : 1),
                   "read cycle after a rebuild");
        CheckList(list, result);
        Poll(in);
    }
    ResetDriver();
    return 0;
}
