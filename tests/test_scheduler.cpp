// The request scheduler: which request goes out next, in direct and remote mode.
#include "driver_fixture.h"

#include <string>
#include <vector>

namespace {

// Builds a request at station 1 that can be recognised by its label. The data bytes matter for
// writes: a first byte of 1 sets a bit.
RW_VAR Labelled(const char* label, int area, int address, int count, int operation)
{
    RW_VAR v = MakeVar(area, address, count, 1, operation);
    v.label = label;
    v.data = Bytes({1, 0});
    return v;
}

// Labels run from prefix1 to prefixN with addresses 10, 20, 30 and so on, so that the order in
// which entries are served can be read from the labels.
void Queue(QList<RW_VAR>& list, const char* prefix, int n, int area, int operation)
{
    for (int i = 1; i <= n; ++i) {
        // Kept in a named string because the pointer from c_str() is valid only while that string
        // lives.
        const std::string label = prefix + std::to_string(i);
        list.append(Labelled(label.c_str(), area, 10 * i, 1, operation));
    }
}

// The parameter is the value for remoteMode. Every test of this class runs with 0 and with 1, and
// the order of requests must be the same in both.
class SchedulerTest : public DriverTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        info.remoteMode = GetParam();
    }

    // Serves n requests, each answered well; a null turn is recorded as "-".
    std::vector<std::string> Serve(int n)
    {
        std::vector<std::string> order;
        for (int i = 0; i < n; ++i) {
            Protocol* frame = ComCommunication();
            if (!frame) {
                // An idle turn uses up one of the n turns, so expected lists have to contain the
                // "-" entries.
                order.push_back("-");
                continue;
            }
            // Taken before the reply is handed in, because a good reply removes the frame this
            // pointer refers to.
            order.push_back(frame->var.label.toStdString());
            QByteArray reply = GoodReply(*frame);
            EXPECT_EQ(DataCom(&reply, reply.size())->result, 1) << order.back();
        }
        return order;
    }
};

INSTANTIATE_TEST_SUITE_P(DirectAndRemote, SchedulerTest, ::testing::Values(0, 1),
                         [](const auto& p) { return p.param ? "Remote" : "Direct"; });

TEST_P(SchedulerTest, NothingToTakeGivesNullAndEndsTheReadCycle)
{
    // The counters start above zero so that their reset is visible. currentSource is given a value
    // too, because an idle turn must leave it as it is.
    PLC_driver.writeBurst = 3;
    PLC_driver.onceBurst = 2;
    PLC_driver.currentSource = kSourceWrite;
    EXPECT_EQ(ComCommunication(), nullptr);
    EXPECT_EQ(info.readCycleDone, 1);
    EXPECT_EQ(PLC_driver.writeBurst, 0);
    EXPECT_EQ(PLC_driver.onceBurst, 0);
    EXPECT_EQ(PLC_driver.currentSource, kSourceWrite);
}

TEST_P(SchedulerTest, QueuedFrameIsHandedOutAgainUntouched)
{
    Queue(PLC_driver.readList, "R", 1, 4, 0);
    Protocol* first = ComCommunication();
    ASSERT_NE(first, nullptr);
    // A write would normally go before a read. The frame already waiting for its reply still comes
    // first, and the write is not taken from its list.
    Queue(PLC_driver.writeList, "W", 1, 4, 1);
    EXPECT_EQ(ComCommunication(), first);
    EXPECT_EQ(PLC_driver.frameQueue.size(), 1);
    EXPECT_EQ(PLC_driver.currentSource, kSourceRead);
}

// Five writes in a row use up the write burst, then the once-reads run until their list is empty,
// then one cyclic read goes out and the bursts start again. W6 and W7 follow for that reason, and
// after them the reads rotate: R2, R3, R1, R2.
TEST_P(SchedulerTest, FiveWritesThenFiveOnceReadsThenOneCyclicRead)
{
    Queue(PLC_driver.writeList, "W", 7, 4, 1);
    Queue(PLC_driver.onceReadList, "O", 2, 4, 0);
    Queue(PLC_driver.readList, "R", 3, 4, 0);
    const std::vector<std::string> expected = {"W1", "W2", "W3", "W4", "W5", "O1", "O2",
                                               "R1", "W6", "W7", "R2", "R3", "R1", "R2"};
    EXPECT_EQ(Serve(14), expected);
}

// After five writes the turn passes to the other lists. They are empty, so the call gives null,
// which also resets the burst and lets W6 to W10 go out. The last "-" comes from empty lists.
TEST_P(SchedulerTest, TenWritesAlonePauseOnceAfterFive)
{
    Queue(PLC_driver.writeList, "W", 10, 4, 1);
    const std::vector<std::string> expected = {"W1", "W2", "W3", "W4", "W5", "-",
                                               "W6", "W7", "W8", "W9", "W10", "-"};
    EXPECT_EQ(Serve(12), expected);
}

// The sixth once-read has to wait for one cyclic read, just as writes do after five.
TEST_P(SchedulerTest, SixOnceReadsLetOneCyclicReadThrough)
{
    Queue(PLC_driver.onceReadList, "O", 6, 4, 0);
    Queue(PLC_driver.readList, "R", 1, 4, 0);
    const std::vector<std::string> expected = {"O1", "O2", "O3", "O4", "O5", "R", "O6", "R"};
    PLC_driver.readList.first().label = "R";
    EXPECT_EQ(Serve(8), expected);
}

// A request for which no frame can be built is finished at once, so that it
// never blocks the entries behind it.
class UnbuildableTest : public DriverTest {};

TEST_F(UnbuildableTest, WriteWithoutAFrameIsRemovedAndItsValueStillReachesTheImage)
{
    PLC_driver.writeList.append(Labelled("input", 0, 3, 1, 1));
    Queue(PLC_driver.writeList, "W", 1, 4, 1);
    EXPECT_EQ(ComCommunication(), nullptr);
    // The write that was never sent counts towards the burst like any other.
    EXPECT_EQ(PLC_driver.writeBurst, 1);
    ASSERT_EQ(PLC_driver.writeList.size(), 1);
    // Address 3 in area 0 is bit 3 of byte 0, and 1 << 3 is 0x08.
    EXPECT_EQ(PLC_driver.bitImage[0][0], 0x08);
    Protocol* next = ComCommunication();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->var.label, QString("W1"));
}

TEST_F(UnbuildableTest, CyclicReadWithoutAFrameMovesToTheBack)
{
    // Area 7 has no frame. The entry stays in the list, as cyclic reads do, and is moved behind R1
    // so that R1 gets its turn.
    PLC_driver.readList.append(Labelled("bad", 7, 0, 1, 0));
    Queue(PLC_driver.readList, "R", 1, 4, 0);
    EXPECT_EQ(ComCommunication(), nullptr);
    ASSERT_EQ(PLC_driver.readList.size(), 2);
    EXPECT_EQ(PLC_driver.readList.last().label, QString("bad"));
    Protocol* next = ComCommunication();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->var.label, QString("R1"));
}

// Stands in the unnamed namespace, so it does not clash with the type of the same name in the
// reply tests. It has no operator==, hence the comparison field by field below.
struct Call {
    int callbackChannel, channel, tag, status;
};
std::vector<Call> calls;
void Record(int a, int b, int c, int d) { calls.push_back({a, b, c, d}); }

TEST_F(UnbuildableTest, OnceReadWithoutAFrameReportsItsRequestFailedOnItsLastBlock)
{
    // The vector is shared by the whole program run and may hold calls of an earlier test.
    calls.clear();
    RegistCallBackFuncIntf(Record, 0);
    info.callbackChannel = 9;
    // Two blocks of one request, at addresses 0 and 64, tied together by channel and tag. The
    // first is finished silently because the second still waits; finishing the second leaves none,
    // and the request is reported with status 2.
    for (int block = 0; block < 2; ++block) {
        RW_VAR v = Labelled("bad", 6, block * 64, 64, 0);
        v.channel = 3;
        v.requestTag = 77;
        PLC_driver.onceReadList.append(v);
    }
    EXPECT_EQ(ComCommunication(), nullptr);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(ComCommunication(), nullptr);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].callbackChannel, 9);
    EXPECT_EQ(calls[0].channel, 3);
    EXPECT_EQ(calls[0].tag, 77);
    EXPECT_EQ(calls[0].status, 2);
    EXPECT_TRUE(PLC_driver.onceReadList.isEmpty());
}

}  // namespace
