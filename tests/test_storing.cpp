// Storing reply data into the single image and the per-station store, and
// the read-modify-write patch of a queued single-register frame.
#include "driver_fixture.h"
#include "time_limit.h"

#include <mutex>

#include <climits>

namespace {

// 65535, the highest register address that has a word in the image.
constexpr int kLastWord = kWordAreaWords - 1;

// Calls the storing functions directly with a hand-made head of frameQueue, so that lengths and
// addresses can be chosen which a built frame would not have.
class StoringTest : public DriverTest {
protected:
    // Puts the request being answered at the head of frameQueue.
    static void PushHead(int area, int address, int header, int data, int extra1 = 0)
    {
        Protocol p;
        p.replyHeaderLength = header;
        p.replyDataLength = data;
        // The count is 0 because the amount to store follows from the header and data lengths and
        // from the reply itself.
        p.var = MakeVar(area, address, 0, 1);
        p.var.extra1 = extra1;
        // Appends, so the entry is the head only when the queue is empty. Tests that push again
        // clear the queue first.
        PLC_driver.frameQueue.append(p);
    }
    // As the reply handling calls it: with dataMutex held.
    static void Store(QByteArray reply)
    {
        // The mutex is not recursive: the storing code relies on the caller's lock and must not
        // take it a second time.
        std::lock_guard<std::mutex> lock(PLC_driver.dataMutex);
        SaveToLocalDataErea(&reply);
    }
    static QByteArray RecordBytes(int station, int area, int address)
    {
        const int index = PLC_driver.extendIndex.value({station, area, address}, -1);
        // "missing" tells an absent record from one that exists but holds no bytes, a difference
        // the tests below depend on.
        return index < 0 ? QByteArray("missing") : PLC_driver.extendList[index].data;
    }
    static int Records() { return PLC_driver.extendList.size(); }
};

const QByteArray kWordReply = FromHex("010304123456780000");  // two words and a CRC
const QByteArray kBitReply = FromHex("010102A5010000");       // two bytes and a CRC

TEST_F(StoringTest, WordsHighByteFirstIntoTheImage)
{
    PushHead(4, 100, 3, 4);
    Store(kWordReply);
    EXPECT_EQ(PLC_driver.wordImage[1][100], 0x1234);
    EXPECT_EQ(PLC_driver.wordImage[1][101], 0x5678);
    EXPECT_EQ(PLC_driver.wordImage[1][102], 0);
    // Storing reads the head and leaves it queued; removing it is left to the reply handling.
    EXPECT_EQ(PLC_driver.frameQueue.size(), 1);
}

TEST_F(StoringTest, BitBytesUnchangedIntoTheImage)
{
    // Bit address 16 is byte 16 / 8 = 2 of the area, so the two reply bytes land in bytes 2 and 3.
    PushHead(1, 16, 3, 2);
    Store(kBitReply);
    EXPECT_EQ(PLC_driver.bitImage[1][2], 0xA5);
    EXPECT_EQ(PLC_driver.bitImage[1][3], 0x01);
    EXPECT_EQ(PLC_driver.bitImage[1][4], 0);
}

// Areas 0 to 2 hold bits and use bitImage[area]; areas 3 to 5 hold words and use wordImage[area -
// 3]. All six arrays are checked in each pass, so a store into a wrong one is found.
TEST_F(StoringTest, EachAreaIntoItsOwnArray)
{
    for (int area = 0; area <= 5; ++area) {
        SCOPED_TRACE(area);
        ResetDriver();
        // ResetDriver also sets settings to null, so the info has to be given to the driver again.
        SetComInfo(&info);
        PushHead(area, 0, 3, 2);
        Store(FromHex("0103020102"));
        for (int other = 0; other <= 2; ++other)
            EXPECT_EQ(PLC_driver.bitImage[other][0], other == area ? 0x01 : 0);
        for (int other = 3; other <= 5; ++other)
            EXPECT_EQ(PLC_driver.wordImage[other - 3][0], other == area ? 0x0102 : 0);
    }
}

TEST_F(StoringTest, WhatTheReplyLacksKeepsItsValue)
{
    // The three words are 0x7777 before each store; a column that still says 0x7777 means the word
    // was not touched.
    struct Case {
        const char* name;
        int data;
        QByteArray reply;
        unsigned short word100, word101, word102;
    };
    // A word is stored only when both of its bytes are covered. Data length 5 covers two words and
    // leaves 9A over. With INT_MAX the reply sets the limit: 12 34 56 78 gives two words and the
    // single 99 none.
    const Case cases[] = {
        {"odd data length: the fifth byte is ignored", 5, FromHex("010305123456789A0000"),
         0x1234, 0x5678, 0x7777},
        {"reply ends after its header", 4, FromHex("010304"), 0x7777, 0x7777, 0x7777},
        {"reply ends after one byte of the second word", 4, FromHex("010304123456"), 0x1234,
         0x7777, 0x7777},
        {"data length 0", 0, kWordReply, 0x7777, 0x7777, 0x7777},
        {"huge data length: only the reply's bytes", INT_MAX, FromHex("0103041234567899"),
         0x1234, 0x5678, 0x7777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PLC_driver.frameQueue.clear();
        for (int w = 100; w <= 102; ++w) PLC_driver.wordImage[1][w] = 0x7777;
        PushHead(4, 100, 3, c.data);
        Store(c.reply);
        EXPECT_EQ(PLC_driver.wordImage[1][100], c.word100);
        EXPECT_EQ(PLC_driver.wordImage[1][101], c.word101);
        EXPECT_EQ(PLC_driver.wordImage[1][102], c.word102);
    }
}

// The same head is stored twice, first for the image and then with multiStation set, so the range
// check is proved for both destinations. No record may appear for such an area either.
TEST_F(StoringTest, AreaOutsideZeroToFiveStoresNothing)
{
    for (int area : {6, -1, INT_MIN}) {
        PushHead(area, 0, 3, 4);
        Store(kWordReply);
        info.multiStation = 1;
        Store(kWordReply);
        info.multiStation = 0;
        PLC_driver.frameQueue.clear();
    }
    // ASSERT ends the test at the first wrong element; an EXPECT could print one message for each
    // of many thousands.
    for (const auto& a : PLC_driver.bitImage)
        for (unsigned char b : a) ASSERT_EQ(b, 0);
    for (const auto& a : PLC_driver.wordImage)
        for (unsigned short w : a) ASSERT_EQ(w, 0);
    EXPECT_EQ(Records(), 0);
}

// The direct calls take heap arrays of exactly one area, so AddressSanitizer
// sees any access beyond them.
TEST_F(StoringTest, EndsOfTheAreasDirect)
{
    std::vector<unsigned char> bits(kBitAreaBytes);
    std::vector<unsigned short> words(kWordAreaWords);
    QByteArray reply = FromHex("0103041234567800");
    struct Case {
        const char* name;
        int address;
        int header;
        int byte0, byteLast;  // bit bytes 0 and 8192 afterwards
        int word0, wordLast;  // words 0 and 65535 afterwards
    };
    // For the negative address the bit run starts at byte -8 / 8 = -1: 0x12 is skipped and 0x34
    // lands in byte 0. The word run starts at -1, so 0x1234 is skipped and 0x5678 lands in word 0.
    // For the last address the first value fits and the ones after it are ignored.
    const Case cases[] = {
        {"last byte and word, one past ignored", kLastWord, 3, 0, 0x12, 0, 0x1234},
        {"negative address: only from 0 on", -8, 3, 0x34, 0, 0x5678, 0},
        {"address near INT_MAX", INT_MAX, 3, 0, 0, 0, 0},
        {"address INT_MIN", INT_MIN, 3, 0, 0, 0, 0},
        {"header beyond the reply", 0, 100, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(bits.begin(), bits.end(), 0);
        std::fill(words.begin(), words.end(), 0);
        PLC_driver.frameQueue.clear();
        // Bit area: byte address / 8 + i; the last byte is 8192 (bits 65536..65543).
        PushHead(1, c.address == kLastWord ? 8 * (kBitAreaBytes - 1) : c.address, c.header, 4);
        SaveBitToUC(&reply, bits.data());
        EXPECT_EQ(bits[0], c.byte0);
        EXPECT_EQ(bits[kBitAreaBytes - 1], c.byteLast);
        PLC_driver.frameQueue.clear();
        // Words are addressed one by one and bits by eight to the byte, so "one before the start"
        // is -1 here where the bit case uses -8.
        PushHead(4, c.address == -8 ? -1 : c.address, c.header, 4);
        SaveWordToUS(&reply, words.data());
        EXPECT_EQ(words[0], c.word0);
        EXPECT_EQ(words[kLastWord], c.wordLast);
    }
}

// Through the entry point into the last array of the driver object: nothing
// behind it may change.
TEST_F(StoringTest, LastWordOfTheLastArea)
{
    // The reply holds two words but the area has room for one, so 0x5678 would land behind the
    // array if the end were not checked.
    PushHead(5, kLastWord, 3, 4);
    Store(kWordReply);
    EXPECT_EQ(PLC_driver.wordImage[2][kLastWord], 0x1234);
    EXPECT_TRUE(PLC_driver.extendIndex.isEmpty());
    PLC_driver.frameQueue.clear();
    // 8 * 8192 = 65536 is the bit address of the last byte. 0xA5 fits there, and the following
    // 0x01 has no place.
    PushHead(2, 8 * (kBitAreaBytes - 1), 3, 2);
    Store(kBitReply);
    EXPECT_EQ(PLC_driver.bitImage[2][kBitAreaBytes - 1], 0xA5);
    EXPECT_EQ(PLC_driver.wordImage[0][0], 0);
}

// With multiStation set, reply data goes into records keyed by station, area and address, and the
// image stays as it is.
class StoringStationTest : public StoringTest {
protected:
    void SetUp() override
    {
        StoringTest::SetUp();
        info.multiStation = 1;
    }
};

// A record holds a word as two bytes, low byte first: 0x1234 becomes 34 12. For bits there is one
// record per reply byte, keyed by its first bit address, hence 16 and 24.
TEST_F(StoringStationTest, WordsLowByteFirstAndBitBytesPerRecord)
{
    PushHead(4, 100, 3, 4);
    Store(kWordReply);
    EXPECT_EQ(Hex(RecordBytes(1, 4, 100)), "34 12");
    EXPECT_EQ(Hex(RecordBytes(1, 4, 101)), "78 56");
    PLC_driver.frameQueue.clear();
    PushHead(1, 16, 3, 2);
    Store(kBitReply);
    EXPECT_EQ(Hex(RecordBytes(1, 1, 16)), "A5");
    EXPECT_EQ(Hex(RecordBytes(1, 1, 24)), "01");
    EXPECT_EQ(Records(), 4);
    EXPECT_EQ(PLC_driver.wordImage[1][100], 0);
    EXPECT_EQ(PLC_driver.bitImage[1][2], 0);
}

TEST_F(StoringStationTest, RecordsTheReplyLacksAreLeftWithoutBytes)
{
    const int word = ExtendFindSameVar(1, 4, 101);
    // Old bytes that must not survive: the request covers address 101, but the reply ends before
    // it.
    PLC_driver.extendList[word].data = Bytes({9, 9});
    // Data length 5 covers the whole words at 100 and 101, and the reply brings the first. The
    // record at 101 is emptied, unlike a word of the image, which would keep its old value.
    PushHead(4, 100, 3, 5);
    Store(FromHex("0103041234"));
    EXPECT_EQ(Hex(RecordBytes(1, 4, 100)), "34 12");
    EXPECT_EQ(Hex(RecordBytes(1, 4, 101)), "");
    PLC_driver.frameQueue.clear();
    PushHead(0, 0, 3, 2);
    // The reply ends after its header. Both bit records are created nevertheless, without bytes
    // and without the four zeros a new record starts with.
    Store(FromHex("010202"));
    EXPECT_EQ(Hex(RecordBytes(1, 0, 0)), "");
    EXPECT_EQ(Hex(RecordBytes(1, 0, 8)), "");
}

TEST_F(StoringStationTest, KeysOutsideTheAreaGetNoRecord)
{
    // The claimed length reaches far beyond the reply, and the two zero bytes after 56 78 would
    // form a third word at 65536. That key is outside the area and gets no record.
    PushHead(4, kLastWord - 1, 3, INT_MAX);
    Store(kWordReply);
    EXPECT_EQ(Hex(RecordBytes(1, 4, kLastWord - 1)), "34 12");
    EXPECT_EQ(Hex(RecordBytes(1, 4, kLastWord)), "78 56");
    EXPECT_EQ(Records(), 2);
    PLC_driver.frameQueue.clear();
    // The three bytes belong to the keys 65528, 65536 and 65544. The second is still the last byte
    // of the area, while the third is refused, which leaves two new records.
    PushHead(1, 65528, 3, 3);
    Store(FromHex("010103AABBCC"));
    EXPECT_EQ(Hex(RecordBytes(1, 1, 65528)), "AA");
    EXPECT_EQ(Hex(RecordBytes(1, 1, 65536)), "BB");
    EXPECT_EQ(Records(), 4);
    // Adding 8 for the next byte to an address near INT_MAX would overflow an int, so these keys
    // must be turned away without wrapping round. Of the four, only -8 reaches a valid key, 0,
    // with its second byte.
    for (int address : {INT_MAX, INT_MAX - 8, -8, INT_MIN}) {
        PLC_driver.frameQueue.clear();
        PushHead(1, address, 3, 2);
        Store(kBitReply);
    }
    for (int address : {INT_MAX, INT_MAX - 1, -1, INT_MIN}) {
        PLC_driver.frameQueue.clear();
        PushHead(4, address, 3, 4);
        Store(kWordReply);
    }
    EXPECT_EQ(Hex(RecordBytes(1, 1, 0)), "01");     // second byte of the reply at -8
    EXPECT_EQ(Hex(RecordBytes(1, 4, 0)), "78 56");  // second word of the reply at -1
    // Four from the replies above plus the two at address 0, one for bits and one for words.
    EXPECT_EQ(Records(), 6);
    for (const EXTENDVAR& r : PLC_driver.extendList) EXPECT_GE(r.address, 0);
}

// ---------------------------------------------------------------------------
// SpecialRegisterSave
// ---------------------------------------------------------------------------

class RegisterPatchTest : public StoringTest {
protected:
    // Takes the place of the driver's word image. SpecialRegisterSave gets the array as an
    // argument, so the driver's own image is not involved.
    std::vector<unsigned short> words = std::vector<unsigned short>(kWordAreaWords);

    // Head: a read of word 10 answered with value; behind it the queued
    // single-register write of word 10.
    void Queue(int extra1, const QByteArray& writeFrame = FromHex("0106000A0000A9C8"))
    {
        // An extra1 of -1 on the read asks for the patch: the word just read is to be merged into
        // the write frame queued behind it.
        PushHead(4, 10, 3, 2, extra1);
        Protocol write;
        // In the frame, bytes 4 and 5 are the register value and bytes 6 and 7 the CRC; the patch
        // replaces these four.
        write.frame = writeFrame;
        write.sendLength = 8;
        write.replyLength = 8;
        write.var = MakeVar(4, 10, 1, 1, 1);
        PLC_driver.frameQueue.append(write);
    }
    void PendingWrite(int address, const QByteArray& data)
    {
        // The address counts bits, not registers: its value mod 16 selects the bit, and the first
        // data byte says whether to set or clear it.
        RW_VAR w = MakeVar(4, address, 1, 1, 1);
        w.data = data;
        PLC_driver.writeList.append(w);
    }
    void Save(QByteArray reply) { SpecialRegisterSave(&reply, words.data()); }
    static std::string Frame1() { return Hex(PLC_driver.frameQueue[1].frame); }
};

const QByteArray kF0Reply = FromHex("01030200F00000");

TEST_F(RegisterPatchTest, PendingBitPatchesTheQueuedFrame)
{
    struct Case {
        const char* name;
        int address;
        QByteArray data;
        std::string frame;
        // Defaults for the usual reply and stored word, so that rows give them only where they
        // differ.
        QByteArray reply = kF0Reply;
        int stored = 0x00F0;
    };
    // 19 mod 16 is 3, and 0x00F0 with bit 3 set is 0x00F8. 20 gives bit 4, and clearing it leaves
    // 0x00E0. -13 also gives bit 3, since -16 + 3 = -13. 27 gives bit 11, which adds 0x0800.
    const Case cases[] = {
        {"1 sets bit address mod 16", 19, Bytes({1}), "01 06 00 0A 00 F8 A8 4A"},
        {"0 clears it", 20, Bytes({0}), "01 06 00 0A 00 E0 A8 40"},
        {"any other byte leaves the word", 19, Bytes({2}), "01 06 00 0A 00 F0 A9 8C"},
        {"no data leaves the word", 19, QByteArray(), "01 06 00 0A 00 F0 A9 8C"},
        {"negative address counts mod 16 from below", -13, Bytes({1}),
         "01 06 00 0A 00 F8 A8 4A"},
        {"bit 11 lies in the high byte", 27, Bytes({1}), "01 06 00 0A 08 F0 AE 4C"},
        {"bit 15 is cleared in the high byte", 31, Bytes({0}), "01 06 00 0A 00 F0 A9 8C",
         FromHex("01030280F00000"), 0x80F0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PLC_driver.frameQueue.clear();
        PLC_driver.writeList.clear();
        Queue(-1);
        PendingWrite(c.address, c.data);
        Save(c.reply);
        // The image gets the word as read; the changed bit goes into the frame and not into the
        // local copy.
        EXPECT_EQ(words[10], c.stored);
        EXPECT_EQ(Frame1(), c.frame);
    }
}

// With writeList empty there is no bit to change, but the frame still takes over the word just
// read, 0x1234, in place of its 0 and gets a new CRC.
TEST_F(RegisterPatchTest, WithoutAPendingWriteTheWordGoesBackAsRead)
{
    Queue(-1);
    Save(FromHex("010302123400"));
    EXPECT_EQ(Frame1(), "01 06 00 0A 12 34 A4 BF");
}

TEST_F(RegisterPatchTest, OtherFieldsOfTheFrameStay)
{
    Queue(-1);
    PLC_driver.frameQueue[1].reserved2 = 5;
    PendingWrite(19, Bytes({1}));
    Save(kF0Reply);
    const Protocol& p = PLC_driver.frameQueue[1];
    EXPECT_EQ(p.sendLength, 8);
    EXPECT_EQ(p.replyLength, 8);
    EXPECT_EQ(p.reserved2, 5);
    EXPECT_EQ(p.var.address, 10);
    EXPECT_EQ(PLC_driver.frameQueue.size(), 2);
    // The pending write is looked at and stays in the list; both frames stay queued as well.
    EXPECT_EQ(PLC_driver.writeList.size(), 1);
}

TEST_F(RegisterPatchTest, OnlyStoresWhenNotAskedToPatch)
{
    Queue(0);
    PendingWrite(19, Bytes({1}));
    Save(kF0Reply);
    EXPECT_EQ(words[10], 0x00F0);
    EXPECT_EQ(Frame1(), "01 06 00 0A 00 00 A9 C8");
    // Now extra1 asks for a patch but no frame stands behind the head. The word is stored all the
    // same, and no frame is added.
    PLC_driver.frameQueue.removeLast();
    PLC_driver.frameQueue[0].var.extra1 = -1;
    Save(FromHex("01030200AA0000"));
    EXPECT_EQ(words[10], 0x00AA);
    EXPECT_EQ(PLC_driver.frameQueue.size(), 1);
}

// The image and writeList are changed under both locks, taken in the
// scheduler's order; from the completion callback nothing is done.
TEST_F(RegisterPatchTest, TakesListMutexThenDataMutex)
{
    for (std::mutex* held : {&PLC_driver.listMutex, &PLC_driver.dataMutex}) {
        SCOPED_TRACE(held == &PLC_driver.listMutex ? "listMutex held" : "dataMutex held");
        // The first pass leaves two frames and a stored word behind; both have to go, or the
        // second pass would prove nothing.
        PLC_driver.frameQueue.clear();
        words[10] = 0;
        Queue(-1);
        std::unique_lock<std::mutex> hold(*held);
        TimeLimitedRun save([this] { Save(kF0Reply); });
        // Still waiting after 50 ms shows that Save needs the held mutex. The save must not run on
        // this thread, which would then wait for itself.
        EXPECT_FALSE(save.Returned(std::chrono::milliseconds(50)));
        hold.unlock();
        EXPECT_TRUE(save.Returned(kTimeLimit));
        EXPECT_EQ(words[10], 0x00F0);
    }
    words[10] = 0;
    {
        // Puts this thread in the position of a completion callback, which runs with the list lock
        // held. Save has to return without touching anything instead of waiting for a lock its own
        // thread holds.
        ListLock callback;
        Save(kF0Reply);
    }
    EXPECT_EQ(words[10], 0);
}

TEST_F(RegisterPatchTest, FrameLengths)
{
    struct Case {
        const char* name;
        QByteArray frame;
        std::string patched;
    };
    // The value goes to bytes 4 and 5 and the CRC of the first six bytes to 6 and 7, whatever the
    // frame's length. AA BB CC is therefore filled up with one zero at byte 3, and an empty frame
    // with four.
    const Case cases[] = {
        {"shorter than 8 bytes: padded with zeros", FromHex("AABBCC"),
         "AA BB CC 00 12 34 CE 2D"},
        {"empty", QByteArray(), "00 00 00 00 12 34 0D 6C"},
        {"longer: bytes after the CRC stay", FromHex("AABBCC0000000000EEFF"),
         "AA BB CC 00 12 34 CE 2D EE FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PLC_driver.frameQueue.clear();
        Queue(-1, c.frame);
        Save(FromHex("010302123400"));
        EXPECT_EQ(Frame1(), c.patched);
    }
}

TEST_F(RegisterPatchTest, NoWordInTheReplyWritesZero)
{
    // The old value 5555 is there to show that it is replaced: a reply without a word counts as 0,
    // and setting bit 0 of it makes 00 01.
    Queue(-1, FromHex("0106000A5555FFFF"));
    PendingWrite(0, Bytes({1}));
    Save(FromHex("010302"));
    EXPECT_EQ(words[10], 0);
    EXPECT_EQ(Frame1(), "01 06 00 0A 00 01 68 08");
}

// The register is written back with the value the PLC sent, also when that
// word lies beyond the image.
TEST_F(RegisterPatchTest, LastWordOfTheReplyEvenBeyondTheArea)
{
    // The read covers two words from 65535 on. The first, 0x1234, fits into the image; the second,
    // 0x5678, would be word 65536 and is not stored, yet it is the one that goes into the frame.
    PushHead(4, kLastWord, 3, 4, -1);
    Protocol write;
    write.frame = FromHex("0106000A0000A9C8");
    PLC_driver.frameQueue.append(write);
    Save(FromHex("0103041234567800"));
    EXPECT_EQ(words[kLastWord], 0x1234);
    EXPECT_EQ(Frame1(), "01 06 00 0A 56 78 96 4A");
}

}  // namespace
