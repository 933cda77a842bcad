// Puts the driver object back into the state it has right after the library
// loads; shared by the tests, benchmarks and fuzz targets.
//
// The object is destroyed and built anew in place, so every member, one added
// later included, takes its value from the class itself. This is sound for
// Morvatic: PLC_driver is a complete, non-const object of static storage, and
// the class has no const or reference members, so the name PLC_driver refers
// to the new object; the destructor that runs at exit then ends that one.
// Call it only while no other thread uses the driver.
#ifndef DRIVER_RESET_H
#define DRIVER_RESET_H

#include "morvatic.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

// Whether no thread holds the mutex. Called only by a thread that does not
// hold it itself.
inline bool MutexIsFree(std::mutex& mutex)
{
    if (!mutex.try_lock()) return false;
    mutex.unlock();
    return true;
}

inline void ResetDriver()
{
    Morvatic& d = PLC_driver;
    // Destroying a held mutex is undefined: stop here instead.
    if (!MutexIsFree(d.listMutex) || !MutexIsFree(d.dataMutex)) {
        std::fputs("ResetDriver: a driver mutex is held\n", stderr);
        std::abort();
    }
    d.~Morvatic();
    ::new (static_cast<void*>(&d)) Morvatic;
}

#endif  // DRIVER_RESET_H
