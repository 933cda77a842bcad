// Reloading the tag file while the host polls: what the new file keeps of
// the old one, so that an unchanged tag keeps its value, its quality and its
// place in the figures.
#ifndef MORVATIC_HOST_TAG_RELOAD_H
#define MORVATIC_HOST_TAG_RELOAD_H

#include "tags.h"

#include <vector>

namespace tagreload {

// Whether two tags poll and show the same thing: every field but the line
// they came from.
bool sameTag(const tags::Tag& a, const tags::Tag& b);

// For each tag of `now`, the index of the same tag in `before`, or -1 for a
// new one.
std::vector<int> carriedOver(const std::vector<tags::Tag>& before, const std::vector<tags::Tag>& now);

// What a reload changed, for its log line.
struct Change {
    int kept = 0, added = 0, removed = 0;
};
Change changeOf(const std::vector<int>& carried, size_t before);

}  // namespace tagreload

#endif
