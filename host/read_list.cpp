/*
 * Turns the tags into driver read entries, in tag order, cutting long tags between values.
 */
#include "read_list.h"

#include <algorithm>

namespace {

VarDesc entryOf(const tags::Tag& tag, int unit, int units)
{
    VarDesc v{};
    v.area = uint8_t(tag.area);
    v.station = uint8_t(tag.station);
    v.addressText = unit == tag.address ? tag.addressText : tags::driverAddressText(tag.area, unit);
    v.label = tag.label;
    v.count = units;
    return v;
}

}  // namespace

QList<VarDesc> readListOf(const std::vector<tags::Tag>& tagList, int blockSize)
{
    QList<VarDesc> list;
    for (const tags::Tag& tag : tagList) {
        const int valueWords = tags::valueWords(tag);
        const bool whole = valueWords > 0 && valueWords <= blockSize;
        // With blockSize 125 and values of 2 words the step is 124, so 200 units go as 124 and 76;
        // when whole is false the tag stays one entry.
        const int step = whole ? blockSize / valueWords * valueWords : tag.units();
        for (int done = 0; done < tag.units(); done += step)
            list.append(entryOf(tag, tag.address + done, std::min(step, tag.units() - done)));
    }
    return list;
}
