// The driver object, the request scheduler and the reply handling.
#include "morvatic.h"

#include <cstring>

Morvatic PLC_driver;
int32_t LB = 0;
int32_t LW = 0;
int32_t RWI = 0;

uint qHash(const ExtendKey& key, uint seed)
{
    return ::qHash(QByteArray::fromRawData(reinterpret_cast<const char*>(&key), sizeof(key)), seed);
}

Morvatic::Morvatic()
{
    std::memset(bitImage, 0, sizeof(bitImage));
    std::memset(wordImage, 0, sizeof(wordImage));
}

void passRetValue(const RW_VAR& source, RW_VAR& target)
{
    target = source;
    target.data.clear();
}

Protocol* ComCommunication() { return nullptr; }
RW_VAR* DataCom(QByteArray*, int) { return &PLC_driver.reply; }
int DealDataOfLocalArea(QByteArray*, int) { return 0; }
int DealDataOfRemoteArea(QByteArray*, int) { return 0; }
int GetDriverReturnValue(int) { return 0; }
int SwitchErrorReturn(int) { return 0; }
