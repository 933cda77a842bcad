// The library's exports, resolved by name with dlsym. The host takes only the
// record types from morvatic.h and never links against the library.
#ifndef MORVATIC_HOST_DRIVER_API_H
#define MORVATIC_HOST_DRIVER_API_H

#include "morvatic.h"

#include <QString>
#include <QStringList>

struct DriverApi {
    decltype(&::SetComInfo) SetComInfo = nullptr;
    decltype(&::RegistCallBackFuncIntf) RegistCallBackFuncIntf = nullptr;
    decltype(&::FlashLocalRegister) FlashLocalRegister = nullptr;
    decltype(&::QueryFinishFlag) QueryFinishFlag = nullptr;
    decltype(&::ComCommunication) ComCommunication = nullptr;
    decltype(&::DataCom) DataCom = nullptr;
    decltype(&::PLCAddressChangeIntef) PLCAddressChangeIntef = nullptr;
    decltype(&::AddListReadVar) AddListReadVar = nullptr;
    decltype(&::AddListWriteVar) AddListWriteVar = nullptr;
    decltype(&::AddListOnceReadVar) AddListOnceReadVar = nullptr;
    decltype(&::ReCreatReadVarList) ReCreatReadVarList = nullptr;
    decltype(&::GetRegisterData) GetRegisterData = nullptr;
    decltype(&::SetRegisterData) SetRegisterData = nullptr;

    void* handle = nullptr;
    QString path;  // the file that was loaded

    // Loads the library and resolves every export. explicitPath empty: the
    // build tree next to the program, then the normal search. False with the
    // reason in error.
    bool load(const QString& explicitPath, const QString& programPath, QString* error);
    void unload();
};

// Places tried for libMorvatic.so.1 when no path is given, in order; the last
// is the bare name for dlopen's own search.
QStringList libraryCandidates(const QString& programPath);

#endif
