// Setup exports, address parsing, the request lists and the read-list rebuilding.
#include "Func_Areas.h"
#include "morvatic.h"

#include <QStringList>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

// A null record leaves the driver without settings: until the next record, the list,
// rebuilding, data-access and exchange exports do nothing. From the completion callback the
// settings stay: the exchange that runs the callback goes on using them.
void SetComInfo(ComInfo* info)
{
    if (HoldsListLock()) return;
    if (info) info->resetWord1 = 0;
    PLC_driver.settings = info;
    if (info) info->resetWord2 = 0;
}

void RegistCallBackFuncIntf(CallBackFunc callback, int32_t context)
{
    PLC_driver.callbackContext = context;
    PLC_driver.callback = callback;
}

void FlashLocalRegister(int32_t lb, int32_t lw, int32_t rwi)
{
    LB = lb;
    LW = lw;
    RWI = rwi;
}

int QueryFinishFlag() { return 1; }

int BlockSizeOrOne(const ComInfo* info) { return info->blockSize < 1 ? 1 : info->blockSize; }

namespace {

// The merging write path and the splitting once-read path stop appending here.
constexpr int kListCap = 1024;

// Last address of an area: bit 65543 of a bit area, word 65535 by the word rule.
int64_t LastAddress(int area)
{
    return TakesWordRule(area) ? int64_t{kWordAreaWords} - 1 : int64_t{kBitAreaBytes} * 8 - 1;
}

// blockSize * 8 bits, kept within int.
int BitLimit(const ComInfo* info)
{
    return static_cast<int>(std::min<int64_t>(int64_t{BlockSizeOrOne(info)} * 8, INT_MAX));
}

// Cuts `count` units from `start` into blocks of `size` units, `step` addresses apart, and calls
// emit(address, count) for each; the last block takes the remainder. A count of 0 gives no block,
// a negative count one block of that count. Blocks after the first stop at the end of the area:
// they would read nothing the image holds, and stopping there bounds the number of blocks and
// keeps every address within int.
template <typename Emit>
void ForEachBlock(int area, int start, int count, int size, int64_t step, Emit emit)
{
    if (count < 0) {
        emit(start, count);
        return;
    }
    const int blocks = count / size + (count % size != 0 ? 1 : 0);
    for (int k = 0; k < blocks; ++k) {
        const int64_t address = start + k * step;
        if (k > 0 && address > LastAddress(area)) return;
        emit(static_cast<int>(address), k == blocks - 1 ? count - k * size : size);
    }
}

// Shapes a read by its area from its converted address and returns the address step between its
// blocks: a bit area reads whole bytes from a multiple of 8, an area of the word rule words.
// A bit read takes (bits / 8) + 1 bytes, one byte more than it needs when its bits end on a
// byte boundary. Deliberate: it is the request the PLC has always been sent, and a bit area's
// 8193rd byte takes the extra byte of a read that ends at bit 65535.
int64_t ShapeRead(RW_VAR* var, int converted, int size)
{
    var->address = converted;
    if (TakesWordRule(var->area)) return size;
    var->address = converted & ~7;
    var->count = static_cast<int>((int64_t{var->count} + converted % 8) / 8 + 1);
    return int64_t{size} * 8;
}

bool SameWrite(const RW_VAR& a, const RW_VAR& b)
{
    return a.station == b.station && a.area == b.area && a.address == b.address && a.count == b.count;
}

bool SameOnceRead(const RW_VAR& a, const RW_VAR& b)
{
    return a.channel == b.channel && a.requestTag == b.requestTag && a.station == b.station && a.area == b.area &&
           a.address == b.address && a.count == b.count;
}

// The list exports do nothing without settings, and on the thread that holds listMutex (the
// completion callback's), where taking it again would never return.
bool ListsUsable() { return PLC_driver.settings && !HoldsListLock(); }

bool IsQueuedOnceRead(const RW_VAR& var)
{
    for (const RW_VAR& entry : PLC_driver.onceReadList)
        if (SameOnceRead(entry, var)) return true;
    return false;
}

// Appends a copy of `entry` to readList as a new block with the given extent.
void AppendBlock(const RW_VAR& entry, int64_t address, int64_t count)
{
    RW_VAR block = entry;
    block.address = static_cast<int>(address);
    block.count = static_cast<int>(count);
    AssertListsLocked();
    AppendReadVar(&block);
}

void SetLastBlockCount(int64_t count)
{
    AssertListsLocked();
    PLC_driver.readList.last().count = static_cast<int>(count);
}

// The fields that every cyclic read entry shares.
RW_VAR ReadTemplate(const ComInfo* info)
{
    RW_VAR t;
    t.channel = 0;
    t.requestTag = -1;
    t.operation = kOperationRead;
    t.remoteMode = info->remoteMode;
    t.linkId = info->localLinkId;
    return t;
}

// Fills the template from one description. False when its address text gives no valid address
// or its area is none of 0 to 5: such an entry could never be served, and at the head of
// readList it would stop the cyclic reads. False as well for a negative count, which names
// nothing to read: merged with its neighbours, its piece would shrink the block it joins, so
// that the variables before it were no longer read.
bool FillFromDesc(RW_VAR* t, const VarDesc& desc, int station)
{
    const int converted = StringAddressToInt(desc.area, desc.addressText);
    if (converted < 0 || desc.count < 0 || !IsKnownArea(desc.area)) return false;
    t->station = station;
    t->label = desc.label;
    t->addressText = desc.addressText;
    t->area = desc.area;
    t->address = converted;
    t->count = desc.count;
    return true;
}

// One station: a group per area, merged in area order 0 to 5. Returns 0 whatever readList then
// holds, unlike the multi-station path: the result the host has always had from this path, kept
// on purpose for its contract.
int RebuildSingleStation(const QList<VarDesc>& list, RW_VAR t)
{
    const ComInfo* info = PLC_driver.settings;
    const int words = BlockSizeOrOne(info);
    const int bits = BitLimit(info);
    QList<RW_VAR> areas[kAreaCount];
    for (const VarDesc& desc : list) {
        if (!FillFromDesc(&t, desc, info->defaultStation)) continue;
        // Input/coil bits are cut at blockSize bits, as they always were; the merge joins their
        // pieces again.
        const bool cutAtBitLimit = t.area == kAreaInputBits || t.area == kAreaCoils;
        WhetherGroup(t.count, cutAtBitLimit ? bits : words, &t, &areas[t.area]);
    }
    int index = 0;
    for (int area = 0; area < kAreaCount; ++area) {
        Bubble_Sort(&areas[area]);
        index = IsBitArea(area) ? BitVarReCreat(&areas[area], bits, index) : WordVarReCreat(&areas[area], words, index);
    }
    return 0;
}

// Several stations: pieces grouped by station + 255 * area, groups in the order their keys first
// occur. Within a group the newest piece comes first, so that among equal addresses the later
// variable names the block. The key joins station 255 of area a with station 0 of area a + 1;
// such a group is split by area (ascending) and each part merged by its own area's rule, so that
// no block mixes areas or stations.
int RebuildMultiStation(const QList<VarDesc>& list, RW_VAR t)
{
    Morvatic& d = PLC_driver;
    const int size = BlockSizeOrOne(d.settings);
    const int bits = BitLimit(d.settings);
    QHash<int, QList<RW_VAR>> groups;
    QList<int> keys;
    for (const VarDesc& desc : list) {
        if (!FillFromDesc(&t, desc, desc.station)) continue;
        const int key = t.station + 255 * t.area;
        QList<RW_VAR>& group = groups[key];
        const int64_t step = ShapeRead(&t, t.address, size);
        ForEachBlock(t.area, t.address, t.count, size, step, [&](int address, int count) {
            t.address = address;
            t.count = count;
            if (group.isEmpty()) keys.append(key);
            group.append(t);
        });
    }
    int index = 0;
    for (int key : keys) {
        const QList<RW_VAR>& group = groups[key];
        for (int area = 0; area < kAreaCount; ++area) {
            QList<RW_VAR> part;
            for (auto it = group.crbegin(); it != group.crend(); ++it)
                if (it->area == area) part.append(*it);
            if (part.isEmpty()) continue;
            Bubble_Sort(&part);
            index = IsBitArea(area) ? ByteVarReCreat(&part, bits, index) : WordVarReCreat(&part, size, index);
        }
    }
    return d.readList.size();
}

}  // namespace

// Bit areas: "byte.bit", giving byte * 8 + bit (neither part limited). Any other number, by the
// word rule: one number counting half-words, giving number / 2. Parts that do not convert count
// as 0. A bit text without "." gives -1, and so does a bit number beyond the range of int.
// The export takes the text by value: its signature is part of the ABI.
int StringAddressToInt(int area, QString text)  // NOLINT(performance-unnecessary-value-param)
{
    if (TakesWordRule(area)) return text.toInt(nullptr, 10) / 2;
    const QString separator = QStringLiteral(".");
    if (text.indexOf(separator, 0, Qt::CaseSensitive) < 0) return -1;
    const QStringList parts = text.split(separator, Qt::KeepEmptyParts, Qt::CaseSensitive);
    const int64_t bit = int64_t{parts[0].toInt(nullptr, 10)} * 8 + parts[1].toInt(nullptr, 10);
    return bit < INT_MIN || bit > INT_MAX ? -1 : static_cast<int>(bit);
}

int PLCAddressChangeIntef(int area, QString* text) { return text ? StringAddressToInt(area, *text) : -1; }

int AppendReadVar(RW_VAR* var)
{
    PLC_driver.readList.append(*var);
    return PLC_driver.readList.size();
}

int AddListReadVar(RW_VAR* var)
{
    if (!var || !ListsUsable()) return 0;
    ListLock lock;
    AssertListsLocked();
    return AppendReadVar(var);
}

// mode 1 appends; any other mode lets the record replace the first pending write to the same
// station, area, address and count (never the head, which may be on the wire), or appends it
// while the list holds fewer than kListCap entries.
int AddListWriteVar(RW_VAR* var, int mode)
{
    if (!var || !ListsUsable()) return 0;
    ListLock lock;
    AssertListsLocked();
    QList<RW_VAR>& list = PLC_driver.writeList;
    if (mode != 1 && list.size() > 1) {
        for (int i = 1; i < list.size(); ++i) {
            if (SameWrite(list.at(i), *var)) {
                list[i] = *var;
                return list.size();
            }
        }
        if (list.size() >= kListCap) return list.size();
    }
    list.append(*var);
    return list.size();
}

// mode 1 appends the record as it is. Otherwise the record is shaped for reading, split into
// blocks of blockSize units and each block queued unless the same request already holds it or
// the list is full; the record keeps the last block's values. 0 when the address text gives no
// valid address or the area is none of 0 to 5 (nothing is queued and the record is unchanged).
int AddListOnceReadVar(RW_VAR* var, int mode)
{
    if (!var || !ListsUsable()) return 0;
    Morvatic& d = PLC_driver;
    if (mode == 1) {
        ListLock lock;
        AssertListsLocked();
        d.onceReadList.append(*var);
        return d.onceReadList.size();
    }
    const int converted = StringAddressToInt(var->area, var->addressText);
    if (converted < 0 || !IsKnownArea(var->area)) return 0;
    var->extra2 = 0;
    var->extra1 = 0;
    if (d.settings->multiStation == 0) var->station = d.settings->defaultStation;
    const int size = BlockSizeOrOne(d.settings);
    const int64_t step = ShapeRead(var, converted, size);

    ListLock lock;
    AssertListsLocked();
    ForEachBlock(var->area, var->address, var->count, size, step, [&](int address, int count) {
        var->address = address;
        var->count = count;
        if (d.onceReadList.size() < kListCap && !IsQueuedOnceRead(*var)) d.onceReadList.append(*var);
    });
    return d.onceReadList.size();
}

int ReCreatReadVarList(QList<VarDesc>* list)
{
    if (!ListsUsable()) return 0;
    Morvatic& d = PLC_driver;
    ListLock lock;
    AssertListsLocked();
    d.readList.clear();
    if (!list || list->isEmpty()) return 0;
    d.readProgress = 0;
    d.settings->readCycleDone = 0;
    const RW_VAR t = ReadTemplate(d.settings);
    return d.settings->multiStation == 0 ? RebuildSingleStation(*list, t) : RebuildMultiStation(*list, t);
}

// Appends the piece unchanged when count fits the limit, else pieces of `limit` units (the last
// takes the remainder), leaving the piece record at the last one.
void WhetherGroup(int count, int limit, RW_VAR* piece, QList<RW_VAR>* target)
{
    limit = std::max(limit, 1);  // no division by zero
    if (count <= limit) {
        target->append(*piece);
        return;
    }
    ForEachBlock(piece->area, piece->address, count, limit, limit, [&](int address, int n) {
        piece->address = address;
        piece->count = n;
        target->append(*piece);
    });
}

// Ascending by address, stable. The (address, position) pairs are sorted, positions breaking
// ties, and the entries then swapped into place along the cycles of that permutation; a swap
// exchanges only the list's references to two entries, not their contents.
void Bubble_Sort(QList<RW_VAR>* list)
{
    const int n = list->size();
    std::vector<std::pair<int, int>> order(n);
    for (int i = 0; i < n; ++i) order[i] = {list->at(i).address, i};
    std::sort(order.begin(), order.end());
    // Position k takes the entry that stood at order[k].second; a placed position points at itself.
    for (int start = 0; start < n; ++start) {
        int k = start;
        while (order[k].second != start) {
            const int from = order[k].second;
            list->swapItemsAt(k, from);
            order[k].second = k;
            k = from;
        }
        order[k].second = k;
    }
}

// Word groups, sorted: an entry that reaches past the current block extends it (gap included)
// while the block stays within `limit` words, and otherwise opens a new block.
int WordVarReCreat(QList<RW_VAR>* group, int limit, int index)
{
    int64_t start = 0;
    int64_t end = 0;
    for (int i = 0; i < group->size(); ++i) {
        const RW_VAR& e = group->at(i);
        const int64_t reach = int64_t{e.address} + e.count;
        if (i > 0 && e.address < end && reach <= end) continue;  // inside the block
        if (i == 0 || reach - start > limit) {
            AppendBlock(e, e.address, e.count);
            start = e.address;
            end = reach;
            ++index;
        } else {
            end = reach;
            SetLastBlockCount(end - start);
        }
    }
    return index;
}

// Bit groups, sorted, in bits: blocks start at a multiple of 8 and count bytes. The first block
// is sized exactly; later blocks and extensions take (bits / 8) + 1 bytes, so a block ending on
// a byte boundary reads one byte more and a block can reach blockSize + 1 bytes. The extra byte
// is deliberate, kept as the PLC has always been asked: do not trim it.
int BitVarReCreat(QList<RW_VAR>* group, int limit, int index)
{
    int64_t start = 0;
    int64_t end = 0;
    for (int i = 0; i < group->size(); ++i) {
        const RW_VAR& e = group->at(i);
        const int64_t reach = int64_t{e.address} + e.count;
        if (i > 0 && e.address < end && reach <= end) continue;  // inside the block
        int64_t bytes = 0;
        if (i == 0 || reach - start > limit) {
            const int64_t bits = e.address % 8 + int64_t{e.count};
            bytes = bits / 8 + (i > 0 || bits % 8 != 0 ? 1 : 0);
            start = e.address & ~7;
            AppendBlock(e, start, bytes);
            ++index;
        } else {
            bytes = (reach - start) / 8 + 1;
            SetLastBlockCount(bytes);
        }
        end = start + 8 * bytes;
    }
    return index;
}

// Bit groups of the multi-station rebuild, sorted; each piece already starts at a multiple of 8
// and counts bytes. The first piece opens a block; a piece ending within the current block adds
// nothing; one reaching further extends the block to its own end while the block then spans at
// most `limit` bits, and otherwise opens a new block as it is. Counts stay exact, every byte of
// every piece lies in a block, and a join never spans more than the limit.
int ByteVarReCreat(QList<RW_VAR>* group, int limit, int index)
{
    int64_t start = 0;
    int64_t end = 0;
    for (int i = 0; i < group->size(); ++i) {
        const RW_VAR& e = group->at(i);
        const int64_t reach = int64_t{e.address} + 8 * int64_t{e.count};
        if (i > 0 && reach <= end) continue;  // inside the block
        if (i == 0 || reach - start > limit) {
            AppendBlock(e, e.address, e.count);
            start = e.address;
            ++index;
        } else {
            SetLastBlockCount((reach - start) / 8);
        }
        end = reach;
    }
    return index;
}
