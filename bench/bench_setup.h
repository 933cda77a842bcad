// Shared setup of the benchmark programs: the driver object put back to its
// state at load, a settings record, and a one-block read list answered by the
// in-process PLC.
#ifndef BENCH_SETUP_H
#define BENCH_SETUP_H

#include "driver_reset.h"
#include "fake_plc.h"
#include "fake_plc_fill.h"
#include "morvatic.h"

#include <mutex>

#include <cstring>

namespace bench {

// The settings record every benchmark uses; it must outlive the driver's use of it.
inline ComInfo& Settings()
{
    static ComInfo info;
    return info;
}

// Puts PLC_driver back into the state it has right after the library loads,
// then gives it a fresh settings record: blockSize 64, station 1, direct link.
inline ComInfo& ResetDriver(int remoteMode = 0, int multiStation = 0)
{
    ::ResetDriver();

    ComInfo& info = Settings();
    std::memset(&info, 0, sizeof(info));
    info.blockSize = 64;
    info.defaultStation = 1;
    info.retryLimit = 2;
    info.remoteMode = remoteMode;
    info.multiStation = multiStation;
    SetComInfo(&info);
    return info;
}

inline VarDesc Desc(int area, const QString& address, int count, int station = 1)
{
    VarDesc d{};
    d.area = uint8_t(area);
    d.station = uint8_t(station);
    d.addressText = address;
    d.label = QStringLiteral("tag");
    d.count = count;
    return d;
}

// Address texts: "byte.bit" in bit areas, half-words in word areas.
inline QString AddressText(int area, int element)
{
    if (area <= 2) return QString("%1.%2").arg(element / 8).arg(element % 8);
    return QString::number(element * 2);
}

using ::FillRandom;  // bench::FillRandom, as the programs call it

// Fills the per-station store with `records` word records of stations other
// than the polled one, so that lookups run against a store of that size.
inline void FillStore(int records, int polledStation)
{
    Morvatic& d = PLC_driver;
    std::lock_guard<std::mutex> lock(d.dataMutex);
    for (int i = 0; i < records; ++i) {
        int station = 2 + i % 16;
        if (station >= polledStation) ++station;
        ExtendFindSameVar(station, 3 + i % 3, i / 16);
    }
}

constexpr int kBlockWords = 64;  // one read of 64 holding registers

// The exchange the benchmarks repeat: one cyclic read of 64 holding registers
// at word 0 of station 1, and the PLC's reply to its frame, taken once.
struct OneBlockRead {
    FakePlc plc;
    QByteArray reply;
    QString text = QStringLiteral("0");
    QByteArray out;

    // False when the driver did not build the frame or did not accept the reply.
    bool Setup(int remoteMode, int multiStation, int storeRecords)
    {
        ResetDriver(remoteMode, multiStation);
        FillRandom(plc, 1, 1);
        if (multiStation) FillStore(storeRecords, 1);
        QList<VarDesc> vars{Desc(4, text, kBlockWords, 1)};
        ReCreatReadVarList(&vars);
        if (PLC_driver.readList.size() != 1) return false;
        Protocol* frame = ComCommunication();
        if (!frame) return false;
        reply = plc.Answer(frame->frame.left(frame->sendLength), remoteMode != 0);
        if (DataCom(&reply, reply.size())->result != 1) return false;
        // The values must be those the PLC holds.
        Read();
        const uint16_t first = plc.station(1).holding[FakePlc::ReadAddress(4, 0)];
        return out.size() == 2 * kBlockWords &&
               (uint8_t(out[0]) | uint8_t(out[1]) << 8) == first;
    }

    // The host's read of the block's values.
    int Read() { return GetRegisterData(nullptr, 4, &text, 1, &out, kBlockWords); }

    // One exchange as the host runs it, with the PLC's reply already at hand.
    int Exchange()
    {
        Protocol* frame = ComCommunication();
        if (!frame) return -1;
        return DataCom(&reply, reply.size())->result;
    }
};

}  // namespace bench

#endif  // BENCH_SETUP_H
