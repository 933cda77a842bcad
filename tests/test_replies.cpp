// Reply handling: checks, repeats, result codes, finishing requests,
// completion callbacks and the dropping of pending requests.
#include "driver_fixture.h"

#include <vector>

namespace {

// One recorded completion callback. Its operator== compares all four fields, so a test can match
// the whole vector against the calls it expects, order and number included.
struct Call {
    int callbackChannel, channel, tag, status;
    bool operator==(const Call& o) const
    {
        return callbackChannel == o.callbackChannel && channel == o.channel && tag == o.tag &&
               status == o.status;
    }
};
// Outlives the single test, since Record is a plain function with no fixture to write to; SetUp
// has to empty it.
std::vector<Call> calls;
void Record(int a, int b, int c, int d) { calls.push_back({a, b, c, d}); }

// Changes one byte of the CRC and keeps the length, so the check of the length still passes. XOR
// with a value other than zero cannot leave the byte as it was.
QByteArray BadCrc(const Protocol& frame)
{
    QByteArray reply = GoodReply(frame);
    reply[reply.size() - 1] = char(reply[reply.size() - 1] ^ 0x55);
    return reply;
}

class ReplyTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        calls.clear();
        // ResetDriver clears the callback, so the registration has to come after the base set-up.
        RegistCallBackFuncIntf(Record, 0);
        // Comes back as the first field of every expected Call below.
        info.callbackChannel = 5;
        // Requests whose linkId differs from this value count as remote, which adds 100 to failure
        // codes and suppresses the callback.
        info.localLinkId = 0;
    }

    // Needs a request that can be sent, as the pointer is dereferenced even after the failed
    // expectation. The reference is to the frame waiting in frameQueue, so it must not be used
    // once a final answer has removed that frame.
    Protocol& Send()
    {
        Protocol* frame = ComCommunication();
        EXPECT_NE(frame, nullptr);
        return *frame;
    }
    // Takes the reply by value because DataCom wants a pointer to modifiable bytes; the caller's
    // array stays as it was.
    int Answer(QByteArray reply, int length) { return DataCom(&reply, length)->result; }
    // Both arguments are computed from the frame before DataCom runs, so the frame is still queued
    // when it is read.
    int AnswerWell() { Protocol& f = Send(); return Answer(GoodReply(f), GoodReply(f).size()); }
    int AnswerBadly() { Protocol& f = Send(); return Answer(BadCrc(f), BadCrc(f).size()); }

    // A once-read request of n blocks of area 4, queued as the list operation queues them.
    void QueueOnceRead(int n, int channel, int tag, int station = 1)
    {
        for (int k = 0; k < n; ++k) {
            // The blocks lie at addresses 0, 100, 200 and so on, with two registers each. Channel
            // and tag are what tie them together as one request.
            RW_VAR v = MakeVar(4, 100 * k, 2, station);
            v.channel = channel;
            v.requestTag = tag;
            PLC_driver.onceReadList.append(v);
        }
    }
};

// With no frame waiting there is nothing to check the bytes against. The reply record keeps its
// old label, its result goes from 42 to 1, and neither the read list nor the retry count moves.
TEST_F(ReplyTest, EmptyFrameQueueAnswersOneAndChangesNothing)
{
    PLC_driver.reply.label = "before";
    PLC_driver.reply.result = 42;
    PLC_driver.readList.append(MakeVar(4, 0, 1));
    QByteArray bytes = Bytes({1, 2, 3});
    RW_VAR* r = DataCom(&bytes, 3);
    EXPECT_EQ(r, &PLC_driver.reply);
    EXPECT_EQ(r->result, 1);
    EXPECT_EQ(r->label, QString("before"));
    EXPECT_EQ(PLC_driver.readList.size(), 1);
    EXPECT_EQ(info.retryCount, 0);
}

TEST_F(ReplyTest, GoodReadReplyIsStoredAndTheEntryMovesToTheBack)
{
    RW_VAR a = MakeVar(4, 100, 10);
    a.label = "a";
    PLC_driver.readList.append(a);
    PLC_driver.readList.append(MakeVar(4, 500, 1));
    Protocol& frame = Send();
    // 3 header bytes, 10 registers of 2 bytes and 2 CRC bytes make 25.
    ASSERT_EQ(frame.replyLength, 25);
    QByteArray body = Bytes({1, 3, 20});
    // Register k gets the bytes 0x10 + k and k, so each word differs: 0x1000 at address 100 and
    // 0x1909 at address 109. A shifted or byte-swapped store would show.
    for (int k = 0; k < 10; ++k) body.append(char(0x10 + k)).append(char(k));
    QByteArray reply = WithCrc(body);
    RW_VAR* r = DataCom(&reply, 25);
    EXPECT_EQ(r->result, 1);
    EXPECT_EQ(r->label, QString("a"));
    // The values travel through wordImage; the returned record describes the request and carries
    // no bytes.
    EXPECT_TRUE(r->data.isEmpty());
    EXPECT_EQ(PLC_driver.wordImage[1][100], 0x1000);
    EXPECT_EQ(PLC_driver.wordImage[1][109], 0x1909);
    EXPECT_TRUE(PLC_driver.frameQueue.isEmpty());
    EXPECT_EQ(PLC_driver.readList.last().label, QString("a"));
    EXPECT_FALSE(PLC_driver.commFailed);
}

// The late reply of an input-register read, arriving while a holding read of
// the same length waits: repeated like a bad CRC, then reported as a failed
// check, and never stored.
TEST_F(ReplyTest, ReplyToAnotherRequestIsAFailedCheckAndStoresNothing)
{
    PLC_driver.readList.append(MakeVar(4, 100, 2, 1));
    // Nine bytes with a valid CRC, just what a read of two holding registers expects (3 + 4 + 2).
    // The function byte, 04 where 03 was sent, is what gives it away.
    QByteArray stray = WithCrc(FromHex("010404ABCDEF01"));
    // The first two failures are answered with 0, which means the same request is to be sent
    // again; the third is final and gives 11.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Protocol& frame = Send();
        ASSERT_EQ(frame.replyLength, stray.size());
        EXPECT_EQ(Answer(stray, stray.size()), 0);
    }
    Send();
    EXPECT_EQ(Answer(stray, stray.size()), 11);
    EXPECT_TRUE(ImageIsZero());
    EXPECT_TRUE(PLC_driver.frameQueue.isEmpty());
}

TEST_F(ReplyTest, BadCrcIsRepeatedUpToTheLimitThenReportedAndPendingWorkDropped)
{
    PLC_driver.readList.append(MakeVar(4, 100, 10));
    PLC_driver.writeList.append(MakeVar(4, 7, 1, 1, 1));
    QueueOnceRead(1, 0, 0);
    // A value other than zero, so that the reset after the final failure can be seen.
    PLC_driver.readProgress = 2;
    PLC_driver.writeBurst = 5;  // let the cyclic read out first
    PLC_driver.onceBurst = 5;
    PLC_driver.readList.first().channel = 3;
    Protocol* first = &Send();
    EXPECT_EQ(Answer(BadCrc(*first), 25), 0);
    // After a 0 the frame stays at the head of the queue, and the next call hands out the same
    // object instead of building a new one.
    EXPECT_EQ(ComCommunication(), first);
    EXPECT_EQ(Answer(BadCrc(*first), 25), 0);
    EXPECT_EQ(info.retryCount, 2);
    EXPECT_EQ(Answer(BadCrc(Send()), 25), 14);  // channel 3: shift 4
    EXPECT_TRUE(PLC_driver.frameQueue.isEmpty());
    // The count goes back to 0 with the final report, so the next request starts with its full
    // number of repeats.
    EXPECT_EQ(info.retryCount, 0);
    EXPECT_TRUE(PLC_driver.commFailed);
    // A failure sets the progress of the read cycle back but does not report the cycle as done.
    EXPECT_EQ(info.readCycleDone, 0);
    EXPECT_EQ(PLC_driver.readProgress, 0);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    EXPECT_TRUE(PLC_driver.onceReadList.isEmpty());
    // Cyclic reads are kept on failure, unlike writes and once-reads, so polling goes on by
    // itself.
    EXPECT_EQ(PLC_driver.readList.size(), 1);
}

// One row of the failure code table. The code is a sum: 10 for a failed check, 70 for a wrong
// length or 40 for no reply, plus the channel's shift, plus 100 for a remote request.
struct FailureCase {
    const char* name;
    bool remote;
    int channel;
    int lengthDelta;  // added to the good reply's length; -1000: nothing came
    bool corrupt;
    int code;
};

class FailureCodeTest : public ReplyTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureCodeTest, ReportsTheCodeOfTheKindShiftedByChannel)
{
    const FailureCase& c = GetParam();
    // Without repeats the first bad answer already yields the final code.
    info.retryLimit = 0;
    RW_VAR v = MakeVar(4, 100, 10);
    v.channel = c.channel;
    // 3 differs from the localLinkId of 0 set in SetUp, which makes the request remote; 0 matches
    // it.
    v.linkId = c.remote ? 3 : 0;
    PLC_driver.readList.append(v);
    Protocol& frame = Send();
    QByteArray reply = c.corrupt ? BadCrc(frame) : GoodReply(frame);
    // -1000 is a marker and is not added to the size. For a delta of 1 the length passed is 26
    // while the array still holds 25 bytes.
    const int length = c.lengthDelta == -1000 ? 0 : reply.size() + c.lengthDelta;
    if (length < reply.size()) reply.truncate(length);
    EXPECT_EQ(Answer(reply, length), c.code);
}

// The shift is the channel plus one for channels 0 to 11 and one for the values outside that range
// tried here. Channel 11 with a bad CRC gives 10 + 12 = 22, channel 12 falls back to 10 + 1 = 11,
// and a short remote reply on channel 11 gives 100 + 70 + 12 = 182.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FailureCodeTest,
    ::testing::Values(FailureCase{"LocalCrc", false, 0, 0, true, 11},
                      FailureCase{"LocalShortReply", false, 0, -1, false, 71},
                      FailureCase{"LocalLongReply", false, 0, 1, false, 71},
                      FailureCase{"LocalNothing", false, 0, -1000, false, 41},
                      FailureCase{"RemoteCrc", true, 0, 0, true, 111},
                      FailureCase{"RemoteShort", true, 0, -1, false, 171},
                      FailureCase{"RemoteNothing", true, 0, -1000, false, 141},
                      FailureCase{"LargestShift", false, 11, 0, true, 22},
                      FailureCase{"ChannelTwelveShiftsByOne", false, 12, 0, true, 11},
                      FailureCase{"NegativeChannelShiftsByOne", false, -1, -1000, false, 41},
                      FailureCase{"RemoteLargestShift", true, 11, -1, false, 182}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ReplyTest, RetryLimitZeroReportsTheFirstFailure)
{
    info.retryLimit = 0;
    PLC_driver.readList.append(MakeVar(4, 0, 1));
    EXPECT_EQ(AnswerBadly(), 11);
}

// The count belongs to the connection, not to a request. The first entry fails once (answer 0,
// count 1) and then succeeds without lowering the count, so the second entry's first failure finds
// the limit of 1 used up and is reported at once.
TEST_F(ReplyTest, RetryCountSurvivesSuccessesUntilTheRepeatsRunOut)
{
    info.retryLimit = 1;
    PLC_driver.readList.append(MakeVar(4, 0, 1));
    PLC_driver.readList.append(MakeVar(4, 9, 1));
    EXPECT_EQ(AnswerBadly(), 0);
    EXPECT_EQ(AnswerWell(), 1);
    EXPECT_EQ(AnswerBadly(), 11);
    EXPECT_EQ(info.retryCount, 0);
}

// Station 0 addresses all stations and none replies, so the frame expects 0 bytes. An empty answer
// then counts as success, where for other requests it is the "nothing came" failure.
TEST_F(ReplyTest, BroadcastWriteWithNothingBackSucceeds)
{
    RW_VAR w = MakeVar(4, 10, 1, 0, 1);
    w.data = Bytes({0x34, 0x12});
    PLC_driver.writeList.append(w);
    Protocol& frame = Send();
    EXPECT_EQ(frame.replyLength, 0);
    EXPECT_EQ(Answer(QByteArray(), 0), 1);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
}

// A good remote reply gives 100 and leaves the image alone, unless extra1 is -1: then the word is
// stored and the result is 1, as for a local read.
TEST_F(ReplyTest, RemoteReplyIsStoredOnlyWhenExtra1IsMinusOne)
{
    info.remoteMode = 1;
    for (int extra1 : {0, -1}) {
        RW_VAR v = MakeVar(4, 100, 1);
        v.linkId = 2;
        v.extra1 = extra1;
        // The entry of the previous pass is still in the list, because a cyclic read moves to the
        // back after its reply and is not removed.
        PLC_driver.readList.clear();
        PLC_driver.readList.append(v);
        PLC_driver.wordImage[1][100] = 0;
        Protocol& frame = Send();
        QByteArray reply = WithCrc(Bytes({1, 3, 2, 0xAB, 0xCD}));
        ASSERT_EQ(frame.replyLength, reply.size());
        EXPECT_EQ(Answer(reply, reply.size()), extra1 == -1 ? 1 : 100);
        EXPECT_EQ(PLC_driver.wordImage[1][100], extra1 == -1 ? 0xABCD : 0);
    }
}

// With three entries, three good replies leave readCycleDone at 0. It takes the fourth, one more
// than the list holds, to set it and to start readProgress again from 0.
TEST_F(ReplyTest, ReadCycleEndsAfterMoreSuccessesThanEntries)
{
    for (int i = 0; i < 3; ++i) PLC_driver.readList.append(MakeVar(4, i, 1));
    for (int i = 0; i < 3; ++i) {
        AnswerWell();
        EXPECT_EQ(info.readCycleDone, 0);
    }
    AnswerWell();
    EXPECT_EQ(info.readCycleDone, 1);
    EXPECT_EQ(PLC_driver.readProgress, 0);
}

// Channel 2 and tag 40 identify the request. Its callback comes when no block of it is left to
// read, here after the third answer, with status 1 for success.
TEST_F(ReplyTest, OnceReadRequestGetsOneCallbackAfterItsLastBlock)
{
    QueueOnceRead(3, 2, 40);
    AnswerWell();
    AnswerWell();
    EXPECT_TRUE(calls.empty());
    AnswerWell();
    EXPECT_EQ(calls, (std::vector<Call>{{5, 2, 40, 1}}));
}

// Same channel and same address, but the tags keep the two apart, so the first does not wait for
// the second.
TEST_F(ReplyTest, RequestsThatDifferOnlyInTagGetACallbackEach)
{
    QueueOnceRead(1, 2, 40);
    QueueOnceRead(1, 2, 41);
    AnswerWell();
    AnswerWell();
    EXPECT_EQ(calls, (std::vector<Call>{{5, 2, 40, 1}, {5, 2, 41, 1}}));
}

// Two good blocks do not make up for the third: the request as a whole is reported with status 2,
// and there is no earlier callback with status 1.
TEST_F(ReplyTest, LastBlockFailingForGoodReportsStatusTwo)
{
    info.retryLimit = 0;
    QueueOnceRead(3, 2, 40);
    AnswerWell();
    AnswerWell();
    AnswerBadly();
    EXPECT_EQ(calls, (std::vector<Call>{{5, 2, 40, 2}}));
}

TEST_F(ReplyTest, FirstBlockFailingForGoodReportsTheRequestOnceAndDropsItsBlocks)
{
    info.retryLimit = 0;
    QueueOnceRead(3, 2, 40);
    // 10 for the failed check plus the shift of 3 for channel 2 gives 13.
    EXPECT_EQ(AnswerBadly(), 11 + 2);
    EXPECT_EQ(calls, (std::vector<Call>{{5, 2, 40, 2}}));
    EXPECT_TRUE(PLC_driver.onceReadList.isEmpty());
}

// Tag 10 fails itself, while 11 and 12 are dropped unsent along with it. Their owners must still
// hear of it, once per request although both have two blocks, and in queue order.
TEST_F(ReplyTest, DroppedOnceReadRequestsAreEachReportedOnce)
{
    info.retryLimit = 0;
    QueueOnceRead(1, 1, 10);
    QueueOnceRead(2, 1, 11);
    QueueOnceRead(2, 1, 12);
    AnswerBadly();
    EXPECT_EQ(calls, (std::vector<Call>{{5, 1, 10, 2}, {5, 1, 11, 2}, {5, 1, 12, 2}}));
    EXPECT_TRUE(PLC_driver.onceReadList.isEmpty());
}

TEST_F(ReplyTest, RemoteAreaOnceReadsGetNoCallback)
{
    info.retryLimit = 0;
    QueueOnceRead(1, 1, 10);
    QueueOnceRead(1, 1, 11);
    // Iterates by reference to change the queued entries themselves; 7 is not the local link, so
    // both become remote.
    for (RW_VAR& v : PLC_driver.onceReadList) v.linkId = 7;
    // One success and one final failure, so neither status 1 nor status 2 is passed on for remote
    // requests.
    AnswerWell();
    AnswerBadly();
    EXPECT_TRUE(calls.empty());
}

TEST_F(ReplyTest, MultiStationFailureDropsOnlyTheFailedStationsRequests)
{
    info.retryLimit = 0;
    info.multiStation = 1;
    for (int station : {1, 2, 1}) PLC_driver.writeList.append(MakeVar(4, 10 * station, 1, station, 1));
    QueueOnceRead(2, 1, 20, 1);
    QueueOnceRead(1, 1, 21, 2);
    // Put in front so that a write at station 1 is the request that fails. Writes are served
    // before once-reads, so AnswerBadly meets this one.
    PLC_driver.writeList.prepend(MakeVar(4, 0, 1, 1, 1));
    AnswerBadly();
    ASSERT_EQ(PLC_driver.writeList.size(), 1);
    EXPECT_EQ(PLC_driver.writeList.first().station, 2);
    ASSERT_EQ(PLC_driver.onceReadList.size(), 1);
    EXPECT_EQ(PLC_driver.onceReadList.first().station, 2);
    // Tag 20 had both blocks at station 1 and is reported once. Tag 21 waits at station 2, and
    // dropped writes cause no callback.
    EXPECT_EQ(calls, (std::vector<Call>{{5, 1, 20, 2}}));
}

// One once-read request with a block at each of two stations; the first block
// fails for good. The request is reported once, with status 2, and its block at
// the other station (the default one or not) is never read.
TEST_F(ReplyTest, RequestWithBlocksAtTwoStationsIsReportedOnceAndDroppedWhole)
{
    info.retryLimit = 0;
    info.multiStation = 1;
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        calls.clear();
        // Swaps 1 and 2, so that both orders of the two stations are run.
        const int other = 3 - failing;
        QueueOnceRead(1, 1, 30, failing);
        QueueOnceRead(1, 1, 30, other);
        // Moves the second block away from the first one's address 0 and from the cyclic read at
        // 500, so that the address alone tells which request is sent.
        PLC_driver.onceReadList.last().address = 300;
        PLC_driver.readList.clear();
        PLC_driver.readList.append(MakeVar(4, 500, 1, other));
        AnswerBadly();
        EXPECT_EQ(calls, (std::vector<Call>{{5, 1, 30, 2}}));
        // Several turns, because a leftover block could come up later than the first one. Only the
        // cyclic read may appear, and the callback count must stay at one.
        for (int turn = 0; turn < 3; ++turn) {
            Protocol& frame = Send();
            EXPECT_EQ(frame.var.address, 500) << "the dropped block is read";
            Answer(GoodReply(frame), GoodReply(frame).size());
        }
        EXPECT_EQ(calls.size(), 1u);
    }
}

// A failure for good at station 2 while the default station is 1 drops the
// pending work of station 2 only.
TEST_F(ReplyTest, MultiStationFailureDropsTheFailedRequestsStationNotTheDefault)
{
    info.retryLimit = 0;
    info.multiStation = 1;
    info.defaultStation = 1;
    // The failing station's writes alternate with the others, so dropping has to pick entries out
    // of the middle of the list and not just cut off its front.
    for (int station : {2, 1, 2, 1}) PLC_driver.writeList.append(MakeVar(4, 10 * station, 1, station, 1));
    QueueOnceRead(1, 1, 20, 1);
    QueueOnceRead(1, 1, 21, 2);
    AnswerBadly();  // the head write, at station 2
    ASSERT_EQ(PLC_driver.writeList.size(), 2);
    EXPECT_EQ(PLC_driver.writeList.at(0).station, 1);
    EXPECT_EQ(PLC_driver.writeList.at(1).station, 1);
    ASSERT_EQ(PLC_driver.onceReadList.size(), 1);
    EXPECT_EQ(PLC_driver.onceReadList.first().station, 1);
    EXPECT_EQ(calls, (std::vector<Call>{{5, 1, 21, 2}}));
}

// The read list rebuilt between ComCommunication and DataCom: the reply to
// A's frame, good or failed for good, is reported as A's, and the new list's
// head B is not moved to the back before it has been read.
VarDesc Desc(const char* text, const char* label)
{
    // The braces initialise the members not set below, so that no leftover values reach the
    // driver.
    VarDesc d{};
    d.area = 4;
    d.station = 1;
    d.addressText = text;
    d.label = label;
    d.count = 1;
    return d;
}

// One way for the exchange to end after the rebuild; result is what DataCom must return for it.
struct RebuildCase {
    const char* name;
    bool replyGood;
    int result;
};

class RebuildDuringExchangeTest : public ReplyTest, public ::testing::WithParamInterface<RebuildCase> {};

TEST_P(RebuildDuringExchangeTest, ReplyNamesTheFramesOwnRequestAndTheNewHeadWaitsItsTurn)
{
    info.retryLimit = 0;
    RW_VAR a = MakeVar(4, 10, 2);
    a.label = "A";
    PLC_driver.readList.append(a);
    const Protocol& frame = Send();
    // Made while A is still the request being answered, so the bytes match A's frame whatever the
    // list holds afterwards.
    const QByteArray reply = GetParam().replyGood ? GoodReply(frame) : BadCrc(frame);

    QList<VarDesc> rebuilt{Desc("200", "B"), Desc("2000", "C")};
    ReCreatReadVarList(&rebuilt);
    ASSERT_EQ(PLC_driver.readList.size(), 2);

    EXPECT_EQ(Answer(reply, reply.size()), GetParam().result);
    // A is no longer in readList, so its name can only come from the copy of the request kept with
    // the frame.
    EXPECT_EQ(PLC_driver.reply.label, QString("A"));
    EXPECT_EQ(PLC_driver.reply.address, 10);
    EXPECT_EQ(PLC_driver.readList.first().label, QString("B"));
    EXPECT_EQ(PLC_driver.readList.last().label, QString("C"));
    // 40101 is 0x9CA5, the two address bytes of the frame. Had the reply to A moved the list's
    // head to the back, C would be sent here.
    EXPECT_EQ(Hex(Send().frame.left(4)), "01 03 9C A5");  // B's register 100 + 40001
}

INSTANTIATE_TEST_SUITE_P(Replies, RebuildDuringExchangeTest,
                         ::testing::Values(RebuildCase{"GoodReply", true, 1},
                                           RebuildCase{"FailedForGood", false, 11}),
                         [](const ::testing::TestParamInfo<RebuildCase>& info) { return info.param.name; });

}  // namespace
