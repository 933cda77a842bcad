#ifndef MORVATIC_HOST_FAILURE_H
#define MORVATIC_HOST_FAILURE_H

#include <QString>

// The host's error style: false, with the reason in *error.
inline bool failWith(QString* error, const QString& reason)
{
    *error = reason;
    return false;
}

#endif
