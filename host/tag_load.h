// The tags a run polls, from the tag file and the command line, checked as
// the start checks them; a reload of the tag file takes them the same way.
#ifndef MORVATIC_HOST_TAG_LOAD_H
#define MORVATIC_HOST_TAG_LOAD_H

#include "options.h"
#include "tags.h"

#include <QString>

#include <vector>

// The tag file's tags, then the tag of -t/-r/-c when there is no file or
// values are written to it; false with the exit status (kUsage or
// kBadTags) and its message.
bool loadTags(const options::Options& opt, std::vector<tags::Tag>* tagList, int* code, QString* error);
// Without --multi-station the driver sends every request to one station,
// which becomes the default station (opt->slave); false when the tags name
// several, or another than -a.
bool settleStation(const std::vector<tags::Tag>& tagList, options::Options* opt, QString* error);

#endif
