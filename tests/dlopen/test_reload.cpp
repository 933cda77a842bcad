// Loads and unloads the library a hundred times with traffic in between:
// every load starts from a fresh driver object, and no thread or file handle
// is left behind. Under AddressSanitizer, LeakSanitizer checks that nothing leaks.
#include "morvatic.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <cstring>

namespace {

int CountEntries(const char* dir)
{
    DIR* d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

template <typename F>
F Resolve(void* handle, const char* name)
{
    return reinterpret_cast<F>(dlsym(handle, name));
}

QByteArray WithCrc(QByteArray body)
{
    unsigned short crc = 0xFFFF;
    for (char c : body) {
        crc ^= static_cast<unsigned char>(c);
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return body.append(char(crc & 0xFF)).append(char(crc >> 8));
}

// One session of a host: setup, a rebuilt read list, a few exchanges, a write and a read.
void Session(void* handle, int round)
{
    auto setComInfo = Resolve<void (*)(ComInfo*)>(handle, "SetComInfo");
    auto rebuild = Resolve<int (*)(QList<VarDesc>*)>(handle, "ReCreatReadVarList");
    auto next = Resolve<Protocol* (*)()>(handle, "ComCommunication");
    auto dataCom = Resolve<RW_VAR* (*)(QByteArray*, int)>(handle, "DataCom");
    auto set = Resolve<int (*)(QString*, int, QString*, int, QByteArray*, int, int, int)>(handle, "SetRegisterData");
    auto get = Resolve<int (*)(QString*, int, QString*, int, QByteArray*, int)>(handle, "GetRegisterData");
    ASSERT_TRUE(setComInfo && rebuild && next && dataCom && set && get);

    ComInfo info;
    std::memset(&info, 0, sizeof(info));
    info.blockSize = 32;
    info.defaultStation = 1;
    info.multiStation = round % 2;
    setComInfo(&info);

    QString text = "20";
    QByteArray out;
    ASSERT_EQ(get(nullptr, 4, &text, 1, &out, 1), 1);
    EXPECT_EQ(out, QByteArray(2, '\0')) << "a fresh load starts with an empty image";

    QList<VarDesc> vars;
    VarDesc d{};
    d.area = 4;
    d.station = 1;
    d.addressText = "20";
    d.count = 4;
    vars << d;
    rebuild(&vars);
    for (int i = 0; i < 3; ++i) {
        Protocol* frame = next();
        ASSERT_NE(frame, nullptr);
        QByteArray reply = WithCrc(QByteArray::fromHex("010308") + QByteArray::fromHex("0001000200030004"));
        EXPECT_EQ(dataCom(&reply, reply.size())->result, 1);
    }
    QString label = "t";
    QByteArray value = QByteArray::fromHex("3412");
    EXPECT_EQ(set(&label, 4, &text, 1, &value, 1, 0, 0), 1);
    ASSERT_EQ(get(nullptr, 4, &text, 1, &out, 1), 1);
    EXPECT_EQ(out, value);
}

TEST(Reload, HundredLoadsWithTrafficLeaveNothingBehind)
{
    // One load first, so that the libraries it pulls in stay and later
    // counts compare like with like.
    void* warm = dlopen(MORVATIC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(warm, nullptr) << dlerror();
    Session(warm, 0);
    dlclose(warm);
    const int fds = CountEntries("/proc/self/fd");
    const int threads = CountEntries("/proc/self/task");
    for (int round = 0; round < 100; ++round) {
        void* handle = dlopen(MORVATIC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        Session(handle, round);
        ASSERT_EQ(dlclose(handle), 0);
    }
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
}

}  // namespace
