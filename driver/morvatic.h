// libMorvatic: PLC communication driver (Modbus RTU and remote frames).
//
// The records below are shared with the host by pointer and by layout. On
// 32-bit ARM (the target) every offset and size is fixed and checked at
// compile time; on 64-bit builds the same records keep their field order
// with natural alignment.
#ifndef MORVATIC_H
#define MORVATIC_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// ---------------------------------------------------------------------------
// Shared records
// ---------------------------------------------------------------------------

// One variable request: 60 bytes on 32-bit ARM.
struct RW_VAR {
    int32_t channel = 0;     // requester number; shifts error codes (0..11)
    int32_t requestTag = 0;  // host's tag of a once-read request
    int32_t operation = 0;   // 0 read, 1 write
    int32_t remoteMode = 0;  // settings' remoteMode when the record was built
    int32_t linkId = 0;      // == settings' localLinkId: local-area variable
    int32_t result = 0;      // result code in the record DataCom returns
    QString label;           // host's text, never interpreted
    QString addressText;     // PLC address as text
    int32_t area = 0;        // 0..2 bit areas, 3..5 word areas
    int32_t address = 0;     // bit number or word number
    int32_t station = 0;     // Modbus slave address, 0 broadcast
    int32_t count = 0;       // units of the request
    int32_t extra1 = 0;      // -1: a remote-area reply's data is stored
    int32_t extra2 = 0;      // sent in a remote frame, else unused
    QByteArray data;         // value bytes: a bit per byte, words low byte first
};

// RW_VAR::operation.
constexpr int32_t kOperationRead = 0;
constexpr int32_t kOperationWrite = 1;
// RW_VAR::extra1 of a remote-area request whose reply's data is stored; with
// any other value the reply is only acknowledged (result kResultRemoteOk).
constexpr int32_t kStoreRemoteReply = -1;

// Result codes in RW_VAR::result of the record DataCom returns. A failure's
// code is its base plus a shift: channel + 1 for channel 0 to 11, else 1.
constexpr int32_t kResultRepeat = 0;             // failed; the same frame goes out again
constexpr int32_t kResultOk = 1;                 // success
constexpr int32_t kResultRemoteOk = 100;         // a remote-area reply acknowledged, nothing stored
constexpr int32_t kResultUnknown = 200;          // no reply could be judged
constexpr int32_t kBaseLocalCheckFailed = 10;    // 11..22
constexpr int32_t kBaseLocalNoReply = 40;        // 41..52
constexpr int32_t kBaseLocalWrongLength = 70;    // 71..82
constexpr int32_t kBaseRemoteCheckFailed = 110;  // 111..122
constexpr int32_t kBaseRemoteNoReply = 140;      // 141..152
constexpr int32_t kBaseRemoteWrongLength = 170;  // 171..182
constexpr int32_t kChannelsWithOwnCode = 12;     // channels 0..11 shift by channel + 1

// One request frame with the lengths of its expected reply: 92 bytes on ARM.
struct Protocol {
    QByteArray frame;               // the bytes to send
    int32_t sendLength = 0;         // how many bytes of frame to send
    int32_t replyLength = 0;        // exact reply length; 0 none; -1 any
    int32_t replyHeaderLength = 0;  // bytes in front of the data in the reply
    int32_t replyDataLength = 0;    // data bytes in the reply
    RW_VAR var;                     // full copy of the request
    int32_t reserved1 = 0;
    int32_t reserved2 = 0;
    int32_t reserved3 = 0;
};

// The host's communication settings. The host owns the record; the driver
// keeps its address and reads and writes the fields below in place.
struct ComInfo {
    int32_t hostWords0to15[4];  // bytes 0..15: the host's alone
    int32_t blockSize;          // largest request: words, or bytes of bits; a reply's
                                // one-byte count names at most 255 data bytes, so a
                                // read above 127 words never succeeds (Modbus
                                // itself allows 125 words, or 250 bytes of bits)
    int32_t hostWord20;         // bytes 20..23: the host's alone
    int32_t defaultStation;     // station of every request without multiStation
    int32_t retryLimit;         // failures repeated before one is reported
    int32_t retryCount;         // failures counted against retryLimit
    int32_t multiStation;       // non-zero: values held per station
    int32_t resetWord1;         // zeroed by SetComInfo
    int32_t framesTotal;        // frames of the current request
    int32_t framesDone;         // frames of the current request answered
    int32_t resetWord2;         // zeroed by SetComInfo
    int32_t remoteMode;         // non-zero: requests go out as remote frames
    int32_t localLinkId;        // linkId of local-area variables
    int32_t writeMode;          // kWriteModeQueued: host writes are queued for sending
    int32_t readCycleDone;      // 1 once the cyclic list has been gone through
    int32_t callbackChannel;    // first argument of the completion callback
};

// ComInfo::writeMode with which SetRegisterData queues writes to be sent; with
// any other value it writes the image only.
constexpr int32_t kWriteModeQueued = 2;

// The host's description of one variable to poll.
struct VarDesc {
    uint8_t hostByte0;
    uint8_t area;
    uint8_t station;
    uint8_t hostByte3;
    int32_t hostWord4;
    QString addressText;
    QString label;
    int32_t count;  // bits in a bit area, words in a word area
};

// One record of the per-station store: one word, or one group of 8 bits.
struct EXTENDVAR {
    int32_t station = 0;
    int32_t area = 0;
    int32_t address = 0;  // word number, or first bit of a group of 8
    QByteArray data;      // word: low byte, high byte; bits: one byte
};

// Completion callback: callbackChannel, channel, requestTag, status (1 ok, 2 failed).
// It runs on the exchange thread inside DataCom (or inside ComCommunication, for a
// once-read for which no frame can be built) while listMutex is held. Called from it,
// the exports that would take listMutex do nothing and return at once:
// AddListReadVar, AddListWriteVar, AddListOnceReadVar, ReCreatReadVarList and a queued
// SetRegisterData (writeMode 2) return 0, ComCommunication and DataCom null, and
// SetComInfo keeps the settings that the running exchange uses. GetRegisterData, a
// direct SetRegisterData and the other setup exports work as anywhere else.
typedef void (*CallBackFunc)(int, int, int, int);

// ---------------------------------------------------------------------------
// Driver object
// ---------------------------------------------------------------------------

constexpr int kBitAreaBytes = 8193;    // bit numbers 0..65543
constexpr int kWordAreaWords = 65536;  // word numbers 0..65535
constexpr int kSourceRead = 0;
constexpr int kSourceWrite = 1;
constexpr int kSourceOnceRead = 2;
constexpr int kSourceNone = 100;

// Key of a per-station record, for the index kept beside extendList.
struct ExtendKey {
    int32_t station;
    int32_t area;
    int32_t address;
    bool operator==(const ExtendKey& o) const { return station == o.station && area == o.area && address == o.address; }
};
uint qHash(const ExtendKey& key, uint seed = 0);

// The driver's state; its one instance is PLC_driver. Who owns what:
//
// - The exchange thread, the host's one thread that calls ComCommunication
//   and DataCom one after the other, owns frameQueue, reply, currentSource,
//   writeBurst, onceBurst and readProgress. The frame builders append to
//   frameQueue with listMutex held, and DataCom works on it and on reply
//   partly without the lock. currentSource, the burst counters and
//   readProgress change only with listMutex held; ReCreatReadVarList, on any
//   thread, also sets readProgress back to 0 under it.
// - listMutex guards readList, writeList and onceReadList, and the
//   scheduler's choice of the next request (currentSource and the burst
//   counters). The host's list calls take it on any thread.
// - dataMutex guards bitImage, wordImage, extendList and extendIndex; the
//   host's data access takes it on any thread.
// - commFailed is written by the exchange thread and read without a lock by
//   SetRegisterData on any thread.
// - settings, callback and callbackContext are set by the setup exports,
//   without a lock, before the exchanges begin.
//
// The completion callback runs on the exchange thread, inside DataCom (or
// inside ComCommunication, for a once-read block no frame could be built
// for), with listMutex held.
class Morvatic {
public:
    ComInfo* settings = nullptr;  // the host's record, read and written in place
    QList<RW_VAR> readList;
    QList<RW_VAR> writeList;
    QList<RW_VAR> onceReadList;
    QList<Protocol> frameQueue;  // head: the frame the host is working on
    QList<EXTENDVAR> extendList;
    CallBackFunc callback = nullptr;
    int32_t callbackContext = 0;
    // Non-recursive. std::mutex rather than QMutex: ThreadSanitizer sees
    // pthread mutexes, not the futex path inside Qt 5's QMutex.
    std::mutex listMutex;  // always taken before dataMutex
    std::mutex dataMutex;  // guards bitImage, wordImage, extendList, extendIndex
    RW_VAR reply;          // the record DataCom fills and returns
    int32_t currentSource = kSourceNone;
    int32_t writeBurst = 0;
    int32_t onceBurst = 0;
    int32_t readProgress = 0;
    std::atomic<bool> commFailed{false};
    unsigned char bitImage[3][kBitAreaBytes] = {};
    unsigned short wordImage[3][kWordAreaWords] = {};
    // Position of each key in extendList; records are never removed, so
    // positions stay valid.
    QHash<ExtendKey, int> extendIndex;
};

extern "C" {
extern Morvatic PLC_driver;
extern int32_t LB;
extern int32_t LW;
extern int32_t RWI;
}

// Holds PLC_driver.listMutex for its scope and notes that the calling thread
// holds it. The completion callback runs under one, so the exports called from
// it see the note (HoldsListLock) and refuse instead of locking again.
class ListLock {
public:
    ListLock();
    ~ListLock();
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
};
bool HoldsListLock();

// Called wherever readList, writeList or onceReadList change. The unit tests'
// build (MORVATIC_LOCK_CHECK) aborts when the calling thread holds no
// ListLock; the shipped library checks nothing.
#ifdef MORVATIC_LOCK_CHECK
void AssertListsLocked();
#else
inline void AssertListsLocked() {}
#endif

// ---------------------------------------------------------------------------
// morvatic: driver object, scheduler, reply handling and result codes
// ---------------------------------------------------------------------------

void passRetValue(const RW_VAR& source, RW_VAR& target);

extern "C" Protocol* ComCommunication();
// The reply record names the request the head frame was built for, from the
// frame's copy of it. A ReCreatReadVarList between ComCommunication and DataCom
// leaves that exchange as it was: the reply is judged, stored and reported as
// the old request's, and the rebuilt readList keeps its order, its head still
// to be read. A request leaves its list (a cyclic read goes to the back) only
// while it is still the list's head.
extern "C" RW_VAR* DataCom(QByteArray* reply, int length);
int DealDataOfLocalArea(QByteArray* reply, int length);
int DealDataOfRemoteArea(QByteArray* reply, int length);
int GetDriverReturnValue(int kind);
int SwitchErrorReturn(int base);

// ---------------------------------------------------------------------------
// Func_Initi: setup exports, address parsing, request lists, rebuilding
// ---------------------------------------------------------------------------

// Until a settings record is given, and after SetComInfo(nullptr), every export
// that needs one does nothing and gives its "nothing done" result (0 or null).
extern "C" void SetComInfo(ComInfo* info);
extern "C" void RegistCallBackFuncIntf(CallBackFunc callback, int32_t context);
extern "C" void FlashLocalRegister(int32_t lb, int32_t lw, int32_t rwi);
extern "C" int QueryFinishFlag();

// The settings' blockSize, taken as 1 when it is below 1, so that no split
// divides by zero.
int BlockSizeOrOne(const ComInfo* info);

int StringAddressToInt(int area, QString text);
extern "C" int PLCAddressChangeIntef(int area, QString* text);

extern "C" int AddListReadVar(RW_VAR* var);
int AppendReadVar(RW_VAR* var);  // the same append, for callers holding listMutex
extern "C" int AddListWriteVar(RW_VAR* var, int mode);
extern "C" int AddListOnceReadVar(RW_VAR* var, int mode);

extern "C" int ReCreatReadVarList(QList<VarDesc>* list);
void WhetherGroup(int count, int limit, RW_VAR* piece, QList<RW_VAR>* target);
void Bubble_Sort(QList<RW_VAR>* list);
int WordVarReCreat(QList<RW_VAR>* group, int limit, int index);
int BitVarReCreat(QList<RW_VAR>* group, int limit, int index);
int ByteVarReCreat(QList<RW_VAR>* group, int limit, int index);

// ---------------------------------------------------------------------------
// Func_GetOrSetData: image packing, WriteDataToLocal, host data access.
// Bit arrays are whole bit areas (kBitAreaBytes), word arrays whole word
// areas (kWordAreaWords); elements outside an area are ignored.
// ---------------------------------------------------------------------------

void SetBitToUC(int first, unsigned char* bits, QByteArray* source, int count);
void SetBitToUS(int first, unsigned short* words, QByteArray* source, int count);
void SetWordToUS(int first, unsigned short* words, QByteArray* source, int count);
void SetWordToUI(int first, unsigned short* words, QByteArray* source, int count);
void GetBitFromUC(QByteArray& dest, unsigned char* bits, int first, int count);
void GetBitFromUS(QByteArray& dest, unsigned short* words, int first, int count);
void GetWordFromUS(QByteArray& dest, unsigned short* words, int first, int count);
void GetWordFromUI(QByteArray& dest, unsigned short* words, int first, int count);
void WriteDataToLocal(RW_VAR* var);

extern "C" int GetRegisterData(QString* unused, int area, QString* addressText, int station, QByteArray* out,
                               int count);
extern "C" int SetRegisterData(QString* label, int area, QString* addressText, int station, QByteArray* bytes,
                               int count, int channel, int requestTag);

// ---------------------------------------------------------------------------
// Func_DealData: per-station store and reply storing
// ---------------------------------------------------------------------------

int ExtendFindSameVar(int station, int area, int address);
void SaveToLocalDataErea(QByteArray* reply);
void SaveBitToUC(QByteArray* reply, unsigned char* bits);
void SaveWordToUS(QByteArray* reply, unsigned short* words);
// On the exchange thread, which owns frameQueue, between ComCommunication and
// DataCom. Takes listMutex and dataMutex itself; does nothing from the
// completion callback.
void SpecialRegisterSave(QByteArray* reply, unsigned short* words);

// ---------------------------------------------------------------------------
// Func_Read, Func_Write, Func_Remote: frame builders (no I/O)
// ---------------------------------------------------------------------------

void ReadRegister(RW_VAR* var);
void ReadBool(RW_VAR* var);
void ReadAnalog(RW_VAR* var);
void WriteRegister(RW_VAR* var);
void WriteBool(RW_VAR* var);
void WriteAnalog(RW_VAR* var);
void Remote_ReadVar(RW_VAR* var);
void Remote_WriteVar(RW_VAR* var);

// ---------------------------------------------------------------------------
// Func_Check: checksums and reply validation
// ---------------------------------------------------------------------------

unsigned short CalSUM(unsigned char* bytes, unsigned short count);
unsigned short CalCRC(unsigned char* bytes, unsigned short count);
unsigned int CalLRC(unsigned char* bytes, unsigned short count);
unsigned short CalXOR(unsigned char* bytes, unsigned short count);
int DigitalToASCII(int value);
int ASCIIToDigital(int code);
// Results of CheckGetData.
constexpr int kCheckFailed = 0;
constexpr int kCheckGoodRead = 1;
constexpr int kCheckGoodWrite = 2;  // also: a broadcast that was due no reply and got none
int CheckGetData(QByteArray* reply, int length);

// ---------------------------------------------------------------------------
// Layout checks
// ---------------------------------------------------------------------------

// Field order holds on every build.
static_assert(offsetof(RW_VAR, requestTag) > offsetof(RW_VAR, channel) &&
                  offsetof(RW_VAR, label) > offsetof(RW_VAR, result) &&
                  offsetof(RW_VAR, area) > offsetof(RW_VAR, addressText) &&
                  offsetof(RW_VAR, data) > offsetof(RW_VAR, extra2),
              "RW_VAR field order");
static_assert(offsetof(Protocol, var) > offsetof(Protocol, replyDataLength) &&
                  offsetof(Protocol, reserved1) > offsetof(Protocol, var),
              "Protocol field order");
static_assert(offsetof(ComInfo, blockSize) == 16 && offsetof(ComInfo, defaultStation) == 24 &&
                  offsetof(ComInfo, retryLimit) == 28 && offsetof(ComInfo, retryCount) == 32 &&
                  offsetof(ComInfo, multiStation) == 36 && offsetof(ComInfo, resetWord1) == 40 &&
                  offsetof(ComInfo, framesTotal) == 44 && offsetof(ComInfo, framesDone) == 48 &&
                  offsetof(ComInfo, resetWord2) == 52 && offsetof(ComInfo, remoteMode) == 56 &&
                  offsetof(ComInfo, localLinkId) == 60 && offsetof(ComInfo, writeMode) == 64 &&
                  offsetof(ComInfo, readCycleDone) == 68 && offsetof(ComInfo, callbackChannel) == 72 &&
                  sizeof(ComInfo) >= 76,
              "ComInfo layout");
static_assert(offsetof(VarDesc, area) == 1 && offsetof(VarDesc, station) == 2, "VarDesc layout");

// The host's layout: 32-bit pointers, one pointer per Qt value.
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(QString) == 4 && sizeof(QByteArray) == 4, "Qt values one pointer wide");
static_assert(offsetof(RW_VAR, channel) == 0 && offsetof(RW_VAR, requestTag) == 4 && offsetof(RW_VAR, operation) == 8 &&
                  offsetof(RW_VAR, remoteMode) == 12 && offsetof(RW_VAR, linkId) == 16 &&
                  offsetof(RW_VAR, result) == 20 && offsetof(RW_VAR, label) == 24 &&
                  offsetof(RW_VAR, addressText) == 28 && offsetof(RW_VAR, area) == 32 &&
                  offsetof(RW_VAR, address) == 36 && offsetof(RW_VAR, station) == 40 && offsetof(RW_VAR, count) == 44 &&
                  offsetof(RW_VAR, extra1) == 48 && offsetof(RW_VAR, extra2) == 52 && offsetof(RW_VAR, data) == 56 &&
                  sizeof(RW_VAR) == 60,
              "RW_VAR layout");
static_assert(offsetof(Protocol, frame) == 0 && offsetof(Protocol, sendLength) == 4 &&
                  offsetof(Protocol, replyLength) == 8 && offsetof(Protocol, replyHeaderLength) == 12 &&
                  offsetof(Protocol, replyDataLength) == 16 && offsetof(Protocol, var) == 20 &&
                  offsetof(Protocol, reserved1) == 80 && offsetof(Protocol, reserved2) == 84 &&
                  offsetof(Protocol, reserved3) == 88 && sizeof(Protocol) == 92,
              "Protocol layout");
static_assert(offsetof(VarDesc, addressText) == 8 && offsetof(VarDesc, label) == 12 && offsetof(VarDesc, count) == 16 &&
                  sizeof(VarDesc) == 20,
              "VarDesc layout");
static_assert(sizeof(EXTENDVAR) == 16, "EXTENDVAR layout");
#endif

#endif  // MORVATIC_H
