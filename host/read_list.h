// The driver's read list from the host's tags.
#ifndef MORVATIC_HOST_READ_LIST_H
#define MORVATIC_HOST_READ_LIST_H

#include "morvatic.h"
#include "tags.h"

#include <QList>

#include <vector>

// One entry a tag, for ReCreatReadVarList.
QList<VarDesc> readListOf(const std::vector<tags::Tag>& tagList);

#endif
