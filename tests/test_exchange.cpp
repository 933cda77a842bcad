// The exchange cycle end to end against an in-process PLC: rebuilding the
// read list, polling, queued writes, once-reads, host reads; and the same
// under load from other threads.
#include "driver_fixture.h"
#include "fake_plc.h"
#include "fake_plc_fill.h"
#include "time_limit.h"

#include <atomic>
#include <chrono>
#include <map>
#include <tuple>
#include <random>
#include <thread>
#include <vector>

namespace {

VarDesc Desc(int area, const char* address, int count, int station = 1, const char* label = "")
{
    VarDesc d{};
    d.area = uint8_t(area);
    d.station = uint8_t(station);
    d.addressText = address;
    d.label = label;
    d.count = count;
    return d;
}

QString BitText(int bit) { return QString("%1.%2").arg(bit / 8).arg(bit % 8); }
QString WordText(int word) { return QString::number(word * 2); }
QString Text(int area, int element) { return area <= 2 ? BitText(element) : WordText(element); }

int ReadValue(int area, int element, int station)
{
    QString text = Text(area, element);
    QByteArray out;
    EXPECT_EQ(GetRegisterData(nullptr, area, &text, station, &out, 1), 1);
    if (area <= 2) return static_cast<unsigned char>(out[0]);
    return static_cast<unsigned char>(out[0]) | static_cast<unsigned char>(out[1]) << 8;
}

// The value the PLC holds where the driver reads area/element.
int PlcReadValue(FakePlc& plc, int area, int element, int station)
{
    FakePlc::Tables& t = plc.station(station);
    const uint16_t a = FakePlc::ReadAddress(area, element);
    switch (area) {
    case 0:
    case 2: return t.inputs[a];
    case 1: return t.coils[a];
    case 4: return t.holding[a];
    default: return t.inreg[a];
    }
}

int PlcWrittenValue(FakePlc& plc, bool coil, uint16_t address, int station)
{
    FakePlc::Tables& t = plc.station(station);
    return coil ? t.coils[address] : t.holding[address];
}

struct Callback {
    int channel, tag, status;
};
std::vector<Callback> callbacks;
void Record(int, int channel, int tag, int status) { callbacks.push_back({channel, tag, status}); }

class ExchangeTest : public DriverTest {
protected:
    FakePlc plc;
    void SetUp() override
    {
        DriverTest::SetUp();
        callbacks.clear();
        RegistCallBackFuncIntf(Record, 0);
        info.blockSize = 16;
    }
    void RunCycles(int exchanges)
    {
        for (int i = 0; i < exchanges; ++i) ASSERT_NE(RunExchange(plc), 0) << "exchange " << i;
    }
};

TEST_F(ExchangeTest, TypicalCyclicReadOfTenHoldingRegisters)
{
    QList<VarDesc> vars{Desc(4, "200", 10)};
    ReCreatReadVarList(&vars);
    ASSERT_EQ(PLC_driver.readList.size(), 1);
    Protocol* frame = ComCommunication();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(Hex(frame->frame.left(6)), "01 03 9C A5 00 0A");
    EXPECT_EQ(frame->replyLength, 25);
    QByteArray body = Bytes({1, 3, 20});
    for (int k = 0; k < 10; ++k) body.append(char(0x12)).append(char(0x30 + k));
    QByteArray reply = WithCrc(body);
    RW_VAR* r = DataCom(&reply, reply.size());
    EXPECT_EQ(r->result, 1);
    EXPECT_EQ(r->address, 100);
    QString text = "200";
    QByteArray out;
    EXPECT_EQ(GetRegisterData(nullptr, 4, &text, 1, &out, 1), 1);
    EXPECT_EQ(Hex(out), "30 12");
}

struct Mode {
    const char* name;
    int remoteMode;
    int multiStation;
};

class PollingTest : public ExchangeTest, public ::testing::WithParamInterface<Mode> {};

// Many cycles of cyclic reads of all six areas, queued writes and once-reads:
// afterwards the image equals the PLC's memory and every write reached it.
TEST_P(PollingTest, ImageFollowsThePlcAndWritesReachIt)
{
    info.remoteMode = GetParam().remoteMode;
    info.multiStation = GetParam().multiStation;
    info.writeMode = 2;
    const std::vector<int> stations = info.multiStation ? std::vector<int>{1, 2} : std::vector<int>{1};
    for (int s : stations) FillRandom(plc, s, 100 + s);

    QList<VarDesc> vars;
    for (int s : stations) {
        vars << Desc(0, "0.0", 40, s) << Desc(1, "3.2", 70, s) << Desc(2, "10.5", 9, s)
             << Desc(3, "20", 30, s) << Desc(4, "400", 50, s) << Desc(5, "0", 8, s)
             << Desc(4, "1000", 3, s);
    }
    ReCreatReadVarList(&vars);
    RunCycles(200);

    std::mt19937 rng(7);
    // The last value written to each PLC address: (station, coil table, address) -> value.
    std::map<std::tuple<int, bool, uint16_t>, int> writes;
    for (int i = 0; i < 40; ++i) {
        const int area = std::vector<int>{1, 2, 4, 5}[i % 4];
        const int station = stations[i % stations.size()];
        const int element = int(rng() % 200);
        const int value = area <= 2 ? int(rng() & 1) : int(rng() & 0xFFFF);
        QString label = "w", text = Text(area, element);
        QByteArray bytes = area <= 2 ? Bytes({value}) : Bytes({value & 0xFF, value >> 8});
        ASSERT_GT(SetRegisterData(&label, area, &text, station, &bytes, 1, 0, 0), 0);
        writes[std::make_tuple(station, area <= 2, FakePlc::WriteAddress(area, element))] = value;
        RunCycles(3);
    }
    RW_VAR once = MakeVar(3, 0, 40, stations.back());
    once.addressText = WordText(1000);
    once.channel = 4;
    once.requestTag = 99;
    ASSERT_GT(AddListOnceReadVar(&once, 0), 0);
    RunCycles(300);

    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    for (const auto& w : writes)
        EXPECT_EQ(PlcWrittenValue(plc, std::get<1>(w.first), std::get<2>(w.first), std::get<0>(w.first)),
                  w.second)
            << "station " << std::get<0>(w.first) << " address " << std::get<2>(w.first);
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(callbacks[0].tag, 99);
    EXPECT_EQ(callbacks[0].status, 1);

    struct Range {
        int area, first, count;
    };
    const Range polled[] = {{0, 0, 40}, {1, 26, 70}, {2, 85, 9}, {3, 10, 30}, {4, 200, 50}, {5, 0, 8},
                            {4, 500, 3}, {3, 1000, 40}};
    for (int s : stations)
        for (const Range& r : polled)
            for (int e = r.first; e < r.first + r.count; ++e) {
                if (r.area == 3 && e >= 1000 && s != stations.back()) continue;
                ASSERT_EQ(ReadValue(r.area, e, s), PlcReadValue(plc, r.area, e, s))
                    << "area " << r.area << " element " << e << " station " << s;
            }
}

INSTANTIATE_TEST_SUITE_P(Modes, PollingTest,
                         ::testing::Values(Mode{"DirectSingleImage", 0, 0}, Mode{"DirectPerStation", 0, 1},
                                           Mode{"RemoteSingleImage", 1, 0}, Mode{"RemotePerStation", 1, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

// The exchange loop on one thread, host reads, writes, once-reads and
// rebuildings on others. It must finish (no deadlock) and run clean under
// ThreadSanitizer.
TEST_F(ExchangeTest, ExchangeLoopAndHostThreadsShareTheDriverSafely)
{
    info.writeMode = 2;
    info.multiStation = 1;
    FillRandom(plc, 1, 1);
    FillRandom(plc, 2, 2);
    QList<VarDesc> vars{Desc(4, "0", 100, 1), Desc(1, "0.0", 64, 2), Desc(3, "10", 20, 2)};
    ReCreatReadVarList(&vars);

    WithinTimeLimit([&] {
        std::atomic<bool> stop{false};
        std::thread exchange([&] {
            for (int i = 0; i < 20000 && !stop; ++i)
                if (RunExchange(plc) < 0) std::this_thread::yield();
        });
        std::thread reader([&] {
            QString text = "0";
            QByteArray out;
            for (int i = 0; i < 20000; ++i) GetRegisterData(nullptr, 4, &text, 1, &out, 100);
        });
        std::thread writer([&] {
            QString label = "w";
            for (int i = 0; i < 3000; ++i) {
                QString text = WordText(i % 50);
                QByteArray bytes = Bytes({i & 0xFF, 0});
                SetRegisterData(&label, 4, &text, 1, &bytes, 1, 0, i);
            }
        });
        std::thread lists([&] {
            for (int i = 0; i < 300; ++i) {
                RW_VAR once = MakeVar(1, 0, 16, 2);
                once.addressText = "1.0";
                once.requestTag = i;
                AddListOnceReadVar(&once, 0);
                if (i % 50 == 0) {
                    QList<VarDesc> again = vars;
                    ReCreatReadVarList(&again);
                }
            }
        });
        reader.join();
        writer.join();
        lists.join();
        stop = true;
        exchange.join();
    }, std::chrono::seconds(60));  // 20,000 exchanges, also under qemu and the sanitizers
    // Drain what is still queued, then one clean cycle.
    for (int i = 0; i < 5000 && !(PLC_driver.writeList.isEmpty() && PLC_driver.onceReadList.isEmpty()); ++i)
        RunExchange(plc);
    EXPECT_TRUE(PLC_driver.writeList.isEmpty());
    EXPECT_TRUE(PLC_driver.onceReadList.isEmpty());
}

}  // namespace
