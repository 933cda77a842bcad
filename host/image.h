// Reading a tag's value from the driver's image (GetRegisterData), from any
// of the host's threads.
#ifndef MORVATIC_HOST_IMAGE_H
#define MORVATIC_HOST_IMAGE_H

#include "driver_api.h"
#include "tags.h"

#include <QByteArray>
#include <QString>

QByteArray readTagBytes(const DriverApi& api, const tags::Tag& tag);
QString tagValueText(const DriverApi& api, const tags::Tag& tag, const QString& separator);

#endif
