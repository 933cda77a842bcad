/*
 * Fetches a tag's bytes through the driver and formats them as joined text.
 */
#include "image.h"

QByteArray readTagBytes(const DriverApi& api, const tags::Tag& tag)
{
    QString unused;
    // A copy, since the call takes a non-const pointer.
    QString text = tag.addressText;
    QByteArray out;
    api.GetRegisterData(&unused, tag.area, &text, tag.station, &out, tag.units());
    return out;
}

QString tagValueText(const DriverApi& api, const tags::Tag& tag, const QString& separator)
{
    return tags::formatValues(tag, readTagBytes(api, tag)).join(separator);
}
