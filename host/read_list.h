// The driver's read list from the host's tags.
#ifndef MORVATIC_HOST_READ_LIST_H
#define MORVATIC_HOST_READ_LIST_H

#include "morvatic.h"
#include "tags.h"

#include <QList>

#include <vector>

// The entries for ReCreatReadVarList: one a tag, or in a word area one for
// as many whole values as a request of blockSize words holds, since the
// driver cuts a longer entry every blockSize words and a value cut so would
// come from two replies. A value wider than a request is left to the
// driver's cuts: it cannot come whole.
QList<VarDesc> readListOf(const std::vector<tags::Tag>& tagList, int blockSize);

#endif
