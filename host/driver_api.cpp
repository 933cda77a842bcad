#include "driver_api.h"

#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>
#include <sys/stat.h>

namespace {

const char kLibraryName[] = "libMorvatic.so.1";

// dlopen reads what the path names: a FIFO or a terminal would block it, and
// a device or a directory is no library.
bool isRegularFile(const QString& path)
{
    struct stat st {};
    return stat(path.toLocal8Bit().constData(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

QStringList libraryCandidates(const QString& programPath)
{
    // Build trees: build/<dir>/host/morvatic-host beside build/<dir>/driver/;
    // an install: bin/ beside lib/.
    const QDir dir = QFileInfo(programPath).absoluteDir();
    QStringList out;
    out << dir.filePath(kLibraryName) << dir.filePath(QStringLiteral("../driver/%1").arg(kLibraryName))
        << dir.filePath(QStringLiteral("../lib/%1").arg(kLibraryName));
    for (QString& p : out) p = QDir::cleanPath(p);
    out << QString::fromLatin1(kLibraryName);
    return out;
}

bool DriverApi::load(const QString& explicitPath, const QString& programPath, QString* error)
{
    QStringList tried;
    QString lastError;
    const QStringList candidates = explicitPath.isEmpty() ? libraryCandidates(programPath) : QStringList{explicitPath};
    for (const QString& candidate : candidates) {
        const bool bare = !candidate.contains('/');
        if (!bare && !QFileInfo::exists(candidate)) {
            tried << candidate;
            continue;
        }
        if (!bare && !isRegularFile(candidate)) {
            *error = QStringLiteral("cannot load %1: not a regular file").arg(candidate);
            return false;
        }
        // RTLD_NOW: a missing dependency shows here, not at the first call.
        handle = dlopen(candidate.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
        if (handle) {
            path = candidate;
            break;
        }
        tried << candidate;
        lastError = QString::fromLocal8Bit(dlerror());
    }
    if (!handle) {
        *error = QStringLiteral("cannot load %1 (tried %2)").arg(kLibraryName, tried.join(", "));
        if (!lastError.isEmpty()) *error += QStringLiteral(": ") + lastError;
        return false;
    }

    QStringList missing;
    auto resolve = [&](auto& fn, const char* name) {
        dlerror();
        void* sym = dlsym(handle, name);
        if (!sym) missing << QString::fromLatin1(name);
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
    resolve(SetComInfo, "SetComInfo");
    resolve(RegistCallBackFuncIntf, "RegistCallBackFuncIntf");
    resolve(FlashLocalRegister, "FlashLocalRegister");
    resolve(QueryFinishFlag, "QueryFinishFlag");
    resolve(ComCommunication, "ComCommunication");
    resolve(DataCom, "DataCom");
    resolve(PLCAddressChangeIntef, "PLCAddressChangeIntef");
    resolve(AddListReadVar, "AddListReadVar");
    resolve(AddListWriteVar, "AddListWriteVar");
    resolve(AddListOnceReadVar, "AddListOnceReadVar");
    resolve(ReCreatReadVarList, "ReCreatReadVarList");
    resolve(GetRegisterData, "GetRegisterData");
    resolve(SetRegisterData, "SetRegisterData");
    if (!missing.isEmpty()) {
        *error = QStringLiteral("%1 lacks the exports %2").arg(path, missing.join(", "));
        unload();
        return false;
    }
    return true;
}

void DriverApi::unload()
{
    if (handle) dlclose(handle);
    handle = nullptr;
}
