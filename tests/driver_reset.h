// Puts the driver object back into the state it has right after the library
// loads; shared by the tests, benchmarks and fuzz targets.
#ifndef DRIVER_RESET_H
#define DRIVER_RESET_H

#include "morvatic.h"

#include <cstring>

inline void ResetDriver()
{
    Morvatic& d = PLC_driver;
    d.settings = nullptr;
    d.readList.clear();
    d.writeList.clear();
    d.onceReadList.clear();
    d.frameQueue.clear();
    d.extendList.clear();
    d.extendIndex.clear();
    d.callback = nullptr;
    d.callbackContext = 0;
    d.reply = RW_VAR();
    d.currentSource = kSourceNone;
    d.writeBurst = 0;
    d.onceBurst = 0;
    d.readProgress = 0;
    d.commFailed = false;
    std::memset(d.bitImage, 0, sizeof(d.bitImage));
    std::memset(d.wordImage, 0, sizeof(d.wordImage));
}

#endif  // DRIVER_RESET_H
