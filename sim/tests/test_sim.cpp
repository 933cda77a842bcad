// Tests of morvatic-sim through the line, with a libmodbus master on the other
// end of a pty pair.
//
// SimLine tests run against the simulator of the CTest fixture (see
// CMakeLists.txt: SIM_DIR names its directory, with master.pty, sim.pid and
// state.txt; the fault addresses below are those given there). Lifecycle tests
// start their own socat and simulator by process id (SIM_BINARY, SIM_WORK).

#include <gtest/gtest.h>
#include <modbus.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Talks to a real simulator process over a pty pair and checks the bytes that come back, the
// errors libmodbus makes of them, and their timing. Master is the client end: libmodbus calls for
// ordinary requests, send() and pieces() for raw frames and arrival times. SimLine tests share one
// simulator that is already running, so its tables keep what earlier tests wrote. Lifecycle tests
// bring up socat and then a simulator through start(), stop both, and read the files and exit
// status left behind. Child owns each process and kills it if a test ends early.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// An unset variable and an empty one both give "", so the fixtures need one check for both.
std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

long msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Uses lstat, so a symbolic link counts by itself, whatever it points to. The pty names that socat
// makes with link= are such links.
bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as an empty string. Callers rely on that: a missing pid file
// becomes pid 0, which the test then refuses.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Frames are compared as text so that a failed check prints both byte strings in a readable form.
// Each byte leaves a trailing space, which expected literals must have as well.
std::string hex(const Bytes& b)
{
    std::string s;
    // Two digits, a space and the terminating zero fill the four characters.
    char x[4];
    for (uint8_t c : b) {
        std::snprintf(x, sizeof x, "%02X ", c);
        s += x;
    }
    return s;
}

// Appends the Modbus RTU checksum, low byte first, to its own copy of the frame. Requests and
// expected replies both go through here, so RepliesOfTheRightLengthThatAnswerAnotherRequest ends
// by comparing one result with fixed bytes: 01 86 04 00 00 00 gives 89 24.
Bytes withCrc(Bytes b)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t c : b) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    b.push_back(uint8_t(crc & 0xFF));
    b.push_back(uint8_t(crc >> 8));
    return b;
}

// A remote request frame: length, channel, operation, link, station, area(2),
// address(4), count(2), extra1(4), extra2(4) high byte first, value bytes, byte sum.
Bytes remoteFrame(uint8_t station, uint8_t operation, uint16_t area, uint32_t address, uint16_t count,
                  const Bytes& data = {})
{
    // The leading 0 holds the place of the length, which is known only once the value bytes are
    // in.
    Bytes f = {0, 1, operation, 2, station, uint8_t(area >> 8), uint8_t(area)};
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(uint8_t(address >> shift));
    f.push_back(uint8_t(count >> 8));
    f.push_back(uint8_t(count));
    // 13 bytes are filled so far; growing to 21 adds the eight zero bytes of the two extra fields.
    f.resize(21, 0);  // extra1, extra2
    f.insert(f.end(), data.begin(), data.end());
    // The length counts itself and the checksum still to come: a read without values has 21 bytes
    // here and sends 22, the 0x16 that opens the literal read frames below. It has to be set
    // before the sum is taken, since the sum covers it.
    f[0] = uint8_t(f.size() + 1);
    unsigned sum = 0;
    for (uint8_t c : f) sum += c;
    // Only the low byte of the sum is sent. For the read of area 4 words 100 and 101 the bytes add
    // up to 132, the 0x84 at the end of that literal frame.
    f.push_back(uint8_t(sum));
    return f;
}

// One end of the line, as a libmodbus RTU master.
class Master {
public:
    // Creates the context without opening the port; open() does that, and also reports a context
    // that could not be created. A pty carries bytes at no particular rate, so 115200 here also
    // works with simulators started at 2400 or 9600 baud.
    explicit Master(const std::string& port) : ctx_(modbus_new_rtu(port.c_str(), 115200, 'E', 8, 1)) {}
    ~Master()
    {
        if (ctx_) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
    }
    bool open()
    {
        // After a failure nothing needs undoing here, because the destructor closes and frees
        // whatever context exists.
        if (!ctx_ || modbus_connect(ctx_) != 0) return false;
        station(1);
        timeouts(500, 200);
        return true;
    }
    modbus_t* ctx() const { return ctx_; }
    void station(int s) { modbus_set_slave(ctx_, s); }
    void timeouts(int responseMs, int byteMs)
    {
        // libmodbus takes seconds and microseconds, with the microseconds below one million. 1500
        // ms would become 1 s and 500000 us.
        modbus_set_response_timeout(ctx_, responseMs / 1000, (responseMs % 1000) * 1000);
        modbus_set_byte_timeout(ctx_, byteMs / 1000, (byteMs % 1000) * 1000);
    }
    void send(const Bytes& b) const
    {
        // Writes past libmodbus, straight to its descriptor, so a test can send frames the library
        // would refuse to build. A failed ASSERT leaves send() alone, not the calling test, which
        // goes on with the failure recorded.
        ASSERT_EQ(::write(modbus_get_socket(ctx_), b.data(), b.size()), ssize_t(b.size()));
    }
    // Bytes that arrive within firstMs, read until quietMs pass without one
    // (at most 3 s in all); empty when nothing came.
    Bytes receive(int firstMs, int quietMs = 60) const
    {
        Bytes got;
        for (const Piece& p : pieces(Clock::now(), firstMs, quietMs))
            got.insert(got.end(), p.bytes.begin(), p.bytes.end());
        return got;
    }
    // Reads away whatever a faulty exchange left on the line.
    void drain() const { receive(150, 150); }

    // What arrives as receive() takes it, read by read, each read with the
    // milliseconds since `since` at which it came.
    struct Piece {
        double ms;
        Bytes bytes;
    };
    // Times count from `since`, which the caller may set before sending or share between several
    // calls, while the 3 s limit counts from the start of this call. Bytes not read by then stay
    // in the port for the next reader.
    std::vector<Piece> pieces(Clock::time_point since, int firstMs, int quietMs) const
    {
        std::vector<Piece> got;
        const auto start = Clock::now();
        // The first wait is long enough for the reply to begin; after the first read the shorter
        // quietMs decides where the answer ends.
        int wait = firstMs;
        for (;;) {
            pollfd p = {modbus_get_socket(ctx_), POLLIN, 0};
            // A time-out, a poll error and the 3 s limit all end the collection with what has
            // arrived so far. The limit is needed for a line that never falls quiet, as during a
            // babble.
            if (poll(&p, 1, wait) <= 0 || msSince(start) > 3000) return got;
            uint8_t b[512];
            const ssize_t n = ::read(p.fd, b, sizeof b);
            if (n <= 0) return got;
            // Stamped after the read, so a piece may look later than it was, never earlier. Lower
            // limits on the distance between two pieces therefore need a little slack for a late
            // first one.
            const double at = std::chrono::duration<double, std::milli>(Clock::now() - since).count();
            got.push_back({at, Bytes(b, b + n)});
            wait = quietMs;
        }
    }

private:
    modbus_t* ctx_;
};

// Every test opens its own Master on the shared simulator. Since the tables outlive the test, one
// that changes a preloaded value which a later run expects has to write it back, as the remote
// frame test does with 40101.
class SimLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = env("SIM_DIR");
        ASSERT_FALSE(dir_.empty()) << "SIM_DIR is not set: run through ctest (fixture sim.fixture.start)";
        master_ = std::make_unique<Master>(dir_ + "/master.pty");
        ASSERT_TRUE(master_->open()) << dir_ << "/master.pty: " << modbus_strerror(errno);
        // Takes away replies still on their way from an earlier test, which would otherwise be
        // read as the answer to this test's first request.
        master_->drain();
    }
    modbus_t* m() { return master_->ctx(); }

    std::string dir_;
    std::unique_ptr<Master> master_;
};

TEST_F(SimLine, EachTableKeepsItsValuesPerStation)
{
    // Writes through functions 5, 15, 6 and 16 in each station, then reads them
    // all back: the three stations keep separate tables.
    auto coilPattern = [](int s, int i) -> uint8_t { return (i + s) % 3 == 0; };
    // All three stations are written before one is read back. If they shared a table, stations 1
    // and 2 would show the values of station 3. The coil pattern shifts with the station: of the
    // ten coils, station 1 has numbers 2, 5 and 8 on, station 2 has 1, 4 and 7, station 3 has 0,
    // 3, 6 and 9.
    for (int s : {1, 2, 3}) {
        SCOPED_TRACE("write station " + std::to_string(s));
        master_->station(s);
        uint8_t coils[10];
        for (int i = 0; i < 10; ++i) coils[i] = coilPattern(s, i);
        ASSERT_EQ(modbus_write_bits(m(), 17, 10, coils), 10) << modbus_strerror(errno);
        ASSERT_EQ(modbus_write_bit(m(), 40, s != 2), 1) << modbus_strerror(errno);
        const uint16_t regs[3] = {uint16_t(s * 100 + 1), uint16_t(s * 100 + 2), uint16_t(s * 100 + 3)};
        ASSERT_EQ(modbus_write_registers(m(), 40201, 3, regs), 3) << modbus_strerror(errno);
        ASSERT_EQ(modbus_write_register(m(), 40210, uint16_t(0xA500 + s)), 1) << modbus_strerror(errno);
    }
    for (int s : {1, 2, 3}) {
        SCOPED_TRACE("read station " + std::to_string(s));
        master_->station(s);
        uint8_t bits[10];
        ASSERT_EQ(modbus_read_bits(m(), 17, 10, bits), 10) << modbus_strerror(errno);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(bits[i], coilPattern(s, i)) << "coil " << 17 + i;
        ASSERT_EQ(modbus_read_bits(m(), 40, 1, bits), 1);
        EXPECT_EQ(bits[0], s != 2);
        uint16_t regs[10];
        // Ten registers from 40201 reach 40210, so one read covers both writes and the untouched
        // registers between them, which must still be 0.
        ASSERT_EQ(modbus_read_registers(m(), 40201, 10, regs), 10) << modbus_strerror(errno);
        EXPECT_EQ(regs[0], s * 100 + 1);
        EXPECT_EQ(regs[1], s * 100 + 2);
        EXPECT_EQ(regs[2], s * 100 + 3);
        EXPECT_EQ(regs[3], 0);
        EXPECT_EQ(regs[9], 0xA500 + s);
    }

    // The read-only tables, preloaded from fixture-init.txt.
    struct Case {
        int station;
        int function;
        int address;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {1, MODBUS_FC_READ_DISCRETE_INPUTS, 10001, {1, 0, 1, 0, 0, 0, 0, 0}},
        {2, MODBUS_FC_READ_DISCRETE_INPUTS, 10001, {0, 1, 0, 0, 0, 0, 0, 0}},
        {3, MODBUS_FC_READ_DISCRETE_INPUTS, 10001, {0, 0, 0, 0, 0, 0, 0, 0}},
        {1, MODBUS_FC_READ_INPUT_REGISTERS, 30001, {111, 222, 0}},
        {2, MODBUS_FC_READ_INPUT_REGISTERS, 30001, {333, 0}},
        {3, MODBUS_FC_READ_INPUT_REGISTERS, 30017, {444, 0}},
        {1, MODBUS_FC_READ_INPUT_REGISTERS, 30017, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("station " + std::to_string(c.station) + " fn " + std::to_string(c.function) + " at " +
                     std::to_string(c.address));
        master_->station(c.station);
        const int n = int(c.expected.size());
        std::vector<int> got(n);
        // libmodbus returns bits as bytes and registers as 16 bit words, so both are copied into
        // ints to share one comparison.
        if (c.function == MODBUS_FC_READ_DISCRETE_INPUTS) {
            std::vector<uint8_t> b(n);
            ASSERT_EQ(modbus_read_input_bits(m(), c.address, n, b.data()), n) << modbus_strerror(errno);
            std::copy(b.begin(), b.end(), got.begin());
        } else {
            std::vector<uint16_t> r(n);
            ASSERT_EQ(modbus_read_input_registers(m(), c.address, n, r.data()), n) << modbus_strerror(errno);
            std::copy(r.begin(), r.end(), got.begin());
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(SimLine, BroadcastReachesEveryStationAndOtherStationsGetNoReply)
{
    // The address on the wire is the register number itself, with no 40001 taken off: 0x9D6D is
    // 40301 and 0x012D is 301. Station 0 in the first byte makes each frame a broadcast.
    const Bytes broadcasts[] = {
        withCrc({0, 6, 0x9D, 0x6D, 0x00, 77}),                    // holding 40301 = 77
        withCrc({0, 16, 0x9D, 0x6E, 0, 2, 4, 0x01, 0x02, 0, 6}),  // holding 40302..40303
        withCrc({0, 5, 0x01, 0x2D, 0xFF, 0x00}),                  // coil 301 on
    };
    for (const Bytes& b : broadcasts) {
        master_->send(b);
        // The replies are read with raw calls, since a libmodbus request would need a station to
        // answer it. The 250 ms also keep the three broadcasts apart as separate frames.
        EXPECT_TRUE(master_->receive(250).empty()) << "reply to broadcast " << hex(b);
    }
    for (int s : {1, 2, 3}) {
        SCOPED_TRACE("station " + std::to_string(s));
        master_->station(s);
        uint16_t regs[3];
        ASSERT_EQ(modbus_read_registers(m(), 40301, 3, regs), 3) << modbus_strerror(errno);
        EXPECT_EQ(regs[0], 77);
        EXPECT_EQ(regs[1], 0x0102);
        EXPECT_EQ(regs[2], 6);
        uint8_t bit;
        ASSERT_EQ(modbus_read_bits(m(), 301, 1, &bit), 1);
        EXPECT_EQ(bit, 1);
    }

    // Stations 4 and 247 are not served: no reply, and the line stays usable.
    for (int s : {4, 247}) {
        master_->station(s);
        uint16_t reg;
        // The address is one that station 1 answers, so the time-out can come only from the
        // station number.
        EXPECT_EQ(modbus_read_registers(m(), 40001, 1, &reg), -1);
        EXPECT_EQ(errno, ETIMEDOUT) << "station " << s << ": " << modbus_strerror(errno);
    }
    master_->station(1);
    uint16_t reg;
    EXPECT_EQ(modbus_read_registers(m(), 40301, 1, &reg), 1) << modbus_strerror(errno);
}

TEST_F(SimLine, MalformedAndOutOfRangeRequestsGetExceptions)
{
    struct Case {
        const char* what;
        Bytes request;  // without CRC
        uint8_t function;
        uint8_t code;
    };
    // In the quantity cases the address range itself is valid, so the code must come from the
    // quantity: Modbus allows 125 registers and 2000 coils in one read. The address cases do the
    // opposite: 2 registers from 65535, or 32 inputs from 65520, run past 65535. The function in a
    // reply is the request's with 0x80 added, 0x2B becoming 0xAB.
    const Case cases[] = {
        {"read past the end of the holding table",
         {1, 3, 0xFF, 0xFF, 0, 2},
         0x83,
         MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
        {"read past the end of the discrete inputs",
         {1, 2, 0xFF, 0xF0, 0, 0x20},
         0x82,
         MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
        {"write past the end of the coils",
         {1, 15, 0xFF, 0xFF, 0, 2, 1, 3},
         0x8F,
         MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
        {"read of 126 registers", {1, 3, 0, 0, 0, 126}, 0x83, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
        {"read of 2001 coils", {1, 1, 0x0B, 0xB8, 0x07, 0xD1}, 0x81, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
        {"read of no registers", {1, 4, 0, 0, 0, 0}, 0x84, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
        {"coil value neither on nor off", {1, 5, 0, 1, 0x12, 0x34}, 0x85, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
        {"byte count not twice the quantity",
         {1, 16, 0, 0, 0, 2, 3, 1, 2, 3},
         0x90,
         MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
        {"function without a fixed layout", {1, 0x2B, 0x0E, 1, 0}, 0xAB, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
        {"read exception status", {1, 7}, 0x87, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        master_->send(withCrc(c.request));
        EXPECT_EQ(hex(master_->receive(300)), hex(withCrc({1, c.function, c.code})));
    }

    // As the master sees it.
    uint16_t regs[2];
    EXPECT_EQ(modbus_read_registers(m(), 65535, 2, regs), -1);
    EXPECT_EQ(errno, EMBXILADD) << modbus_strerror(errno);
    // 65535 is still a valid address; it was the second register of the read above that fell
    // outside the table.
    EXPECT_EQ(modbus_read_registers(m(), 65535, 1, regs), 1) << modbus_strerror(errno);

    // A frame with a bad CRC is dropped, and the next one is answered.
    master_->send({1, 3, 0x9C, 0x41, 0, 1, 0x00, 0x00});
    // With a bad CRC even the station byte may be wrong, so silence is expected and not an
    // exception. The read that follows shows that the dropped frame left nothing behind to spoil
    // the next one.
    EXPECT_TRUE(master_->receive(250).empty());
    EXPECT_EQ(modbus_read_registers(m(), 40001, 1, regs), 1) << modbus_strerror(errno);
}

TEST_F(SimLine, InjectedFaultsAsTheMasterSeesThem)
{
    // The fixture's simulator runs with --late-ms 600 --gap-ms 40 and
    //   --fault-at silent:4:1000 crc:4:1001 short:4:1002 late:4:1003
    //   wrong-station:4:1004 exception:4:1005 gap:4:1006 crc:4:1010:1
    //   exception:2:200 crc:5:3 wrong-function:4:1020 padded-exception:4:1040
    // (area 4 word N is holding register 40001 + N).
    constexpr int kGapMs = 40;
    constexpr int kLateMs = 600;
    struct Case {
        const char* what;
        int function;
        int address;
        int count;
        int byteMs;  // master's byte timeout; its response timeout is 300 ms
        int error;   // 0: success
    };
    // The order of rows matters for 41011: its fault is given once, so the first read fails and
    // the second succeeds. Area numbers map to several tables: exception:2:200 hits discrete input
    // 10265, inside the 16 read from 10257, and coil 265. The read of 10 from 40991 stops at
    // 41000, one short of the first faulty word. The gap rows differ in the byte timeout alone: 10
    // ms is shorter than the 40 ms pauses, 200 ms is longer.
    const Case cases[] = {
        {"silent: nothing comes", 3, 41001, 1, 100, ETIMEDOUT},
        {"crc: the CRC is wrong", 3, 41002, 1, 100, EMBBADCRC},
        {"short: the reply stops before its CRC", 3, 41003, 1, 100, ETIMEDOUT},
        {"late: the reply comes after the response timeout", 3, 41004, 1, 100, ETIMEDOUT},
        {"wrong-station: another station answers", 3, 41005, 1, 100, EMBBADSLAVE},
        {"exception: server device failure", 3, 41006, 1, 100, EMBXSFAIL},
        {"gap: pauses longer than the byte timeout", 3, 41007, 1, kGapMs / 4, ETIMEDOUT},
        {"gap: pauses within the byte timeout", 3, 41007, 1, 5 * kGapMs, 0},
        {"a block read over several faulty words: the first given wins", 3, 41002, 4, 100, EMBBADCRC},
        {"a block read next to them", 3, 40991, 10, 100, 0},
        {"a fault given once: first request", 3, 41011, 1, 100, EMBBADCRC},
        {"a fault given once: the repeat", 3, 41011, 1, 100, 0},
        {"area 2 read through the discrete inputs", 2, 10065 + 192, 16, 100, EMBXSFAIL},
        {"area 2 written through the coils", 5, 65 + 200, 1, 100, EMBXSFAIL},
        {"area 0 bits below it", 2, 10001 + 192, 8, 100, 0},
        {"area 5 read through the input registers", 4, 30017 + 3, 1, 100, EMBBADCRC},
        {"area 5 written through the holding registers", 6, 40017 + 3, 1, 100, EMBBADCRC},
        {"area 4 word 3", 3, 40001 + 3, 1, 100, 0},
        {"wrong-function: the input registers answer", 3, 41021, 2, 100, EMBBADDATA},
        {"padded-exception: 5 bytes of it taken, their CRC is wrong", 3, 41041, 2, 100, EMBBADCRC},
    };
    master_->station(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        master_->timeouts(300, c.byteMs);
        std::vector<uint16_t> regs(c.count);
        std::vector<uint8_t> bits(c.count);
        const auto start = Clock::now();
        // Cleared so that the error of the row before cannot pass for this one's.
        errno = 0;
        int rc = -1;
        switch (c.function) {
        case 2: rc = modbus_read_input_bits(m(), c.address, c.count, bits.data()); break;
        case 3: rc = modbus_read_registers(m(), c.address, c.count, regs.data()); break;
        case 4: rc = modbus_read_input_registers(m(), c.address, c.count, regs.data()); break;
        case 5: rc = modbus_write_bit(m(), c.address, 1); break;
        case 6: rc = modbus_write_register(m(), c.address, 5); break;
        }
        const long elapsed = msSince(start);
        if (c.error == 0) {
            // libmodbus returns the number of items read or written, and the write rows have a
            // count of 1, so one comparison serves reads and writes.
            EXPECT_EQ(rc, c.count) << modbus_strerror(errno);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, c.error) << "got: " << modbus_strerror(errno);
        }
        // The master gave up after 300 ms, but the reply is due 600 ms after the request. It is
        // collected here and checked whole: being late is its one fault.
        if (c.address == 41004) {
            // The reply still comes, complete, once the delay has passed.
            const Bytes late = master_->receive(kLateMs + 500);
            EXPECT_EQ(hex(late), hex(withCrc({1, 3, 2, 0, 0})));
            EXPECT_GE(msSince(start), kLateMs);
        }
        if (c.address == 41007 && c.error == 0) {
            // A 7 byte reply has 6 pauses of 40 ms, 240 ms in all; 10 ms are allowed for timer
            // error.
            EXPECT_GE(elapsed, 6 * kGapMs - 10) << "7 bytes with 6 pauses";
        }
        // Needed after the faults that leave bytes behind. Of the padded exception, 9 bytes long
        // like the reply it replaces, libmodbus takes 5; the other 4 would be read as the start of
        // the next answer.
        master_->drain();
    }
    master_->timeouts(500, 200);
}

TEST_F(SimLine, RepliesOfTheRightLengthThatAnswerAnotherRequest)
{
    // The fixture's simulator runs with
    //   --fault-at wrong-function:4:1020 wrong-function:3:11020 wrong-function:1:1030
    //   wrong-function:4:1023:1
    //   padded-exception:4:1040 padded-exception:4:1060:1 refused-echo:4:1050:1
    // and holds holding 41021 = 0x1111, inreg 41021 = 0x2222, coil 1031 and
    // input 1032 on. Each reply has the length and a good CRC of the reply
    // its request should get; a refused write leaves the table as it was.
    auto holding = [this](int address, std::vector<uint16_t> expected) {
        // The expected list sets how many registers are read. The faults on the written addresses
        // end in :1 and are used up by the write, so this read gets the true table contents.
        std::vector<uint16_t> got(expected.size());
        ASSERT_EQ(modbus_read_registers(m(), address, int(got.size()), got.data()), int(got.size()))
            << modbus_strerror(errno);
        EXPECT_EQ(got, expected) << "holding " << address;
    };
    struct Case {
        const char* what;
        Bytes request;  // without CRC
        Bytes reply;    // without CRC
        std::function<void()> then;
    };
    // The request addresses are those of the faults: 0xA03D is 41021, 0xA040 is 41024, 0xA051 is
    // 41041. A reply to a read of two registers has 9 bytes and the echo of a write has 8, which
    // is what the padding brings the exceptions to. In the coil row, 0x02 is input 1032 as the
    // second of three bits; the coils themselves would have given 0x01.
    const Case cases[] = {
        {"holding read answered from the input registers",
         {1, 3, 0xA0, 0x3D, 0, 2},
         {1, 4, 4, 0x22, 0x22, 0, 0},
         nullptr},
        {"input register read answered from the holding registers",
         {1, 4, 0xA0, 0x3D, 0, 1},
         {1, 3, 2, 0x11, 0x11},
         nullptr},
        {"coil read answered from the discrete inputs", {1, 1, 0x04, 0x07, 0, 3}, {1, 2, 1, 0x02}, nullptr},
        {"a write takes effect, its echo names the other write",
         {1, 6, 0xA0, 0x40, 0, 7},
         {1, 5, 0xA0, 0x40, 0, 7},
         [&] { holding(41024, {7}); }},
        {"read answered with an exception of the read's length",
         {1, 3, 0xA0, 0x51, 0, 2},
         {1, 0x83, 2, 0xEE, 0xEE, 0xEE, 0xEE},
         nullptr},
        {"write answered with an exception of the echo's length, not taken",
         {1, 16, 0xA0, 0x65, 0, 2, 4, 0, 5, 0, 6},
         {1, 0x90, 2, 0xEE, 0xEE, 0xEE},
         [&] {
             holding(41061, {0, 0});
         }},
        {"write refused with an exception padded to 8 bytes, not taken",
         {1, 6, 0xA0, 0x5B, 0, 9},
         {1, 0x86, 4, 0, 0, 0},
         [&] { holding(41051, {0}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        master_->send(withCrc(c.request));
        // Read raw, because libmodbus would turn such a reply into an error and hide its bytes.
        EXPECT_EQ(hex(master_->receive(300)), hex(withCrc(c.reply)));
        if (c.then) c.then();
    }
    // Compares withCrc() with a literal. Without it, an error in that function could cancel out
    // between the request, the reply and the expectation.
    EXPECT_EQ(hex(withCrc({1, 0x86, 4, 0, 0, 0})), "01 86 04 00 00 00 89 24 ");
}

// Milliseconds that n characters of 11 bits take at the fixture's 2400 baud,
// and its frame gap of 3.5 characters.
double charsMs(size_t n) { return double(n) * 11 * 1000 / 2400; }
// About 16 ms; one character takes about 4.6 ms.
constexpr double kFrameGapMs = 3.5 * 11 * 1000 / 2400;

// The reads and their arrival times split into frames: a frame ends where the
// next read came `apartMs` or more after the previous one.
std::vector<Master::Piece> framesApart(const std::vector<Master::Piece>& pieces, double apartMs)
{
    // A frame keeps the time of its first read, while the distance is measured from the latest
    // read. With a limit of 1.5, reads at 0, 0.4 and 20 ms give two frames, at 0 and at 20 ms.
    std::vector<Master::Piece> frames;
    double last = -1e9;
    for (const Master::Piece& p : pieces) {
        if (frames.empty() || p.ms - last >= apartMs) frames.push_back({p.ms, {}});
        frames.back().bytes.insert(frames.back().bytes.end(), p.bytes.begin(), p.bytes.end());
        last = p.ms;
    }
    return frames;
}

TEST_F(SimLine, FramesAroundTheReply)
{
    // The fixture's simulator runs with --duplicate-ms 120 and
    //   --fault-at stale-glued:4:1070 frame-before:4:1080 duplicate:4:1090
    //   corrupt-exception:4:1110
    // and holds holding 40051 = 0x0102, 40052 = 0x0304 (fixture-init.txt) and
    // nothing at 41071..41112. Each case sends its request after a clean read
    // of 40051..40052 (the station's previous answer) and expects these frames,
    // each one at least `afterMs` after the start of the one before it: the
    // wire time of that frame at the fixture's 2400 baud and the silence after
    // it (a frame gap of 16 ms, or 5 ms after a corrupt exception when that is
    // longer), less 2 ms for a pty's delivery, which may hand the first frame
    // over late.
    const Bytes previous = withCrc({1, 3, 4, 0x01, 0x02, 0x03, 0x04});
    // The first frame of a case has afterMs 0, which is not checked, since there is no frame
    // before it to measure from.
    struct Frame {
        Bytes bytes;
        double afterMs;
    };
    struct Case {
        const char* what;
        Bytes request;  // without CRC
        std::vector<Frame> frames;
    };
    // The addresses asked for hold nothing, so one all-zero reply of 9 bytes serves every case.
    const Bytes reply2 = withCrc({1, 3, 4, 0, 0, 0, 0});
    const Case cases[] = {
        {"stale-glued: the previous answer and the reply in one, no pause between them",
         {1, 3, 0xA0, 0x6F, 0, 2},
         {{[&] {
               // Both answers must arrive as one frame of 18 bytes. A pause between them would
               // give two frames and fail the count.
               Bytes both = previous;
               both.insert(both.end(), reply2.begin(), reply2.end());
               return both;
           }(),
           0}}},
        {"frame-before: two bytes longer, values inverted, good CRC; a frame gap; the reply",
         {1, 3, 0xA0, 0x79, 0, 2},
         {{withCrc({1, 3, 6, 0xFF, 0xFF, 0xFF, 0xFF, 0xA5, 0xA5}), 0}, {reply2, charsMs(11) + kFrameGapMs - 2}}},
        {"corrupt-exception: exception 4 with its CRC inverted; 5 ms of silence; the reply",
         {1, 3, 0xA0, 0x97, 0, 2},
         {{[] {
               // Inverting both CRC bytes keeps the frame at 5 bytes and leaves the CRC wrong for
               // certain.
               Bytes e = withCrc({1, 0x83, 4});
               e[3] = uint8_t(~e[3]);
               e[4] = uint8_t(~e[4]);
               return e;
           }(),
           0},
          {reply2, charsMs(5) + kFrameGapMs - 2}}},
    };
    uint16_t regs[2];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets the previous answer that the stale fault repeats. It has to come right before the
        // request in every case, because any other reply would take its place.
        ASSERT_EQ(modbus_read_registers(m(), 40051, 2, regs), 2) << modbus_strerror(errno);
        const auto sent = Clock::now();
        master_->send(withCrc(c.request));
        // The 1.5 ms limit is shorter than one character at 2400 baud, so this counts on a frame's
        // bytes reaching the pty in one burst. The 100 ms of quiet must outlast the longest
        // distance expected between frames, about 66 ms.
        const auto frames = framesApart(master_->pieces(sent, 300, 100), 1.5);
        // Fatal, since the loop uses the same index for both lists.
        ASSERT_EQ(frames.size(), c.frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(hex(frames[i].bytes), hex(c.frames[i].bytes)) << "frame " << i;
            if (i > 0) {
                EXPECT_GE(frames[i].ms - frames[i - 1].ms, c.frames[i].afterMs) << "frame " << i;
            }
        }
    }

    // duplicate: the reply, then the same bytes again 120 ms after its end;
    // a request in between is answered at once, before the copy.
    const auto sent = Clock::now();
    master_->send(withCrc({1, 3, 0xA0, 0x83, 0, 2}));
    // With 20 ms of quiet this returns well before the copy, which follows 120 ms after the reply,
    // and leaves time for the request in between.
    const Bytes first = master_->receive(300, 20);
    EXPECT_EQ(hex(first), hex(reply2));
    ASSERT_EQ(modbus_read_registers(m(), 40051, 2, regs), 2) << modbus_strerror(errno);
    EXPECT_EQ(regs[0], 0x0102);
    const auto copy = master_->pieces(sent, 1000, 100);
    ASSERT_FALSE(copy.empty()) << "no copy";
    Bytes copied;
    for (const auto& p : copy) copied.insert(copied.end(), p.bytes.begin(), p.bytes.end());
    EXPECT_EQ(hex(copied), hex(reply2));
    // `sent` is still the time of the first request, so the wire time of its 9 byte reply counts
    // as well: 41 ms and 120 ms, less 2, is about 159 ms.
    EXPECT_GE(copy[0].ms, charsMs(9) + 120 - 2);
}

TEST_F(SimLine, RemoteFramesAreAnsweredInModbusForm)
{
    struct Case {
        const char* what;
        Bytes frame;
        Bytes reply;  // empty: none may come
        std::function<void()> then;
    };
    // Changes the station of the shared Master. That does not disturb the cases, since their
    // frames carry a station of their own and these helpers set it before reading.
    auto readRegs = [this](int station, int address, std::vector<uint16_t> expected) {
        master_->station(station);
        std::vector<uint16_t> got(expected.size());
        ASSERT_EQ(modbus_read_registers(m(), address, int(got.size()), got.data()), int(got.size()))
            << modbus_strerror(errno);
        EXPECT_EQ(got, expected);
    };
    auto readCoils = [this](int station, int address, std::vector<uint8_t> expected) {
        master_->station(station);
        std::vector<uint8_t> got(expected.size());
        ASSERT_EQ(modbus_read_bits(m(), address, int(got.size()), got.data()), int(got.size()))
            << modbus_strerror(errno);
        EXPECT_EQ(got, expected);
    };
    // The count means something different by area and direction: in the read of area 0 it is
    // bytes, so 2 asks for 16 bits, while a bit write has one value byte per bit. Words arrive low
    // byte first and are stored as numbers, 34 12 as 0x1234. Refusals still come as Modbus
    // exceptions, with the function that such a request would have had: 0x83 for a read, 0x86 for
    // one word, 0x90 for several.
    const Case cases[] = {
        {"read of area 4 words 100 and 101",
         {0x16, 0x01, 0x00, 0x02, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64,
          0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x84},
         {0x01, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x14, 0xDA, 0x3E},
         nullptr},
        {"read of area 0 from bit 16, count in bytes",
         {0x16, 0x01, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
          0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x28},
         withCrc({1, 2, 2, 0x09, 0x02}),
         nullptr},
        {"read of area 5 word 0", remoteFrame(3, 0, 5, 0, 1), withCrc({3, 4, 2, 0x01, 0xBC}), nullptr},
        {"write of area 4 word 100, value low byte first",
         {0x18, 0x01, 0x01, 0x02, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64, 0x00,
          0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x12, 0xCC},
         withCrc({1, 6, 0x9C, 0xA5, 0x12, 0x34}),
         [&] {
             // The neighbour, 20, is read as well to show that one word was written and not two.
             readRegs(1, 40101, {0x1234, 20});
             ASSERT_EQ(modbus_write_register(m(), 40101, 10), 1);  // as preloaded, for a repeat
         }},
        {"write of area 1 bit 5",
         {0x17, 0x03, 0x01, 0x02, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00,
          0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x26},
         withCrc({1, 5, 0, 6, 0xFF, 0}),
         [&] {
             // Area bits count from 0 and coils from 1, so bit 5 is coil 6, read here between its
             // two neighbours.
             readCoils(1, 5, {0, 1, 0});
         }},
        {"write of area 5 words 0 and 1", remoteFrame(2, 1, 5, 0, 2, {0x01, 0x00, 0x03, 0x02}),
         withCrc({2, 0x10, 0x9C, 0x51, 0, 2}),
         [&] {
             readRegs(2, 40017, {0x0001, 0x0203});
         }},
        {"write of area 2 bits 8 to 10, only 1 is on", remoteFrame(3, 1, 2, 8, 3, {1, 2, 1}),
         withCrc({3, 0x0F, 0, 0x49, 0, 3}),
         [&] {
             // Bit 8 of area 2 is coil 73. The middle value byte was 2 and must read as off, and
             // the fourth coil lies past the write.
             readCoils(3, 73, {1, 0, 1, 0});
         }},
        {"write to the read-only area 3", remoteFrame(1, 1, 3, 0, 1, {1, 0}), withCrc({1, 0x86, 1}), nullptr},
        {"value bytes that do not match the count", remoteFrame(1, 1, 4, 0, 2, {1, 0}), withCrc({1, 0x90, 3}), nullptr},
        {"an area that does not exist", remoteFrame(1, 0, 7, 0, 1), withCrc({1, 0x83, 2}), nullptr},
        {"bad checksum",
         {0x16, 0x01, 0x00, 0x02, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64,
          0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x85},
         {},
         nullptr},
        {"a station not served", remoteFrame(9, 0, 4, 0, 1), {}, nullptr},
        {"broadcast write of area 4 word 310",
         remoteFrame(0, 1, 4, 310, 1, {0x2A, 0}),
         {},
         [&] {
             for (int s : {1, 2, 3}) readRegs(s, 40311, {42});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sent as it stands: these frames end in their own byte sum and get no CRC.
        master_->send(c.frame);
        EXPECT_EQ(hex(master_->receive(c.reply.empty() ? 250 : 300)), hex(c.reply));
        if (c.then) c.then();
    }
}

TEST_F(SimLine, SigusrWritesTheStateFile)
{
    master_->station(3);
    ASSERT_EQ(modbus_write_register(m(), 42001, 4242), 1) << modbus_strerror(errno);
    master_->station(2);
    ASSERT_EQ(modbus_write_bit(m(), 2001, 1), 1) << modbus_strerror(errno);
    master_->station(1);
    // The state file lists values other than zero, so this register must drop out of it although
    // it was preloaded.
    ASSERT_EQ(modbus_write_register(m(), 40120, 0), 1) << modbus_strerror(errno);  // preloaded 55

    const std::string state = dir_ + "/state.txt";
    // Removes the file of an earlier run; otherwise exists() would be true at once and old
    // contents would be checked.
    std::remove(state.c_str());
    const pid_t pid = std::atoi(readFile(dir_ + "/sim.pid").c_str());
    // A missing or unreadable pid file gives 0, and kill() with 0 would signal the test's own
    // process group.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGUSR1), 0);
    const auto start = Clock::now();
    while (!exists(state) && msSince(start) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(exists(state));

    std::map<std::string, int> values;  // "<station> <table> <address>" -> value
    std::istringstream lines(readFile(state));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        int station, address, value;
        std::string table, rest;
        // Each line must have exactly four fields; the extra read into `rest` fails on a good
        // line.
        ASSERT_TRUE(f >> station >> table >> address >> value && !(f >> rest)) << line;
        EXPECT_TRUE(table == "coil" || table == "input" || table == "holding" || table == "inreg") << line;
        EXPECT_NE(value, 0) << line;
        values[std::to_string(station) + " " + table + " " + std::to_string(address)] = value;
    }
    // Looking up a missing key yields 0, which fails these comparisons as intended. The absent
    // register below is checked with count() instead, since a lookup would also add the key.
    EXPECT_EQ(values["3 holding 42001"], 4242);
    EXPECT_EQ(values["2 coil 2001"], 1);
    EXPECT_EQ(values["1 inreg 30001"], 111);
    EXPECT_EQ(values["1 input 10003"], 1);
    EXPECT_EQ(values.count("1 holding 40120"), 0u);
}

// ---------------------------------------------------------------------------
// Lifecycle: own processes, started and stopped by process id.

class Child {
public:
    Child() = default;
    // One object owns one process. Two copies would both kill and wait for the same pid.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Runs when an ASSERT leaves a test early too, so a failed test does not leave socat or a
    // simulator running.
    ~Child() { kill9(); }

    bool spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err)
    {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Standard input comes from /dev/null and both outputs go to files emptied at each start,
        // so a check of what a run printed never sees an earlier run's text.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv;
        // The interface wants char* although it does not change the strings. The pointers stay
        // valid because `args` lives until the call has returned.
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Looks the program up in PATH when the name has no slash, which is how plain "socat" is
        // found. The error comes back as the return value, not through errno.
        const int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }
    bool running()
    {
        if (pid_ <= 0) return false;
        // Polling also collects the child: its wait status is kept in status_ and the pid is
        // forgotten. After that the system may give the number to another process, so it must not
        // be signalled again.
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    pid_t pid() const { return pid_; }
    // Sends sig and waits up to ms for the end: the wait status, or -1 after a
    // time-out (the process is then killed).
    int stop(int sig, int ms)
    {
        // The guard matters because kill() with -1 would reach every process the user may signal.
        // If the child has already ended and been collected, wait() returns the status stored
        // then.
        if (pid_ > 0) kill(pid_, sig);
        return wait(ms);
    }
    // Returns the raw wait status, so 0 means a normal exit with code 0, and other results need
    // WIFEXITED and WEXITSTATUS. status_ is also 0 when no child was started, so the result of
    // spawn() has to be checked first.
    int wait(int ms)
    {
        const auto start = Clock::now();
        while (running()) {
            if (msSince(start) > ms) {
                kill9();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

private:
    void kill9()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Collects the killed process so that it does not stay as a zombie. status_ is left
            // alone; wait() reports such an end as -1.
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    pid_t pid_ = -1;
    int status_ = 0;
};

bool waitFor(const std::function<bool()>& ready, Child& mustRun, int ms = 5000)
{
    const auto start = Clock::now();
    while (!ready()) {
        // Gives up as soon as the process has ended, without waiting out the time, so a start that
        // fails at once is reported at once. ready() is asked first, so a condition already met
        // counts even if the process is gone.
        if (!mustRun.running() || msSince(start) > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        binary_ = env("SIM_BINARY");
        work_ = env("SIM_WORK");
        ASSERT_FALSE(binary_.empty() || work_.empty()) << "SIM_BINARY and SIM_WORK are not set: run through ctest";
        ::mkdir(work_.c_str(), 0755);
    }
    std::string path(const std::string& name) const { return work_ + "/" + name; }

    // Starts socat and the simulator with `args` on the sim end.
    void start(std::vector<std::string> args)
    {
        // The files double as signs that a process is ready, so those of an earlier run must go
        // before anything is started. A failed ASSERT in here leaves start() only; callers
        // therefore test HasFatalFailure() before going on.
        std::remove(path("sim.pty").c_str());
        std::remove(path("master.pty").c_str());
        std::remove(path("sim.pid").c_str());
        ASSERT_TRUE(socat_.spawn({"socat", "-d", "-d", "pty,raw,echo=0,link=" + path("sim.pty"),
                                  "pty,raw,echo=0,link=" + path("master.pty")},
                                 "/dev/null", path("socat.log")));
        // Both links must exist before the simulator is started on one of them.
        ASSERT_TRUE(waitFor([&] { return exists(path("sim.pty")) && exists(path("master.pty")); }, socat_))
            << readFile(path("socat.log"));
        args.insert(args.begin(), {binary_, "--port", path("sim.pty"), "--pidfile", path("sim.pid")});
        ASSERT_TRUE(sim_.spawn(args, path("sim.out"), path("sim.err")));
        // The pid file is taken as the sign that the simulator is up; the tests open the other end
        // straight after this.
        ASSERT_TRUE(waitFor([&] { return exists(path("sim.pid")); }, sim_)) << readFile(path("sim.err"));
    }
    // Checks that socat ended within 5 s of SIGTERM, not with which status.
    void stopSocat() { EXPECT_NE(socat_.stop(SIGTERM, 5000), -1); }

    // Runs the simulator to its end with `args` (no port needed): exit status.
    int runToEnd(std::vector<std::string> args)
    {
        args.insert(args.begin(), binary_);
        Child c;
        if (!c.spawn(args, path("cli.out"), path("cli.err"))) return -1;
        const int status = c.wait(5000);
        // -1 covers a program ended by a signal and the -1 that wait() gives after a time-out, so
        // neither can pass for an exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string binary_, work_;
    Child socat_, sim_;  // sim_ is stopped first
};

TEST_F(Lifecycle, CommandLineIsCheckedBeforeThePortIsOpened)
{
    {
        // The inner block closes the file, and so writes it out, before a simulator reads it. Its
        // second line has a table name that does not exist, hence the expected "bad-init.txt:2:".
        std::ofstream bad(path("bad-init.txt"));
        bad << "1 holding 40001 7\n1 register 40002 8\n";
    }
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* stderrHas;
    };
    // The port in these rows cannot be opened, which shows the order of the checks: a bad option
    // ends with 2 and a message about the option, and only the last row, with nothing else wrong,
    // gets as far as the port and ends with 1. The two fault rates 0.7 and 0.5 add up to 1.2, more
    // than the whole.
    const Case cases[] = {
        {{}, 2, "--port is required"},
        {{"--port", "/nonexistent/tty", "--parity", "X"}, 2, "--parity"},
        {{"--port", "/nonexistent/tty", "--stations", "1,248"}, 2, "--stations"},
        {{"--port", "/nonexistent/tty", "--fault", "noise:0.1"}, 2, "--fault"},
        {{"--port", "/nonexistent/tty", "--fault", "noise:0.1"}, 2, "corrupt-exception, babble"},
        {{"--port", "/nonexistent/tty", "--duplicate-ms", "-1"}, 2, "--duplicate-ms"},
        {{"--port", "/nonexistent/tty", "--babble-ms", "soon"}, 2, "--babble-ms"},
        {{"--port", "/nonexistent/tty", "--stale-gap-us", "-5"}, 2, "--stale-gap-us"},
        {{"--port", "/nonexistent/tty", "--fault", "crc:0.7", "--fault", "late:0.5"}, 2, "more than 1"},
        {{"--port", "/nonexistent/tty", "--fault-at", "crc:6:1"}, 2, "--fault-at"},
        {{"--port", "/nonexistent/tty", "--clean-after", "-1"}, 2, "--clean-after"},
        {{"--port", "/nonexistent/tty", "--init", path("bad-init.txt")}, 2, "bad-init.txt:2:"},
        {{"--port", "/nonexistent/tty"}, 1, "cannot open /nonexistent/tty"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(runToEnd(c.args), c.exitCode);
        EXPECT_EQ(readFile(path("cli.out")), "") << "nothing on stdout";
        EXPECT_NE(readFile(path("cli.err")).find(c.stderrHas), std::string::npos) << readFile(path("cli.err"));
    }

    EXPECT_EQ(runToEnd({"--help"}), 0);
    const std::string help = readFile(path("cli.out"));
    for (const char* option :
         {"--port",         "--baud",      "--parity",       "--data-bits",   "--stop-bits",       "--stations",
          "--seed",         "--fault ",    "--fault-at",     "--late-ms",     "--gap-ms",          "--no-demo",
          "--init",         "--state",     "--pidfile",      "--stats",       "--verbose",         "--trace",
          "--clean-after",  "--journal",   "silent",         "wrong-station", "wrong-function",    "padded-exception",
          "refused-echo",   "stale-glued", "frame-before",   "duplicate",     "corrupt-exception", "babble",
          "--duplicate-ms", "--babble-ms", "--babble-paced", "--stale-gap-us"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST_F(Lifecycle, SeededFaultRatesRepeatAndStopsAreClean)
{
    // Three runs with --fault crc:0.3 --fault exception:0.2: seed 42 twice (the
    // second one preloaded from the first one's state and stopped by SIGINT),
    // then seed 43. Run k writes 90 + k to holding register 40005 + k (repeated
    // until it succeeds), then reads 100 registers; its pattern has a '.' for a
    // good reply, 'c' for a CRC error, 'x' for an exception.
    struct Run {
        const char* seed;
        int signal;
        const char* init;
    };
    const Run runs[] = {{"42", SIGTERM, nullptr}, {"42", SIGINT, "state-1.txt"}, {"43", SIGTERM, nullptr}};
    std::vector<std::string> patterns;
    int runNumber = 0;
    for (const Run& r : runs) {
        ++runNumber;
        SCOPED_TRACE("run " + std::to_string(runNumber));
        const std::string state = path("state-" + std::to_string(runNumber) + ".txt");
        std::remove(state.c_str());
        std::vector<std::string> args = {"--stations", "1",       "--no-demo", "--stats",       "--seed",  r.seed,
                                         "--fault",    "crc:0.3", "--fault",   "exception:0.2", "--state", state};
        // Run 2 loads the state file that run 1 saved, so the order of the runs is fixed and their
        // files must not share a name.
        if (r.init) args.insert(args.end(), {"--init", path(r.init)});
        start(args);
        if (HasFatalFailure()) return;

        std::string pattern;
        {
            Master master(path("master.pty"));
            ASSERT_TRUE(master.open());
            master.station(1);
            // Adds one letter for each request and tells whether it succeeded, so the pattern's
            // length is the number of requests sent. An error other than the two expected shows as
            // '?', which fails the run below.
            auto outcome = [&](int rc) {
                pattern += rc >= 0 ? '.' : errno == EMBBADCRC ? 'c' : errno == EMBXSFAIL ? 'x' : '?';
                return rc >= 0;
            };
            for (int i = 0;
                 i < 20 && !outcome(modbus_write_register(master.ctx(), 40005 + runNumber, uint16_t(90 + runNumber)));
                 ++i) {
            }
            uint16_t reg;
            for (int i = 0; i < 100; ++i) outcome(modbus_read_registers(master.ctx(), 40001 + i % 50, 1, &reg));
            patterns.push_back(pattern);
        }

        const int status = sim_.stop(r.signal, 5000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        stopSocat();

        const long crc = std::count(pattern.begin(), pattern.end(), 'c');
        const long exc = std::count(pattern.begin(), pattern.end(), 'x');
        EXPECT_EQ(pattern.find('?'), std::string::npos) << pattern;
        // At least 101 requests are made, so about 30 CRC errors and 20 exceptions are likely. The
        // wide limits catch a rate that is ignored or swapped without depending on one seed's
        // exact draws.
        EXPECT_TRUE(crc >= 15 && crc <= 50) << pattern;
        EXPECT_TRUE(exc >= 8 && exc <= 35) << pattern;

        // Reads "name count" pairs and stops at the first text that does not fit. A name that is
        // missing counts as 0, so fault.silent passes whether it is printed as 0 or not at all.
        std::map<std::string, long> stats;
        std::istringstream err(readFile(path("sim.err")));
        std::string name;
        long count;
        while (err >> name >> count) stats[name] = count;
        EXPECT_EQ(stats["requests"], long(pattern.size())) << readFile(path("sim.err"));
        // A reply with a damaged CRC and an exception both count as replies; neither fault keeps
        // the line silent.
        EXPECT_EQ(stats["replies"], long(pattern.size()));
        EXPECT_EQ(stats["exceptions"], exc);
        EXPECT_EQ(stats["fault.crc"], crc);
        EXPECT_EQ(stats["fault.exception"], exc);
        EXPECT_EQ(stats["fault.silent"], 0);
        EXPECT_EQ(readFile(path("sim.out")), "") << "nothing on stdout without --verbose";
        EXPECT_FALSE(exists(path("sim.pid"))) << "pidfile removed at exit";
        const std::string saved = readFile(state);
        const std::string written =
            "1 holding " + std::to_string(40005 + runNumber) + " " + std::to_string(90 + runNumber);
        // The newline is part of the search so that 91 cannot match a longer number that begins
        // the same way.
        EXPECT_NE(saved.find(written + "\n"), std::string::npos) << saved;
        if (r.init) {
            // Run 1 wrote 91 to 40006 and run 2 writes 92 to 40007. Finding both shows that values
            // loaded with --init are saved again.
            EXPECT_NE(saved.find("1 holding 40006 91\n"), std::string::npos) << "preloaded from run 1:\n" << saved;
        }
    }
    ASSERT_EQ(patterns.size(), 3u);
    EXPECT_EQ(patterns[0], patterns[1]) << "the same seed repeats its faults";
    EXPECT_NE(patterns[0], patterns[2]) << "another seed draws others";
}

TEST_F(Lifecycle, FaultsEndAfterCleanAfterAndTheJournalHoldsWhatWritesSet)
{
    // Every request gets an exception until the third; from the fourth on all
    // are served clean. The journal lists what each write that took effect set,
    // in order: not the refused writes, not the reads.
    const std::string journal = path("journal.txt");
    std::remove(journal.c_str());
    start({"--stations", "1,2", "--no-demo", "--stats", "--fault", "exception:1", "--clean-after", "3", "--journal",
           journal});
    if (HasFatalFailure()) return;
    {
        Master master(path("master.pty"));
        ASSERT_TRUE(master.open());
        const uint16_t refused[2] = {1, 2};
        // 9 is refused here and 6 is written to the same register later, so a journal that
        // recorded refused writes would show a 9 for 40010.
        EXPECT_EQ(modbus_write_register(master.ctx(), 40010, 9), -1);
        EXPECT_EQ(errno, EMBXSFAIL);
        EXPECT_EQ(modbus_write_bit(master.ctx(), 5, 1), -1);
        EXPECT_EQ(modbus_write_registers(master.ctx(), 40020, 2, refused), -1);

        const uint16_t words[3] = {7, 8, 9};
        const uint8_t bits[3] = {1, 0, 1};
        uint16_t back[3];
        EXPECT_EQ(modbus_write_register(master.ctx(), 40010, 6), 1) << modbus_strerror(errno);
        EXPECT_EQ(modbus_write_registers(master.ctx(), 40020, 3, words), 3) << modbus_strerror(errno);
        EXPECT_EQ(modbus_write_bits(master.ctx(), 17, 3, bits), 3) << modbus_strerror(errno);
        EXPECT_EQ(modbus_read_registers(master.ctx(), 40020, 3, back), 3) << modbus_strerror(errno);
        // Writes words[2], which is 9, to 40030 and reads 40010 in the same request. The journal
        // may show the written register alone.
        EXPECT_EQ(modbus_write_and_read_registers(master.ctx(), 40030, 1, words + 2, 40010, 1, back), 1)
            << modbus_strerror(errno);
        master.station(2);
        EXPECT_EQ(modbus_write_bit(master.ctx(), 5, 1), 1) << modbus_strerror(errno);
    }
    const int status = sim_.stop(SIGTERM, 5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    stopSocat();
    // Read after the simulator has ended, when the file is complete. A write of several values
    // gives one line for each, a coil set to 0 included.
    EXPECT_EQ(readFile(journal), "1 holding 40010 6\n"
                                 "1 holding 40020 7\n1 holding 40021 8\n1 holding 40022 9\n"
                                 "1 coil 17 1\n1 coil 18 0\n1 coil 19 1\n"
                                 "1 holding 40030 9\n"
                                 "2 coil 5 1\n");
    const std::string stats = readFile(path("sim.err"));
    EXPECT_NE(stats.find("fault.exception 3\n"), std::string::npos) << stats;
    // Three refused requests and six served ones, the plain read among them.
    EXPECT_NE(stats.find("requests 9\n"), std::string::npos) << stats;
}

TEST_F(Lifecycle, BabbleFloodsTheLineForItsTimeAndStopsEndIt)
{
    // The first read of holding 40001 starts a babble of 300 ms: the reply,
    // then bytes without a pause (far more than any line carries); a request
    // meanwhile goes unanswered; the next one after it is answered as usual.
    start({"--stations", "1", "--no-demo", "--stats", "--fault-at", "babble:4:0:1", "--babble-ms", "300"});
    if (HasFatalFailure()) return;
    const Bytes reply = withCrc({1, 3, 2, 0, 0});
    {
        Master master(path("master.pty"));
        ASSERT_TRUE(master.open());
        const auto sent = Clock::now();
        master.send(withCrc({1, 3, 0x9C, 0x41, 0, 1}));
        const auto first = master.pieces(sent, 300, 20);
        master.send(withCrc({1, 3, 0x9C, 0x42, 0, 1}));  // unheard
        auto rest = master.pieces(sent, 300, 100);
        rest.insert(rest.begin(), first.begin(), first.end());
        Bytes flood;
        for (const auto& p : rest) flood.insert(flood.end(), p.bytes.begin(), p.bytes.end());
        // Fatal, because the next check takes the first 7 bytes of the flood, the length of a
        // reply with one register.
        ASSERT_GE(flood.size(), 1000u) << "too little babble";
        EXPECT_EQ(hex(Bytes(flood.begin(), flood.begin() + 7)), hex(reply)) << "the babble starts with the reply";
        EXPECT_GE(rest.back().ms, 300 - 20) << "the babble ended early";
        EXPECT_LE(rest.back().ms, 3000) << "the babble did not end";
        master.send(withCrc({1, 3, 0x9C, 0x41, 0, 1}));
        EXPECT_EQ(hex(master.receive(300)), hex(reply)) << "not served again after the babble";
    }
    // Compares the raw wait status: 0 means exit code 0 and no ending signal, and a simulator that
    // had to be killed would give -1.
    EXPECT_EQ(sim_.stop(SIGTERM, 5000), 0);
    stopSocat();
    const std::string stats = readFile(path("sim.err"));
    EXPECT_NE(stats.find("fault.babble 1\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("requests 3\n"), std::string::npos) << "the unheard request counted: " << stats;

    // Paced at 9600 baud (11 bits a character): for 500 ms about as many
    // bytes as the wire carries, 436, and never more than the wire carries
    // from the request on and the 16 characters of the lead.
    start({"--stations", "1", "--no-demo", "--baud", "9600", "--fault", "babble:1", "--babble-ms", "500",
           "--babble-paced"});
    if (HasFatalFailure()) return;
    {
        Master master(path("master.pty"));
        ASSERT_TRUE(master.open());
        const auto sent = Clock::now();
        master.send(withCrc({1, 3, 0x9C, 0x41, 0, 1}));
        const auto paced = master.pieces(sent, 300, 200);
        ASSERT_FALSE(paced.empty());
        size_t bytes = 0;
        for (const auto& p : paced) bytes += p.bytes.size();
        // Characters that 9600 baud carries up to the last read: at 520 ms that is 453, so with
        // the lead of 16 and one for rounding about 470 bytes are the most allowed.
        const double wire = 9600.0 / 11 * paced.back().ms / 1000;
        EXPECT_LE(double(bytes), wire + 16 + 1) << "faster than the line, in " << paced.back().ms << " ms";
        // Half of the 436 characters expected in 500 ms, which leaves room for a slow machine.
        EXPECT_GE(double(bytes), 0.5 * 9600 / 11 * 0.5) << "the babble stopped early";
        EXPECT_LE(paced.back().ms, 2500) << "the babble did not end";
    }
    EXPECT_EQ(sim_.stop(SIGTERM, 5000), 0);
    stopSocat();

    // A babble without end, whose bytes nobody reads once the line's buffers
    // are full: SIGTERM still ends the simulator at once and cleanly.
    start({"--stations", "1", "--no-demo", "--fault", "babble:1"});
    if (HasFatalFailure()) return;
    {
        Master master(path("master.pty"));
        ASSERT_TRUE(master.open());
        master.send(withCrc({1, 3, 0x9C, 0x41, 0, 1}));
        // Waits until bytes are there but does not read them. They pile up during the sleep that
        // follows, and Master stays open while the simulator is stopped, so a write can be stuck
        // at that moment.
        pollfd p = {modbus_get_socket(master.ctx()), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 300), 1) << "no babble";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto stopping = Clock::now();
        EXPECT_EQ(sim_.stop(SIGTERM, 5000), 0);
        // stop() alone would accept anything up to 5 s; this asks for a prompt end.
        EXPECT_LT(msSince(stopping), 2000);
    }
    stopSocat();
}

TEST_F(Lifecycle, StaleAnswerWithAGapBeforeTheReply)
{
    // With --stale-gap-us the station's previous answer comes as a frame of
    // its own: its wire time at 2400 baud and 30 ms of silence before the
    // reply (less 2 ms for a pty's delivery).
    start({"--stations", "1", "--no-demo", "--baud", "2400", "--fault-at", "stale-glued:4:10", "--stale-gap-us",
           "30000"});
    if (HasFatalFailure()) return;
    {
        Master master(path("master.pty"));
        ASSERT_TRUE(master.open());
        uint16_t reg;
        // Gives the station a previous answer to repeat. Both registers hold 0, so old and new
        // answer have the same bytes, and the number of frames and their distance are what tells
        // them apart.
        ASSERT_EQ(modbus_read_registers(master.ctx(), 40001, 1, &reg), 1) << modbus_strerror(errno);
        const auto sent = Clock::now();
        master.send(withCrc({1, 3, 0x9C, 0x4B, 0, 1}));
        // The 150 ms of quiet must be longer than the expected distance of about 60 ms, or the
        // reply would be missed.
        const auto frames = framesApart(master.pieces(sent, 500, 150), 1.5);
        ASSERT_EQ(frames.size(), 2u);
        const Bytes answer = withCrc({1, 3, 2, 0, 0});
        EXPECT_EQ(hex(frames[0].bytes), hex(answer)) << "the previous answer";
        EXPECT_EQ(hex(frames[1].bytes), hex(answer)) << "the reply";
        // Seven characters at 2400 baud take 32 ms; with the 30 ms gap and 2 ms of slack the limit
        // is about 60 ms.
        EXPECT_GE(frames[1].ms - frames[0].ms, charsMs(7) + 30 - 2);
    }
    EXPECT_EQ(sim_.stop(SIGTERM, 5000), 0);
    stopSocat();
}

TEST_F(Lifecycle, DemoValuesChangeAndTheSimulatorEndsWithItsLine)
{
    start({"--stations", "5", "--state", path("state-demo.txt")});
    if (HasFatalFailure()) return;
    {
        Master master(path("master.pty"));
        ASSERT_TRUE(master.open());
        master.station(5);
        uint16_t first[2], second[2];
        uint8_t bits[2];
        ASSERT_EQ(modbus_read_input_registers(master.ctx(), 30001, 2, first), 2) << modbus_strerror(errno);
        // 350 ms hold at least three steps of 100 ms, whatever the phase of the counter at the
        // first read.
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        ASSERT_EQ(modbus_read_input_registers(master.ctx(), 30001, 2, second), 2) << modbus_strerror(errno);
        ASSERT_EQ(modbus_read_input_bits(master.ctx(), 10001, 2, bits), 2) << modbus_strerror(errno);
        // The cast keeps the difference right when the 16 bit counter wraps between the reads:
        // from 65534 to 1 is 3.
        EXPECT_GE(uint16_t(second[0] - first[0]), 3) << "counter, +1 every 100 ms";
        EXPECT_NE(second[1], first[1]) << "ramp";
        EXPECT_LE(second[1], 1000) << "ramp";
        EXPECT_NE(bits[0], bits[1]) << "toggling input and its inverse";
    }
    // Without its line the simulator stops by itself: status 1, state written.
    stopSocat();
    // No signal is sent here; the closed line must be enough to end the process, and wait() gives
    // it 5 s.
    const int status = sim_.wait(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    // The counter keeps running until the end, so its presence is checked and not its value. The
    // trailing space rules out a longer address.
    EXPECT_NE(readFile(path("state-demo.txt")).find("5 inreg 30001 "), std::string::npos);
}

}  // namespace
