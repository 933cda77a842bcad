// Every export in any order: setup, list operations, rebuilding, host data
// access and exchange turns (DataCom also without a frame handed out), with
// the settings given, taken away (SetComInfo(nullptr)) or never given, and
// with a completion callback that itself calls exports.
//
// Without settings every export that needs them does nothing and returns 0
// or null. From the callback every export that would take listMutex does
// nothing and returns 0 or null, and SetComInfo keeps the settings; reads
// and direct writes work there. A deadlock shows as the fuzzer's timeout.
#include "fake_plc.h"  // tests/: the in-process PLC
#include "fuzz_common.h"

#include <array>

namespace {

ComInfo info;
FakePlc plc;
FuzzedDataProvider* input = nullptr;  // the callback draws its calls from here too
int callbackDepth = 0;

// The state a refused call must leave alone.
std::array<long long, 6> Snapshot()
{
    const Morvatic& d = PLC_driver;
    return {d.readList.size(), d.writeList.size(), d.onceReadList.size(), d.frameQueue.size(),
            d.extendList.size(), reinterpret_cast<long long>(d.settings)};
}

void OnCompletion(int callbackChannel, int channel, int requestTag, int status);

RW_VAR AnyVar(FuzzedDataProvider& in)
{
    RW_VAR v;
    v.channel = in.ConsumeIntegralInRange<int>(-1, 12);
    v.requestTag = in.ConsumeIntegralInRange<int>(-1, 3);
    v.operation = in.ConsumeIntegralInRange<int>(0, 1);
    v.linkId = in.ConsumeBool() ? info.localLinkId : in.ConsumeIntegral<int>();
    v.area = AnyArea(in);
    v.addressText = AnyAddressText(in, v.area);
    v.address = in.ConsumeIntegralInRange<int>(-8, 70000);
    v.station = in.ConsumeIntegralInRange<int>(0, 3);
    v.count = in.ConsumeIntegralInRange<int>(-2, 64);
    v.extra1 = in.ConsumeBool() ? -1 : 0;
    v.data = AnyValueBytes(in, 32);
    return v;
}

// What a call did, and which refusals apply to it.
struct Outcome {
    bool done = true;            // false: 0 or null (SetComInfo: the settings stayed)
    bool needsSettings = false;  // does nothing without a settings record
    bool takesListLock = false;  // does nothing from the completion callback
};

bool Exchange(FuzzedDataProvider& in);

// One call, chosen by the input: an export, or a change of the host's
// settings record.
Outcome CallAny(FuzzedDataProvider& in)
{
    Outcome o;
    o.needsSettings = o.takesListLock = true;
    const int choice = in.ConsumeIntegralInRange<int>(0, 11);
    FUZZ_TRACE("%*scall %d%s\n", 2 * callbackDepth, "", choice, PLC_driver.settings ? "" : ", no settings");
    switch (choice) {
    case 0: {
        ComInfo* const old = PLC_driver.settings;
        SetComInfo(in.ConsumeBool() ? &info : nullptr);
        o.done = PLC_driver.settings != old;
        o.needsSettings = false;
        break;
    }
    case 1: {
        RW_VAR v = AnyVar(in);
        o.done = AddListReadVar(&v) != 0;
        break;
    }
    case 2: {
        RW_VAR v = AnyVar(in);
        v.operation = 1;
        o.done = AddListWriteVar(&v, in.ConsumeIntegralInRange<int>(0, 1)) != 0;
        break;
    }
    case 3: {
        RW_VAR v = AnyVar(in);
        v.operation = 0;
        const RW_VAR old = v;
        // Shaping the record counts as doing something, even when no block is queued.
        o.done = AddListOnceReadVar(&v, in.ConsumeIntegralInRange<int>(0, 1)) != 0 || v.address != old.address ||
                 v.count != old.count || v.station != old.station || v.extra1 != old.extra1;
        break;
    }
    case 4: {
        QList<VarDesc> vars;
        const int n = in.ConsumeIntegralInRange<int>(0, 4);
        for (int i = 0; i < n; ++i) {
            VarDesc desc{};
            desc.area = uint8_t(in.ConsumeIntegralInRange<int>(0, 6));
            desc.station = uint8_t(in.ConsumeIntegralInRange<int>(0, 3));
            desc.addressText = AnyAddressText(in, desc.area);
            desc.count = in.ConsumeIntegralInRange<int>(0, 64);
            vars.append(desc);
        }
        const auto before = Snapshot();
        // 0 is also the result of every single-station rebuilding: the list tells.
        o.done = ReCreatReadVarList(in.ConsumeBool() ? &vars : nullptr) != 0 || Snapshot() != before;
        break;
    }
    case 5: {
        const int area = AnyArea(in);
        QString text = AnyAddressText(in, area);
        QByteArray out = AnyBytes(in, 8);
        const QByteArray old = out;
        o.done = GetRegisterData(nullptr, area, &text, AnyStation(in), &out,
                                 in.ConsumeIntegralInRange<int>(0, 64)) != 0;
        if (!o.done) FUZZ_CHECK(out == old, "a refused read changed the output");
        o.takesListLock = false;
        break;
    }
    case 6: {
        const int area = AnyArea(in);
        QString text = AnyAddressText(in, area);
        QByteArray bytes = AnyValueBytes(in, 32);
        o.takesListLock = info.writeMode == 2;
        o.done = SetRegisterData(nullptr, area, &text, AnyStation(in), &bytes, in.ConsumeIntegralInRange<int>(0, 32),
                                 in.ConsumeIntegralInRange<int>(0, 11), in.ConsumeIntegralInRange<int>(0, 3)) != 0;
        break;
    }
    case 7: o.done = ComCommunication() != nullptr; break;
    case 8: {
        QByteArray reply = AnyBytes(in, 16);
        RW_VAR* r = DataCom(&reply, in.ConsumeIntegralInRange<int>(0, reply.size() + 1));
        if (r) FUZZ_CHECK(r == &PLC_driver.reply, "DataCom returned another record");
        o.done = r != nullptr;
        break;
    }
    case 9: o.done = Exchange(in); break;
    case 10:
        o = Outcome();
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: info.multiStation = !info.multiStation; break;
        case 1: info.writeMode = info.writeMode == 2 ? 0 : 2; break;
        case 2: info.blockSize = in.ConsumeIntegralInRange<int>(-1, 130); break;
        case 3: info.retryLimit = in.ConsumeIntegralInRange<int>(0, 2); break;
        case 4: info.remoteMode = !info.remoteMode; break;
        default: info.defaultStation = in.ConsumeIntegralInRange<int>(0, 3); break;
        }
        break;
    default:
        o = Outcome();
        RegistCallBackFuncIntf(in.ConsumeBool() ? OnCompletion : nullptr, 0);
        break;
    }
    return o;
}

// Makes one call and checks the refusals that apply to it.
void CallChecked(FuzzedDataProvider& in)
{
    const auto before = Snapshot();
    const bool withoutSettings = PLC_driver.settings == nullptr;
    const bool fromCallback = callbackDepth > 0;
    const Outcome o = CallAny(in);
    FUZZ_TRACE("%*s  done %d\n", 2 * (fromCallback ? 1 : 0), "", o.done);
    if ((withoutSettings && o.needsSettings) || (fromCallback && o.takesListLock)) {
        FUZZ_CHECK(!o.done, "a call %s did something", fromCallback ? "from the callback" : "without settings");
        FUZZ_CHECK(Snapshot() == before, "a refused call changed the driver's state");
    }
}

// The completion callback: checks its arguments, then makes up to two calls.
void OnCompletion(int callbackChannel, int, int, int status)
{
    FUZZ_CHECK(callbackDepth == 0, "the callback ran inside itself");
    FUZZ_CHECK(PLC_driver.settings && callbackChannel == PLC_driver.settings->callbackChannel,
               "callback channel %d", callbackChannel);
    FUZZ_CHECK(status == 1 || status == 2, "callback status %d", status);
    FuzzedDataProvider& in = *input;
    FUZZ_TRACE("  callback, status %d\n", status);
    ++callbackDepth;
    const int calls = in.ConsumeIntegralInRange<int>(0, 2);
    for (int i = 0; i < calls && in.remaining_bytes() > 0; ++i) CallChecked(in);
    --callbackDepth;
}

// A turn as the host makes it: the handed-out frame, answered by the PLC, with
// nothing or with other bytes. False when no frame was handed out.
bool Exchange(FuzzedDataProvider& in)
{
    Protocol* frame = ComCommunication();
    if (!frame) return false;
    QByteArray reply;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
    case 1:
        if (plc.hasStation(frame->var.station & 0xFF))
            reply = plc.Answer(frame->frame.left(frame->sendLength), PLC_driver.settings->remoteMode != 0);
        break;
    case 2: reply = AnyBytes(in, 16); break;
    default: break;
    }
    RW_VAR* r = DataCom(&reply, reply.size());
    FUZZ_CHECK(r == &PLC_driver.reply, "DataCom after a handed-out frame returned %p", static_cast<void*>(r));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (int id = 0; id < 4; ++id) plc.station(id);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    input = &in;
    ResetDriver();
    std::memset(&info, 0, sizeof(info));
    info.blockSize = in.ConsumeIntegralInRange<int>(0, 130);
    info.defaultStation = in.ConsumeIntegralInRange<int>(0, 3);
    info.retryLimit = in.ConsumeIntegralInRange<int>(0, 2);
    info.multiStation = in.ConsumeBool();
    info.writeMode = in.ConsumeBool() ? 2 : 0;
    info.remoteMode = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    info.localLinkId = in.ConsumeIntegralInRange<int>(0, 1);
    info.callbackChannel = in.ConsumeIntegral<int>();
    if (in.ConsumeBool()) SetComInfo(&info);
    if (in.ConsumeBool()) RegistCallBackFuncIntf(OnCompletion, 0);

    const int ops = in.ConsumeIntegralInRange<int>(1, 32);
    for (int i = 0; i < ops && in.remaining_bytes() > 0; ++i) CallChecked(in);
    ResetDriver();
    input = nullptr;
    return 0;
}
