// An in-process PLC for tests and benchmarks: it answers the driver's
// request frames from its own memory, working only from the bytes on the
// wire (Modbus RTU requests, or the driver's remote frames), and answers in
// the Modbus RTU reply form.
#ifndef FAKE_PLC_H
#define FAKE_PLC_H

#include "morvatic.h"

#include <QByteArray>

#include <cstdint>
#include <map>
#include <vector>

class FakePlc {
public:
    struct Tables {
        std::vector<uint8_t> coils = std::vector<uint8_t>(65536);
        std::vector<uint8_t> inputs = std::vector<uint8_t>(65536);
        std::vector<uint16_t> holding = std::vector<uint16_t>(65536);
        std::vector<uint16_t> inreg = std::vector<uint16_t>(65536);
    };

    Tables& station(int id) { return stations_[id]; }
    bool hasStation(int id) const { return stations_.count(id) != 0; }

    // The reply to one request frame; empty when no reply is due.
    QByteArray Answer(const QByteArray& request, bool remote)
    {
        return remote ? AnswerRemote(request) : AnswerModbus(request);
    }

    // The Modbus table address that area/element map to on reads and on writes.
    // Table addresses are 16 bits: base + element modulo 65536, as on the wire.
    static uint16_t ReadAddress(int area, int element) { return uint16_t(Base(area, false) + uint32_t(element)); }
    static uint16_t WriteAddress(int area, int element) { return uint16_t(Base(area, true) + uint32_t(element)); }

    static uint16_t Base(int area, bool write)
    {
        static const uint16_t readBase[6] = {10001, 1, 10065, 30001, 40001, 30017};
        static const uint16_t writeBase[6] = {0, 1, 65, 0, 40001, 40017};
        return write ? writeBase[area] : readBase[area];
    }

private:
    std::map<int, Tables> stations_;

    static uint16_t Crc(const uint8_t* bytes, int count)
    {
        uint16_t crc = 0xFFFF;
        for (int i = 0; i < count; ++i) {
            crc ^= bytes[i];
            for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        }
        return crc;
    }
    static QByteArray Sealed(QByteArray body)
    {
        uint16_t crc = Crc(reinterpret_cast<const uint8_t*>(body.constData()), body.size());
        body.append(char(crc & 0xFF));
        body.append(char(crc >> 8));
        return body;
    }
    static uint8_t U8(const QByteArray& b, int i) { return static_cast<uint8_t>(b[i]); }
    static uint16_t U16(const QByteArray& b, int i) { return uint16_t(U8(b, i) << 8 | U8(b, i + 1)); }

    QByteArray ReadBits(int id, int fn, uint16_t address, int quantity)
    {
        const std::vector<uint8_t>& table = fn == 1 ? station(id).coils : station(id).inputs;
        QByteArray body;
        body.append(char(id)).append(char(fn)).append(char((quantity + 7) / 8));
        for (int byte = 0; byte < (quantity + 7) / 8; ++byte) {
            uint8_t packed = 0;
            for (int bit = 0; bit < 8 && byte * 8 + bit < quantity; ++bit)
                if (table[uint16_t(address + byte * 8 + bit)]) packed |= uint8_t(1 << bit);
            body.append(char(packed));
        }
        return Sealed(body);
    }
    QByteArray ReadWords(int id, int fn, uint16_t address, int quantity)
    {
        const std::vector<uint16_t>& table = fn == 3 ? station(id).holding : station(id).inreg;
        QByteArray body;
        body.append(char(id)).append(char(fn)).append(char(2 * quantity));
        for (int k = 0; k < quantity; ++k) {
            uint16_t w = table[uint16_t(address + k)];
            body.append(char(w >> 8)).append(char(w & 0xFF));
        }
        return Sealed(body);
    }
    void WriteCoil(int id, uint16_t address, bool on) { Each(id, [&](Tables& t) { t.coils[address] = on; }); }
    void WriteWord(int id, uint16_t address, uint16_t value)
    {
        Each(id, [&](Tables& t) { t.holding[address] = value; });
    }
    // Station 0 is a broadcast: every known station takes the write.
    template <typename F>
    void Each(int id, F apply)
    {
        if (id != 0) {
            apply(station(id));
            return;
        }
        for (auto& entry : stations_) apply(entry.second);
    }
    static QByteArray Ack(int id, int fn, uint16_t address, uint16_t value)
    {
        QByteArray body;
        body.append(char(id)).append(char(fn));
        body.append(char(address >> 8)).append(char(address & 0xFF));
        body.append(char(value >> 8)).append(char(value & 0xFF));
        return Sealed(body);
    }

    QByteArray AnswerModbus(const QByteArray& req)
    {
        if (req.size() < 8) return {};
        if (Crc(reinterpret_cast<const uint8_t*>(req.constData()), req.size() - 2) !=
            uint16_t(U8(req, req.size() - 2) | U8(req, req.size() - 1) << 8))
            return {};
        const int id = U8(req, 0);
        const int fn = U8(req, 1);
        const uint16_t address = U16(req, 2);
        const uint16_t value = U16(req, 4);
        QByteArray reply;
        switch (fn) {
        case 1:
        case 2: reply = ReadBits(id, fn, address, value); break;
        case 3:
        case 4: reply = ReadWords(id, fn, address, value); break;
        case 5:
            WriteCoil(id, address, value == 0xFF00);
            reply = Ack(id, fn, address, value);
            break;
        case 6:
            WriteWord(id, address, value);
            reply = Ack(id, fn, address, value);
            break;
        case 16:
            for (int k = 0; k < value && 8 + 2 * k < req.size() - 2; ++k)
                WriteWord(id, uint16_t(address + k), U16(req, 7 + 2 * k));
            reply = Ack(id, fn, address, value);
            break;
        default: return {};
        }
        return id == 0 ? QByteArray() : reply;
    }

    QByteArray AnswerRemote(const QByteArray& req)
    {
        if (req.size() < 22 || U8(req, 0) != uint8_t(req.size())) return {};
        uint8_t sum = 0;
        for (int i = 0; i < req.size() - 1; ++i) sum = uint8_t(sum + U8(req, i));
        if (sum != U8(req, req.size() - 1)) return {};
        const int operation = U8(req, 2);
        const int id = U8(req, 4);
        const int area = U16(req, 5);
        const int32_t element = int32_t(uint32_t(U16(req, 7)) << 16 | U16(req, 9));
        const int count = U16(req, 11);
        if (area > 5) return {};
        const bool bits = area <= 2;
        QByteArray reply;
        if (operation == 0) {
            const uint16_t address = ReadAddress(area, element);
            const int fn = area == 1 ? 1 : area == 4 ? 3 : bits ? 2 : 4;
            reply = bits ? ReadBits(id, fn, address, count * 8) : ReadWords(id, fn, address, count);
        } else {
            const uint16_t address = WriteAddress(area, element);
            const QByteArray data = req.mid(21, req.size() - 22);
            if (bits) {
                for (int i = 0; i < count && i < data.size(); ++i)
                    WriteCoil(id, uint16_t(address + i), data[i] == 1);
                reply = Ack(id, 5, address, 0);
            } else {
                for (int k = 0; k < count && 2 * k + 1 < data.size(); ++k)
                    WriteWord(id, uint16_t(address + k), uint16_t(U8(data, 2 * k) | U8(data, 2 * k + 1) << 8));
                reply = Ack(id, 16, address, uint16_t(count));
            }
        }
        return id == 0 ? QByteArray() : reply;
    }
};

// One exchange as the host runs it: the next frame, the PLC's answer, the
// reply handling. Returns the result code, or -1 when there was nothing to send.
inline int RunExchange(FakePlc& plc)
{
    Protocol* frame = ComCommunication();
    if (!frame) return -1;
    QByteArray reply = plc.Answer(frame->frame.left(frame->sendLength), PLC_driver.settings->remoteMode != 0);
    return DataCom(&reply, reply.size())->result;
}

#endif  // FAKE_PLC_H
