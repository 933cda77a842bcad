#include "read_list.h"

QList<VarDesc> readListOf(const std::vector<tags::Tag>& tagList)
{
    QList<VarDesc> list;
    for (const tags::Tag& tag : tagList) {
        VarDesc v{};
        v.area = uint8_t(tag.area);
        v.station = uint8_t(tag.station);
        v.addressText = tag.addressText;
        v.label = tag.label;
        v.count = tag.units();
        list.append(v);
    }
    return list;
}
