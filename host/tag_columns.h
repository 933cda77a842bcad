// The live table's tag columns, one row each: head, width rule, alignment
// and the cell that shows a tag's state. A new column is one more row.
#ifndef MORVATIC_HOST_TAG_COLUMNS_H
#define MORVATIC_HOST_TAG_COLUMNS_H

#include "quality.h"
#include "table_layout.h"
#include "tags.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace tagtable {

// What the table knows of one tag when it draws the tag's row; times in
// milliseconds on the host's uptime clock.
struct TagState {
    const tags::Tag& tag;
    int64_t readMs;     // the reply its value came from; -1: none yet
    QString value;      // its values, formatted
    int64_t failureMs;  // its last failure; -1: none
    QString failure;    // that failure in words
    int64_t now;
    quality::Quality quality;
};

struct TagColumn {
    table::Column column;
    QString (*cell)(const TagState& state);
};

const std::vector<TagColumn>& columns();
// The columns' heads, widths and alignments.
const std::vector<table::Column>& layout();
// The tag's cells, column by column.
QStringList cells(const TagState& state);

}  // namespace tagtable

#endif
