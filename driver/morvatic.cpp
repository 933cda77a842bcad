// The driver object, the request scheduler and the reply handling.
#include "morvatic.h"

#include <mutex>
#include <QPair>
#include <QVector>

#include <cstdlib>

Morvatic PLC_driver;
int32_t LB = 0;
int32_t LW = 0;
int32_t RWI = 0;

// The key is three int32 with no padding, so its bytes are its value.
// A few multiplications instead of hashing the key's bytes: QHash takes the
// value modulo a prime bucket count, which spreads these well.
uint qHash(const ExtendKey& key, uint seed)
{
    uint h = uint(key.station);
    h = h * 31u + uint(key.area);
    h = h * 1000003u + uint(key.address);
    return h ^ seed;
}

namespace {
thread_local bool holdsListLock = false;
}

ListLock::ListLock()
{
    PLC_driver.listMutex.lock();
    holdsListLock = true;
}

ListLock::~ListLock()
{
    holdsListLock = false;
    PLC_driver.listMutex.unlock();
}

bool HoldsListLock() { return holdsListLock; }

#ifdef MORVATIC_LOCK_CHECK
void AssertListsLocked()
{
    if (!holdsListLock) std::abort();
}
#endif

void passRetValue(const RW_VAR& source, RW_VAR& target)
{
    target = source;
    target.data.clear();
}

namespace {

constexpr int kBurstLimit = 4;  // "4 or less": five requests in a row

// Result kinds, turned into codes by GetDriverReturnValue.
enum ResultKind {
    kLocalOk = 0,
    kLocalCheckFailed = 1,
    kLocalNoReply = 2,
    kLocalWrongLength = 3,
    kRemoteOk = 4,
    kRemoteCheckFailed = 5,
    kRemoteNoReply = 6,
    kRemoteWrongLength = 7,
    kNoFrame = -1,  // no head frame to judge a reply against: code 200
};

constexpr int kStatusDone = 1;
constexpr int kStatusFailed = 2;

using RequestId = QPair<int32_t, int32_t>;  // (channel, requestTag) of a once-read request

bool IsLocal(const RW_VAR& var) { return var.linkId == PLC_driver.settings->localLinkId; }

RequestId IdOf(const RW_VAR& var) { return qMakePair(var.channel, var.requestTag); }

void Notify(const RW_VAR& var, int status)
{
    Morvatic& d = PLC_driver;
    if (d.callback) d.callback(d.settings->callbackChannel, var.channel, var.requestTag, status);
}

// True when no entry behind the head of onceReadList belongs to the head's request.
bool HeadIsLastBlock()
{
    const QList<RW_VAR>& list = PLC_driver.onceReadList;
    const RequestId id = IdOf(list.first());
    for (int i = 1; i < list.size(); ++i)
        if (IdOf(list.at(i)) == id) return false;
    return true;
}

// Removes every entry of onceReadList that belongs to the request id.
void RemoveBlocksOf(const RequestId& id)
{
    QList<RW_VAR>& list = PLC_driver.onceReadList;
    for (int i = list.size() - 1; i >= 0; --i)
        if (IdOf(list.at(i)) == id) list.removeAt(i);
}

// Removes the entries of the list that the predicate selects, keeping the order of the others.
template <typename Predicate>
void RemoveIf(QList<RW_VAR>& list, Predicate selected)
{
    for (int i = list.size() - 1; i >= 0; --i)
        if (selected(list.at(i))) list.removeAt(i);
}

// Once-read requests that failed for good during one reply: each is reported
// once, with status 2, and leaves the list with all of its blocks.
class FailedRequests {
public:
    void Report(const RW_VAR& block)
    {
        const RequestId id = IdOf(block);
        if (!IsLocal(block) || reported_.contains(id)) return;
        reported_.append(id);
        Notify(block, kStatusFailed);
    }
    void MarkReported(const RW_VAR& block) { reported_.append(IdOf(block)); }
    const QVector<RequestId>& ids() const { return reported_; }

private:
    QVector<RequestId> reported_;
};

// A request for which no frame could be built is finished at once, so that it
// never holds back the entries behind it. Runs with listMutex held.
void FinishUnbuilt(int source)
{
    AssertListsLocked();
    Morvatic& d = PLC_driver;
    switch (source) {
    case kSourceRead: d.readList.append(d.readList.takeFirst()); break;
    case kSourceWrite: d.writeList.removeFirst(); break;
    case kSourceOnceRead:
        if (IsLocal(d.onceReadList.first()) && HeadIsLastBlock()) Notify(d.onceReadList.first(), kStatusFailed);
        d.onceReadList.removeFirst();
        break;
    }
}

void BuildWrite(RW_VAR* var)
{
    if (PLC_driver.settings->remoteMode == 0)
        WriteRegister(var);
    else
        Remote_WriteVar(var);
}

void BuildRead(RW_VAR* var)
{
    if (PLC_driver.settings->remoteMode == 0)
        ReadRegister(var);
    else
        Remote_ReadVar(var);
}

// Chooses the next request and has its frame built. Runs with listMutex held
// and an empty frameQueue.
void TakeNextRequest()
{
    AssertListsLocked();
    Morvatic& d = PLC_driver;
    if (!d.writeList.isEmpty() && d.writeBurst <= kBurstLimit) {
        d.currentSource = kSourceWrite;
        BuildWrite(&d.writeList.first());
        ++d.writeBurst;
    } else if (!d.onceReadList.isEmpty() && d.onceBurst <= kBurstLimit) {
        d.currentSource = kSourceOnceRead;
        BuildRead(&d.onceReadList.first());
        ++d.onceBurst;
    } else if (!d.readList.isEmpty()) {
        d.currentSource = kSourceRead;
        BuildRead(&d.readList.first());
        d.writeBurst = 0;
        d.onceBurst = 0;
    } else {
        d.writeBurst = 0;
        d.onceBurst = 0;
        d.settings->readCycleDone = 1;
        return;
    }
    if (d.frameQueue.isEmpty()) FinishUnbuilt(d.currentSource);
}

// Counts a finished local-area request towards the end of the read cycle.
void CountTowardsReadCycle()
{
    Morvatic& d = PLC_driver;
    if (d.settings->readCycleDone != 0) return;
    if (++d.readProgress > d.readList.size()) {
        d.readProgress = 0;
        d.settings->readCycleDone = 1;
    }
}

// Whether entry is the request that frame copy was built from: every field
// the host or the driver gives a request, apart from the result it collects
// and the value bytes.
bool SameRequest(const RW_VAR& entry, const RW_VAR& built)
{
    return entry.channel == built.channel && entry.requestTag == built.requestTag &&
           entry.operation == built.operation && entry.remoteMode == built.remoteMode && entry.linkId == built.linkId &&
           entry.label == built.label && entry.addressText == built.addressText && entry.area == built.area &&
           entry.address == built.address && entry.station == built.station && entry.count == built.count &&
           entry.extra1 == built.extra1 && entry.extra2 == built.extra2;
}

// Whether the list's head is still the request the frame went out for. A
// rebuilding of readList between ComCommunication and DataCom replaces it.
bool HeadIs(const QList<RW_VAR>& list, const RW_VAR& built)
{
    return !list.isEmpty() && SameRequest(list.first(), built);
}

// Copies the frame's own request into reply, and takes that request out of
// its list (a cyclic read goes to the back) when it is still the list's head.
// Runs with listMutex held.
void FinishRequest(const RW_VAR& built, bool local, FailedRequests& failed)
{
    AssertListsLocked();
    Morvatic& d = PLC_driver;
    passRetValue(built, d.reply);
    switch (d.currentSource) {
    case kSourceRead:
        if (HeadIs(d.readList, built)) d.readList.append(d.readList.takeFirst());
        return;
    case kSourceWrite:
        if (HeadIs(d.writeList, built)) d.writeList.removeFirst();
        return;
    case kSourceOnceRead: {
        if (!HeadIs(d.onceReadList, built)) return;
        const RW_VAR& head = d.onceReadList.first();
        if (local && HeadIsLastBlock()) {
            Notify(head, d.commFailed ? kStatusFailed : kStatusDone);
            failed.MarkReported(head);
        } else if (d.commFailed) {
            failed.Report(head);
        }
        d.onceReadList.removeFirst();
        return;
    }
    }
}

// After a failure for good: drops the pending writes and once-reads (all of
// them, or the failed station's), and reports every once-read request that
// loses blocks. Runs with listMutex held.
void DropPending(FailedRequests& failed)
{
    AssertListsLocked();
    Morvatic& d = PLC_driver;
    const bool perStation = d.settings->multiStation != 0;
    const int32_t station = d.reply.station;
    auto dropped = [&](const RW_VAR& v) { return !perStation || v.station == station; };
    for (const RW_VAR& v : qAsConst(d.onceReadList))
        if (dropped(v)) failed.Report(v);
    RemoveIf(d.onceReadList, dropped);
    for (const RequestId& id : failed.ids()) RemoveBlocksOf(id);
    RemoveIf(d.writeList, dropped);
}

// The length checks that come before the reply check; -1 when they pass.
int LengthKind(int length, ResultKind noReply, ResultKind wrongLength)
{
    const Protocol& head = PLC_driver.frameQueue.first();
    if (length == 0 && head.replyLength != 0) return noReply;
    if (head.replyLength != length && head.replyLength != -1) return wrongLength;
    return -1;
}

void StoreReply(QByteArray* reply)
{
    std::lock_guard<std::mutex> lock(PLC_driver.dataMutex);
    SaveToLocalDataErea(reply);
}

}  // namespace

int SwitchErrorReturn(int base)
{
    const QList<Protocol>& queue = PLC_driver.frameQueue;
    const int32_t channel = queue.isEmpty() ? -1 : queue.first().var.channel;
    return base + ((channel >= 0 && channel < kChannelsWithOwnCode) ? channel + 1 : 1);
}

int GetDriverReturnValue(int kind)
{
    switch (kind) {
    case kLocalOk: return kResultOk;
    case kLocalCheckFailed: return SwitchErrorReturn(kBaseLocalCheckFailed);
    case kLocalNoReply: return SwitchErrorReturn(kBaseLocalNoReply);
    case kLocalWrongLength: return SwitchErrorReturn(kBaseLocalWrongLength);
    case kRemoteOk: return kResultRemoteOk;
    case kRemoteCheckFailed: return SwitchErrorReturn(kBaseRemoteCheckFailed);
    case kRemoteNoReply: return SwitchErrorReturn(kBaseRemoteNoReply);
    case kRemoteWrongLength: return SwitchErrorReturn(kBaseRemoteWrongLength);
    default: return kResultUnknown;
    }
}

int DealDataOfLocalArea(QByteArray* reply, int length)
{
    if (PLC_driver.frameQueue.isEmpty()) return GetDriverReturnValue(kNoFrame);
    int kind = LengthKind(length, kLocalNoReply, kLocalWrongLength);
    if (kind >= 0) return GetDriverReturnValue(kind);
    switch (CheckGetData(reply, length)) {
    case kCheckGoodRead: StoreReply(reply); return GetDriverReturnValue(kLocalOk);
    case kCheckGoodWrite: return GetDriverReturnValue(kLocalOk);
    default: return GetDriverReturnValue(kLocalCheckFailed);
    }
}

int DealDataOfRemoteArea(QByteArray* reply, int length)
{
    if (PLC_driver.frameQueue.isEmpty()) return GetDriverReturnValue(kNoFrame);
    int kind = LengthKind(length, kRemoteNoReply, kRemoteWrongLength);
    if (kind >= 0) return GetDriverReturnValue(kind);
    if (CheckGetData(reply, length) == kCheckFailed) return GetDriverReturnValue(kRemoteCheckFailed);
    if (PLC_driver.frameQueue.first().var.extra1 != kStoreRemoteReply) return GetDriverReturnValue(kRemoteOk);
    StoreReply(reply);
    // framesDone is 0 here whenever the driver alone sets it: every builder
    // sets it to 0, and DataCom counts the frame only after this check. The
    // settings record is the host's, though, and a host that has set the field
    // to 1 gets the stored reply acknowledged as kind 4.
    return GetDriverReturnValue(PLC_driver.settings->framesDone == 1 ? kRemoteOk : kLocalOk);
}

// Null without settings, and from the completion callback.
Protocol* ComCommunication()
{
    Morvatic& d = PLC_driver;
    if (!d.settings || HoldsListLock()) return nullptr;
    ListLock lock;
    if (d.frameQueue.isEmpty()) TakeNextRequest();
    return d.frameQueue.isEmpty() ? nullptr : &d.frameQueue.first();
}

// Null without settings, and from the completion callback: no reply is judged
// and the frame stays at the head of frameQueue.
RW_VAR* DataCom(QByteArray* reply, int length)
{
    Morvatic& d = PLC_driver;
    if (!d.settings || HoldsListLock()) return nullptr;
    ComInfo& settings = *d.settings;
    d.reply.result = kResultOk;
    if (d.frameQueue.isEmpty()) return &d.reply;

    QByteArray none;
    if (!reply) reply = &none;
    const bool local = IsLocal(d.frameQueue.first().var);
    const int code = local ? DealDataOfLocalArea(reply, length) : DealDataOfRemoteArea(reply, length);

    // A success leaves retryCount as it is, deliberately: only running out of
    // repeats sets it back to 0, so failures count against retryLimit across
    // the successes between them, as the host's settings have always meant.
    const RW_VAR built = d.frameQueue.first().var;
    if (code == kResultOk || code == kResultRemoteOk) {
        d.commFailed = false;
        d.frameQueue.removeFirst();
        ListLock lock;
        // Every builder sets framesTotal to 1, so a request is finished by its
        // one frame; a host that writes framesTotal in its record (it owns it)
        // gets the frames below it answered without finishing the request.
        if (++settings.framesDone < settings.framesTotal) {
            d.reply.result = code;
            return &d.reply;
        }
        if (local) CountTowardsReadCycle();
        FailedRequests failed;
        FinishRequest(built, local, failed);
        d.reply.result = code;
        return &d.reply;
    }

    ListLock lock;
    d.readProgress = 0;
    d.commFailed = true;
    settings.readCycleDone = 0;
    if (++settings.retryCount <= settings.retryLimit) {
        d.reply.result = kResultRepeat;
        return &d.reply;
    }
    settings.retryCount = 0;
    d.frameQueue.clear();
    FailedRequests failed;
    FinishRequest(built, local, failed);
    DropPending(failed);
    d.reply.result = code;
    return &d.reply;
}
