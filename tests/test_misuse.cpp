// A host that calls the exports where it must not: before SetComInfo, after
// SetComInfo(nullptr), or from inside the completion callback. Each call gets
// its "nothing done" result, or works where it needs no lock the callback's
// thread holds; none hangs or crashes.
#include "driver_fixture.h"
#include "time_limit.h"

#include <array>
#include <functional>
#include <vector>

namespace {

// What a call can change: the request lists, the frame queue, the settings
// pointer and the word a direct write reaches.
using Snapshot = std::vector<std::array<long long, 7>>;

Snapshot Take()
{
    const Morvatic& d = PLC_driver;
    Snapshot out;
    const QList<RW_VAR>* lists[] = {&d.readList, &d.writeList, &d.onceReadList};
    for (int k = 0; k < 3; ++k)
        for (const RW_VAR& v : *lists[k])
            out.push_back({k, v.area, v.address, v.count, v.station, v.channel, v.requestTag});
    out.push_back({3, d.frameQueue.size(), reinterpret_cast<long long>(d.settings),
                   d.wordImage[1][150], d.extendList.size(), 0, 0});
    return out;
}

// One export call; 0 means nothing was done (for a pointer result: null).
struct ExportCall {
    const char* name;
    int (*call)(ComInfo& info);
    bool worksFromCallback;  // takes no lock that the callback's thread holds
};

void PrintTo(const ExportCall& c, std::ostream* os) { *os << c.name; }

int ReadVar(ComInfo&)
{
    RW_VAR v = MakeVar(4, 300, 1);
    return AddListReadVar(&v);
}

int WriteVar(ComInfo&, int mode)
{
    RW_VAR v = MakeVar(4, 300, 1, 1, 1);
    v.data = Bytes({1, 0});
    return AddListWriteVar(&v, mode);
}

// A refused split leaves the host's record as it was.
int OnceRead(ComInfo&, int mode)
{
    RW_VAR v = MakeVar(4, 0, 3, 9);
    v.addressText = "600";
    v.channel = 3;
    v.requestTag = 9;
    v.extra1 = 5;
    const int result = AddListOnceReadVar(&v, mode);
    if (result == 0) {
        EXPECT_EQ(v.address, 0);
        EXPECT_EQ(v.station, 9);
        EXPECT_EQ(v.extra1, 5);
    }
    return result;
}

int Rebuild(ComInfo&)
{
    QList<VarDesc> vars{VarDesc{0, 4, 1, 0, 0, "800", "r", 2}};
    return ReCreatReadVarList(&vars);  // 0 on one station: the lists tell
}

int Exchange(ComInfo&) { return ComCommunication() != nullptr; }

int Reply(ComInfo&)
{
    QByteArray none;
    return DataCom(&none, 0) != nullptr;
}

int DropSettings(ComInfo&)
{
    ComInfo* before = PLC_driver.settings;
    SetComInfo(nullptr);
    return PLC_driver.settings != before;
}

int HostWrite(ComInfo& info, int writeMode)
{
    info.writeMode = writeMode;
    QString text = "300";
    QByteArray bytes = Bytes({0x34, 0x12});
    const int result = SetRegisterData(nullptr, 4, &text, 1, &bytes, 1, 0, 0);
    info.writeMode = 0;
    return result;
}

// A refused read leaves the host's bytes as they were.
int HostRead(ComInfo&)
{
    QString text = "200";
    QByteArray out = Bytes({9, 9});
    const int result = GetRegisterData(nullptr, 4, &text, 1, &out, 1);
    if (result == 0) {
        EXPECT_EQ(Hex(out), "09 09");
    }
    return result;
}

const ExportCall kCalls[] = {
    {"AddListReadVar", ReadVar, false},
    {"AddListWriteVarMerging", [](ComInfo& i) { return WriteVar(i, 0); }, false},
    {"AddListWriteVarAppending", [](ComInfo& i) { return WriteVar(i, 1); }, false},
    {"AddListOnceReadVarSplitting", [](ComInfo& i) { return OnceRead(i, 0); }, false},
    {"AddListOnceReadVarAppending", [](ComInfo& i) { return OnceRead(i, 1); }, false},
    {"ReCreatReadVarList", Rebuild, false},
    {"ComCommunication", Exchange, false},
    {"DataCom", Reply, false},
    {"SetComInfoNull", DropSettings, false},
    {"SetRegisterDataQueued", [](ComInfo& i) { return HostWrite(i, 2); }, false},
    {"SetRegisterDataDirect", [](ComInfo& i) { return HostWrite(i, 0); }, true},
    {"GetRegisterData", HostRead, true},
};

// ---------------------------------------------------------------------------
// The completion callback runs the call under test, once
// ---------------------------------------------------------------------------

struct CallbackRun {
    const ExportCall* pending = nullptr;
    ComInfo* info = nullptr;
    int result = -1;
    Snapshot before, after;
    std::vector<int> statuses;
};
CallbackRun run;

void RunPendingCall(int, int, int, int status)
{
    run.statuses.push_back(status);
    if (!run.pending) return;
    const ExportCall* call = run.pending;
    run.pending = nullptr;
    run.before = Take();
    run.result = call->call(*run.info);
    run.after = Take();
}

// Where the callback comes from: a good reply and a failure for good inside
// DataCom, and a once-read that yields no frame inside ComCommunication.
enum class Site { GoodReply, FailedForGood, NoFrame };

const char* SiteName(Site s)
{
    return s == Site::GoodReply ? "good reply" : s == Site::FailedForGood ? "failed for good" : "no frame";
}

class MisuseTest : public DriverTest, public ::testing::WithParamInterface<ExportCall> {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        info.retryLimit = 0;
        run = CallbackRun();
        run.info = &info;
        RegistCallBackFuncIntf(RunPendingCall, 0);
    }

    // A cyclic read and a once-read request of one block (area 7, which no
    // frame can be built for, at the NoFrame site).
    static void Queue(Site site = Site::GoodReply)
    {
        PLC_driver.readList.append(MakeVar(4, 500, 1));
        RW_VAR once = MakeVar(site == Site::NoFrame ? 7 : 4, 100, 1);
        once.channel = 2;
        once.requestTag = 40;
        PLC_driver.onceReadList.append(once);
    }

    static void Exchange(Site site)
    {
        ComCommunication();
        if (site == Site::NoFrame) return;
        QByteArray reply = site == Site::GoodReply ? WithCrc(Bytes({1, 3, 2, 0x12, 0x34})) : QByteArray();
        DataCom(&reply, reply.size());
    }
};

// The control: each call of the table does something when made as the host should.
TEST_P(MisuseTest, WorksWhenCalledBetweenExchanges)
{
    Queue();
    const Snapshot before = Take();
    const int result = GetParam().call(info);
    EXPECT_TRUE(result != 0 || Take() != before);
}

TEST_P(MisuseTest, WithoutSettingsDoesNothing)
{
    for (bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "after SetComInfo(nullptr)" : "before SetComInfo");
        ResetDriver();
        if (dropped) {
            SetComInfo(&info);
            Queue();
            ASSERT_NE(ComCommunication(), nullptr);  // a frame waits for its reply
            SetComInfo(nullptr);
        } else {
            Queue();
        }
        ASSERT_EQ(PLC_driver.settings, nullptr);
        const Snapshot before = Take();
        EXPECT_EQ(GetParam().call(info), 0);
        EXPECT_EQ(Take(), before);
    }
}

TEST_P(MisuseTest, FromTheCallbackIsRefusedUnlessItNeedsNoListLock)
{
    const ExportCall& call = GetParam();
    for (Site site : {Site::GoodReply, Site::FailedForGood, Site::NoFrame}) {
        SCOPED_TRACE(SiteName(site));
        ResetDriver();
        SetComInfo(&info);
        RegistCallBackFuncIntf(RunPendingCall, 0);
        run = CallbackRun();
        run.info = &info;
        run.pending = &call;
        Queue(site);
        WithinTimeLimit([site] { Exchange(site); });
        ASSERT_EQ(run.statuses, std::vector<int>{site == Site::GoodReply ? 1 : 2});
        if (call.worksFromCallback) {
            EXPECT_NE(run.result, 0);
        } else {
            EXPECT_EQ(run.result, 0);
            EXPECT_EQ(run.after, run.before);
        }
        // listMutex is free again and the exchange goes on with the cyclic read.
        ASSERT_TRUE(PLC_driver.listMutex.try_lock());
        PLC_driver.listMutex.unlock();
        Protocol* next = ComCommunication();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->var.address, 500);
    }
}

INSTANTIATE_TEST_SUITE_P(Exports, MisuseTest, ::testing::ValuesIn(kCalls),
                         [](const auto& p) { return std::string(p.param.name); });

// The callback of a finished read sees the values its reply stored.
TEST_F(MisuseTest, CallbackReadsTheValuesOfItsRequest)
{
    static QByteArray seen;
    static const ExportCall readBack{"read back", [](ComInfo&) {
                                         QString text = "200";
                                         return GetRegisterData(nullptr, 4, &text, 1, &seen, 1);
                                     },
                                     true};
    seen.clear();
    run.pending = &readBack;
    Queue();
    WithinTimeLimit([] { Exchange(Site::GoodReply); });
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(Hex(seen), "34 12");
}

// A null pointer where the host passes one: a plain result, nothing changed.
TEST_F(MisuseTest, NullArgumentsGetAPlainResultAndChangeNothing)
{
    struct NullCall {
        const char* name;
        int (*call)();
        int result;
    };
    static QString text = "200";
    static QByteArray out;
    static QByteArray bytes = Bytes({0x34, 0x12});
    const NullCall cases[] = {
        {"PLCAddressChangeIntef without text", [] { return PLCAddressChangeIntef(4, nullptr); }, -1},
        {"GetRegisterData without text", [] { return GetRegisterData(nullptr, 4, nullptr, 1, &out, 1); }, 0},
        {"GetRegisterData without output", [] { return GetRegisterData(nullptr, 4, &text, 1, nullptr, 1); }, 0},
        {"SetRegisterData without text", [] { return SetRegisterData(nullptr, 4, nullptr, 1, &bytes, 1, 0, 0); },
         0},
        {"AddListReadVar", [] { return AddListReadVar(nullptr); }, 0},
        {"AddListWriteVar", [] { return AddListWriteVar(nullptr, 0); }, 0},
        {"AddListOnceReadVar", [] { return AddListOnceReadVar(nullptr, 1); }, 0},
        {"ReCreatReadVarList", [] { return ReCreatReadVarList(nullptr); }, 0},
    };
    for (const NullCall& c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot before = Take();
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(Take(), before);
        EXPECT_EQ(PLC_driver.wordImage[1][100], 0);
    }
}

// Without a label or value bytes a write still works: a direct one writes
// the value, a queued one sends zeros for the missing bytes.
TEST_F(MisuseTest, WriteWithoutLabelOrBytesStillWorks)
{
    QString text = "200";
    QByteArray bytes = Bytes({0x34, 0x12});
    EXPECT_EQ(SetRegisterData(nullptr, 4, &text, 1, &bytes, 1, 0, 0), 1);
    EXPECT_EQ(PLC_driver.wordImage[1][100], 0x1234);
    info.writeMode = kWriteModeQueued;
    EXPECT_EQ(SetRegisterData(nullptr, 4, &text, 1, nullptr, 1, 0, 0), 1);
    ASSERT_EQ(PLC_driver.writeList.size(), 1);
    EXPECT_EQ(Hex(PLC_driver.writeList.first().data), "00 00");
}

// The checked build's device itself: a list change on a thread without
// listMutex aborts, the same change under ListLock goes through.
TEST(ListLockCheck, ListChangedWithoutListMutexAborts)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    ResetDriver();
    ComInfo info{};
    info.blockSize = 16;
    SetComInfo(&info);
    QList<RW_VAR> group{MakeVar(4, 0, 1)};
    EXPECT_DEATH(WordVarReCreat(&group, 16, 0), "");
    {
        ListLock lock;
        EXPECT_EQ(WordVarReCreat(&group, 16, 0), 1);
    }
    ResetDriver();
}

}  // namespace
