// Requests of any shape, queued the ways a host queues them, then exchange
// turns whose replies come from the input: bytes of any length, a stated
// length that may disagree with them, and on request a reply with a valid CRC
// and the expected length, so that the storing runs.
//
// Besides the sanitizers, each turn checks the result code against the
// reply rules worked out here independently (lengths, CRC, and that the reply
// names its request), that a failed frame stays queued
// while it is repeated, that a stored reply landed where its request says,
// that the pending requests of a failed link are dropped, and that every frame
// handed out carries a valid checksum.
#include "fuzz_common.h"

#include <algorithm>
#include <vector>

namespace {

ComInfo info;
ComInfo initial;

void OnDone(int callbackChannel, int channel, int tag, int status)
{
    FUZZ_TRACE("callback (%d, %d, %d, %d)\n", callbackChannel, channel, tag, status);
    FUZZ_CHECK(callbackChannel == info.callbackChannel, "callback channel %d", callbackChannel);
    FUZZ_CHECK(status == 1 || status == 2, "callback status %d", status);
}

RW_VAR AnyRequest(FuzzedDataProvider& in)
{
    RW_VAR v;
    static const int kChannels[] = {0, 1, 3, 11, 12, -1};
    v.channel = in.ConsumeBool() ? in.PickValueInArray(kChannels) : in.ConsumeIntegral<int>();
    v.requestTag = AnyInt(in, 5);
    static const int kOperations[] = {0, 0, 1, 1, 2, -1};
    v.operation = in.PickValueInArray(kOperations);
    v.remoteMode = info.remoteMode;
    v.linkId = in.ConsumeIntegralInRange<int>(0, 3) != 0 ? info.localLinkId : AnyInt(in, 4);
    v.area = AnyArea(in);
    v.address = AnyInt(in, 400);
    v.station = AnyStation(in);
    v.count = AnyInt(in, 130);
    static const int kExtra[] = {0, -1};
    v.extra1 = in.ConsumeIntegralInRange<int>(0, 3) != 0 ? in.PickValueInArray(kExtra) : in.ConsumeIntegral<int>();
    v.extra2 = in.ConsumeBool() ? 0 : in.ConsumeIntegral<int>();
    v.addressText = AnyAddressText(in, v.area);
    v.label = QStringLiteral("v");
    v.data = AnyValueBytes(in, 300);
    return v;
}

// Queues one request the way a host would.
void QueueRequest(FuzzedDataProvider& in)
{
    Morvatic& d = PLC_driver;
    const int kind = in.ConsumeIntegralInRange<int>(0, 6);
    const int block = std::max(info.blockSize, 1);
    RW_VAR v = AnyRequest(in);
    FUZZ_TRACE("queue kind %d: area %d address %d count %d station %d text '%s' data %d bytes\n", kind, v.area,
               v.address, v.count, v.station, qPrintable(v.addressText), v.data.size());
    switch (kind) {
    case 0: {
        const int n = AddListReadVar(&v);
        FUZZ_CHECK(n == d.readList.size(), "AddListReadVar gave %d for %d entries", n, d.readList.size());
        break;
    }
    case 1:
    case 2: {
        const int mode = kind == 2 ? 1 : (in.ConsumeBool() ? 0 : in.ConsumeIntegral<int>());
        if (WordArea(v.area) && v.count > 4096 && v.count <= 65535) v.count %= 4097;  // frames of up to 4096 words
        const int n = AddListWriteVar(&v, mode);
        FUZZ_CHECK(n == d.writeList.size(), "AddListWriteVar gave %d for %d entries", n, d.writeList.size());
        break;
    }
    case 3:
    case 4: {
        const int mode = kind == 4 ? 1 : (in.ConsumeBool() ? 0 : in.ConsumeIntegral<int>());
        // Splitting searches the list for each block: at most 16 blocks inside the area.
        if (mode != 1)
            v.count = WithinBudget(v.area, ExpectedAddress(v.area, v.addressText), v.count,
                                   int64_t{16} * block * (BitArea(v.area) ? 8 : 1));
        const int before = d.onceReadList.size();
        const int n = AddListOnceReadVar(&v, mode);
        FUZZ_CHECK(n == 0 || n == d.onceReadList.size(), "AddListOnceReadVar gave %d for %d entries", n,
                   d.onceReadList.size());
        FUZZ_CHECK(mode == 1 || d.onceReadList.size() <= std::max(before, 1024), "onceReadList grew from %d to %d",
                   before, d.onceReadList.size());
        break;
    }
    case 6: {
        // Fills a list cheaply, up to and past the 1024 entries where merging
        // and splitting stop appending.
        const int copies = in.ConsumeIntegralInRange<int>(0, 1100);
        const bool writes = in.ConsumeBool();
        for (int i = 0; i < copies; ++i) writes ? AddListWriteVar(&v, 1) : AddListOnceReadVar(&v, 1);
        break;
    }
    default: {
        // The host's count is never negative. Each queued bit or block costs a
        // list search, each per-station value a lookup: at most 32 requests,
        // or 2048 values, inside the area.
        int count = AnyInt(in, 130);
        if (count < 0) count = -(count + 1);
        const int address = ExpectedAddress(v.area, v.addressText);
        if (info.writeMode == 2)
            count = WithinBudget(v.area, address, count, int64_t{32} * (BitArea(v.area) ? 1 : block));
        else if (info.multiStation != 0)
            count = WithinBudget(v.area, address, count, 2048);
        SetRegisterData(&v.label, v.area, &v.addressText, v.station, &v.data, count, v.channel, v.requestTag);
        break;
    }
    }
}

// Valid replies of up to 8 KiB (4093 words): the CRC of longer ones would cost
// more than the storing it guards.
constexpr int kMaxValidReply = 8192;

struct Expectation {
    int result;
    bool stored;
};

int Shifted(int base, int channel) { return base + ((channel >= 0 && channel <= 11) ? channel + 1 : 1); }

// True when the head went out as a Modbus frame and is answered locally.
bool SentAsModbus(const Protocol& head) { return info.remoteMode == 0 && head.var.linkId == info.localLinkId; }

// Whether the reply names the head's request: a broadcast's cannot; a
// Modbus frame's repeats its station and function (a read's byte count is its
// data length, a write repeats six bytes); any other reply holds the station
// and, for a read, the byte count. An exception never answers.
bool AnswersHead(const Protocol& head, const QByteArray& bytes, int length)
{
    if (head.var.station == 0) return true;
    if (length < 3 || (U8(bytes, 1) & 0x80)) return false;
    const int operation = head.var.operation;
    if (SentAsModbus(head)) {
        if (head.frame.size() < 2 || U8(bytes, 0) != U8(head.frame, 0) || U8(bytes, 1) != U8(head.frame, 1))
            return false;
        if (operation == 1) return length >= 6 && head.frame.size() >= 6 && bytes.left(6) == head.frame.left(6);
        return operation == 0 && U8(bytes, 2) == head.replyDataLength;
    }
    if (U8(bytes, 0) != (uint32_t(head.var.station) & 0xFF)) return false;
    return operation != 0 || U8(bytes, 2) == head.replyDataLength;
}

// What DataCom must answer for this reply to the head frame, by the reply
// rules: the length checks, the CRC over the stated length, the operation,
// the local or remote link, and the repeats.
Expectation Expect(const Protocol& head, const QByteArray& bytes, int length)
{
    const bool local = head.var.linkId == info.localLinkId;
    const int channel = head.var.channel;
    int code = 0;
    bool stored = false;
    if (length == 0 && head.replyLength != 0) {
        code = Shifted(local ? 40 : 140, channel);
    } else if (head.replyLength != length && head.replyLength != -1) {
        code = Shifted(local ? 70 : 170, channel);
    } else {
        int check = 0;
        if (head.var.station == 0 && length == 0) {
            check = 2;
        } else if (length >= 2 && length <= bytes.size()) {
            const uint16_t crc = ReferenceCrc(bytes.constData(), length - 2);
            if (U8(bytes, length - 2) == (crc & 0xFF) && U8(bytes, length - 1) == (crc >> 8) &&
                AnswersHead(head, bytes, length))
                check = head.var.operation == 0 ? 1 : head.var.operation == 1 ? 2 : 0;
        }
        if (local) {
            code = check == 0 ? Shifted(10, channel) : 1;
            stored = check == 1;
        } else if (check == 0) {
            code = Shifted(110, channel);
        } else if (head.var.extra1 != -1) {
            code = 100;
        } else {
            stored = true;
            code = info.framesDone == 1 ? 100 : 1;
        }
    }
    if (code != 1 && code != 100 && info.retryCount + 1 <= info.retryLimit) return {0, false};
    return {code, stored};
}

// The stored reply must be in the image, or in the per-station store, where
// the head request names it: reply bytes the reply holds, elements inside
// their area, addresses that are not negative.
void CheckStored(const Protocol& head, const QByteArray& bytes)
{
    const Morvatic& d = PLC_driver;
    const int area = head.var.area;
    const int64_t address = head.var.address;
    const int64_t h = head.replyHeaderLength;
    const int64_t n = head.replyDataLength;
    const int64_t size = bytes.size();
    if (address < 0 || n <= 0 || h < 0) return;
    if (BitArea(area)) {
        for (int64_t i = 0; i < n && h + i < size; ++i) {
            if (d.settings->multiStation == 0) {
                const int64_t at = address / 8 + i;
                if (at >= kBitAreaBytes) break;
                FUZZ_CHECK(d.bitImage[area][at] == U8(bytes, h + i), "bit byte %lld of area %d",
                           (long long)at, area);
            } else {
                const int64_t key = address + 8 * i;
                if (key >= kAreaBits) break;
                const QByteArray* r = StoreRecord(head.var.station, area, int(key));
                FUZZ_CHECK(r && r->size() == 1 && U8(*r, 0) == U8(bytes, h + i),
                           "store record (%d, %d, %lld)", head.var.station, area, (long long)key);
            }
        }
    } else if (WordArea(area)) {
        for (int64_t k = 0; k < n / 2 && h + 2 * k + 1 < size; ++k) {
            const int64_t word = address + k;
            if (word >= kWordAreaWords) break;
            const unsigned hi = U8(bytes, h + 2 * k);
            const unsigned lo = U8(bytes, h + 2 * k + 1);
            if (d.settings->multiStation == 0) {
                FUZZ_CHECK(d.wordImage[area - 3][word] == (hi << 8 | lo), "word %lld of area %d",
                           (long long)word, area);
            } else {
                const QByteArray* r = StoreRecord(head.var.station, area, int(word));
                FUZZ_CHECK(r && r->size() == 2 && U8(*r, 0) == lo && U8(*r, 1) == hi,
                           "store record (%d, %d, %lld)", head.var.station, area, (long long)word);
            }
        }
    }
}

// Every frame handed out is closed by its checksum: the CRC of a Modbus
// frame, or the length byte and byte sum of a remote frame.
void CheckFrame(const Protocol& p, bool remote)
{
    const QByteArray& f = p.frame;
    FUZZ_CHECK(p.sendLength == f.size(), "sendLength %d for %d bytes", p.sendLength, f.size());
    if (!remote) {
        FUZZ_CHECK(f.size() >= 8, "Modbus frame of %d bytes", f.size());
        const uint16_t crc = ReferenceCrc(f.constData(), f.size() - 2);
        FUZZ_CHECK(U8(f, f.size() - 2) == (crc & 0xFF) && U8(f, f.size() - 1) == (crc >> 8), "frame CRC");
    } else {
        FUZZ_CHECK(f.size() >= 22, "remote frame of %d bytes", f.size());
        FUZZ_CHECK(U8(f, 0) == (f.size() & 0xFF), "remote length byte");
        unsigned sum = 0;
        for (int i = 0; i < f.size() - 1; ++i) sum += U8(f, i);
        FUZZ_CHECK(U8(f, f.size() - 1) == (sum & 0xFF), "remote checksum");
    }
}

// A write's value is in the single image once its frame is built: always for
// a remote frame, for a Modbus frame unless the link was marked as failed
// (the host's write put it there then).
void CheckWriteApplied(const RW_VAR& w, bool remote, bool failedBefore)
{
    const Morvatic& d = PLC_driver;
    if (info.multiStation != 0 || (!remote && failedBefore)) return;
    if (!remote && WordArea(w.area) && (w.count < 0 || w.count > 0xFFFF)) return;  // no frame carries it
    if (BitArea(w.area)) {
        const int64_t n = std::min<int64_t>(w.count, w.data.size());
        for (int64_t i = 0; i < n; ++i) {
            const int64_t bit = int64_t{w.address} + i;
            if (bit < 0 || bit >= kAreaBits) continue;
            const bool set = (d.bitImage[w.area][bit >> 3] >> (bit & 7)) & 1;
            FUZZ_CHECK(set == (w.data.at(int(i)) == 1), "bit %lld of area %d after its write", (long long)bit, w.area);
        }
    } else if (WordArea(w.area)) {
        const int64_t n = std::min<int64_t>(w.count, w.data.size() / 2);
        for (int64_t k = 0; k < n; ++k) {
            const int64_t word = int64_t{w.address} + k;
            if (word < 0 || word >= kWordAreaWords) continue;
            FUZZ_CHECK(d.wordImage[w.area - 3][word] == (U8(w.data, 2 * k) | U8(w.data, 2 * k + 1) << 8),
                       "word %lld of area %d after its write", (long long)word, w.area);
        }
    }
}

// Makes the reply name the head's request, then on request spoils one of the
// fields that say so: the station, the function, the exception bit, the byte
// count or a byte of a write's echo.
void AnswerHead(FuzzedDataProvider& in, const Protocol& head, QByteArray* bytes)
{
    QByteArray& b = *bytes;
    b[0] = char(head.var.station);
    b[1] = SentAsModbus(head) && head.frame.size() >= 2 ? head.frame[1] : char(in.ConsumeIntegralInRange<int>(1, 127));
    if (head.var.operation == 0) b[2] = char(head.replyDataLength);
    if (head.var.operation == 1 && SentAsModbus(head))
        for (int i = 0; i < 6 && i < b.size() && i < head.frame.size(); ++i) b[i] = head.frame[i];
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 1: b[0] = char(b[0] ^ in.ConsumeIntegralInRange<int>(1, 255)); break;
    case 2: b[1] = char(b[1] ^ in.ConsumeIntegralInRange<int>(1, 127)); break;
    case 3: b[1] = char(b[1] | 0x80); break;
    case 4: {
        const int at = in.ConsumeIntegralInRange<int>(2, std::min(5, int(b.size()) - 1));
        b[at] = char(b[at] ^ (1 + in.ConsumeIntegral<uint8_t>() % 255));
        break;
    }
    default: break;
    }
}

// The reply bytes for one turn, and the length the host states for them.
int MakeReply(FuzzedDataProvider& in, const Protocol& head, QByteArray* bytes)
{
    *bytes = AnyBytes(in, 300);
    const int form = in.ConsumeIntegralInRange<int>(0, 7);
    const int expected = head.replyLength;
    if (form <= 2 && expected >= 0 && expected <= kMaxValidReply) {
        // Valid CRC and the expected length; form 2 adds bytes after it.
        const int seed = in.ConsumeIntegral<uint8_t>();
        while (bytes->size() < expected) bytes->append(char(seed + 37 * bytes->size()));
        bytes->truncate(expected);
        if (expected >= 3 && in.ConsumeBool()) AnswerHead(in, head, bytes);
        if (expected >= 2) {
            const uint16_t crc = ReferenceCrc(bytes->constData(), expected - 2);
            (*bytes)[expected - 2] = char(crc & 0xFF);
            (*bytes)[expected - 1] = char(crc >> 8);
        }
        if (form == 2) bytes->append(AnyBytes(in, 8));
        return expected;
    }
    const int size = bytes->size();
    const int next = int(uint32_t(expected) + 1u);
    const int previous = int(uint32_t(expected) - 1u);
    const int kStated[] = {size, size, expected, 0, -1, size + 1, size - 1, next, previous, INT_MAX, INT_MIN, 1, 2};
    return in.ConsumeBool() ? in.PickValueInArray(kStated) : in.ConsumeIntegral<int>();
}

void Turn(FuzzedDataProvider& in)
{
    Morvatic& d = PLC_driver;
    if (in.ConsumeIntegralInRange<int>(0, 5) == 0) QueueRequest(in);  // the host, between exchanges
    const bool remote = info.remoteMode != 0;
    const bool fresh = d.frameQueue.isEmpty();
    const bool failedBefore = d.commFailed;
    Protocol* p = ComCommunication();
    FUZZ_CHECK(d.frameQueue.size() <= 1, "frameQueue holds %d", d.frameQueue.size());
    if (!p) {
        FUZZ_CHECK(d.frameQueue.isEmpty(), "null with a queued frame");
        return;
    }
    FUZZ_CHECK(p == &d.frameQueue.first(), "not the head frame");
    CheckFrame(*p, remote);
    const Protocol head = *p;
    if (fresh && d.currentSource == kSourceWrite) CheckWriteApplied(head.var, remote, failedBefore);

    QByteArray bytes;
    const int length = MakeReply(in, head, &bytes);
    const QByteArray sent = bytes;
    const Expectation want = Expect(head, bytes, length);
    const int retryBefore = info.retryCount;

    RW_VAR* r = DataCom(&bytes, length);
    FUZZ_TRACE("frame %s (area %d address %d count %d station %d op %d), reply %d bytes stated %d: result %d\n",
               head.frame.left(32).toHex(' ').constData(), head.var.area, head.var.address, head.var.count,
               head.var.station, head.var.operation, sent.size(), length, r->result);
    FUZZ_CHECK(r == &d.reply, "DataCom returned another record");
    FUZZ_CHECK(r->result == want.result, "result %d, expected %d (replyLength %d, stated %d, size %d)",
               r->result, want.result, head.replyLength, length, sent.size());
    FUZZ_CHECK(bytes == sent, "DataCom changed the reply bytes");
    FUZZ_CHECK(r->data.isEmpty(), "reply carries data");

    if (want.result == 1 || want.result == 100) {
        FUZZ_CHECK(d.frameQueue.isEmpty(), "frame left after success");
        FUZZ_CHECK(!d.commFailed, "commFailed after success");
        if (want.stored) CheckStored(head, sent);
    } else if (want.result == 0) {
        FUZZ_CHECK(d.frameQueue.size() == 1 && d.frameQueue.first().frame == head.frame,
                   "repeated frame not kept");
        FUZZ_CHECK(info.retryCount == retryBefore + 1, "retryCount %d", info.retryCount);
        FUZZ_CHECK(d.commFailed, "commFailed not set");
    } else {
        FUZZ_CHECK(d.frameQueue.isEmpty(), "frame left after final failure");
        FUZZ_CHECK(info.retryCount == 0, "retryCount %d after final failure", info.retryCount);
        FUZZ_CHECK(info.readCycleDone == 0, "readCycleDone after failure");
        if (info.multiStation == 0) {
            FUZZ_CHECK(d.writeList.isEmpty() && d.onceReadList.isEmpty(), "pending requests kept");
        } else {
            for (const RW_VAR& v : d.writeList)
                FUZZ_CHECK(v.station != r->station, "write of failed station %d kept", r->station);
            for (const RW_VAR& v : d.onceReadList)
                FUZZ_CHECK(v.station != r->station, "once-read of failed station %d kept", r->station);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    ResetDriver();

    std::memset(&info, 0, sizeof(info));
    for (int& w : info.hostWords0to15) w = in.ConsumeIntegral<int>();
    info.hostWord20 = in.ConsumeIntegral<int>();
    info.blockSize = AnyInt(in, 130);
    info.defaultStation = AnyStation(in);
    static const int kLimits[] = {0, 1, 2, 3, 5, -1, INT_MAX};
    info.retryLimit = in.PickValueInArray(kLimits);
    info.retryCount = in.ConsumeIntegralInRange<int>(0, 3);
    static const int kFlags[] = {1, 2, -1, 7};
    info.multiStation = in.ConsumeBool() ? 0 : in.PickValueInArray(kFlags);
    info.remoteMode = in.ConsumeBool() ? 0 : in.PickValueInArray(kFlags);
    static const int kLinks[] = {0, 1, 2, -1};
    info.localLinkId = in.ConsumeBool() ? in.PickValueInArray(kLinks) : in.ConsumeIntegral<int>();
    static const int kWriteModes[] = {2, 0, 1, 3};
    info.writeMode = in.PickValueInArray(kWriteModes);
    info.callbackChannel = in.ConsumeIntegral<int>();
    info.resetWord1 = 7;
    info.resetWord2 = 9;
    initial = info;
    SetComInfo(&info);
    RegistCallBackFuncIntf(OnDone, 0);

    const int requests = in.ConsumeIntegralInRange<int>(1, 8);
    for (int i = 0; i < requests; ++i) QueueRequest(in);
    const int turns = in.ConsumeIntegralInRange<int>(1, 16);
    for (int t = 0; t < turns && in.remaining_bytes() > 0; ++t) Turn(in);

    // The host's own fields are never touched; the two reset words stay 0.
    FUZZ_CHECK(std::memcmp(info.hostWords0to15, initial.hostWords0to15, sizeof(info.hostWords0to15)) == 0 &&
                   info.hostWord20 == initial.hostWord20,
               "host fields changed");
    FUZZ_CHECK(info.resetWord1 == 0 && info.resetWord2 == 0, "reset words");
    ResetDriver();
    return 0;
}
