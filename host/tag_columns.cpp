#include "tag_columns.h"

namespace tagtable {

namespace {

using table::fixedWidth;
using table::restOfRest;
using table::restShare;
using table::windowShare;

QString label(const TagState& s) { return s.tag.label; }
QString station(const TagState& s) { return QString::number(s.tag.station); }
QString area(const TagState& s) { return tags::areaName(s.tag.area); }
QString address(const TagState& s) { return tags::referenceText(s.tag); }
// A value that is not good is the last one read, not the current one: it
// shows in parentheses.
QString value(const TagState& s)
{
    if (s.readMs < 0) return tags::kMissingValue;
    const QString shown = tags::withUnit(s.tag, s.value);
    return s.quality == quality::Quality::Good ? shown : QStringLiteral("(%1)").arg(shown);
}

QString qualityWord(const TagState& s) { return quality::word(s.quality); }

QString age(const TagState& s)
{
    return s.readMs < 0 ? QStringLiteral("-") : QStringLiteral("%1s").arg(double(s.now - s.readMs) / 1000.0, 0, 'f', 1);
}

// A failure that still holds is marked; an older one stays as the last.
QString lastFailure(const TagState& s)
{
    if (s.failureMs < 0) return QString();
    const bool failing = s.failureMs > s.readMs;
    return (failing ? QStringLiteral("! ") : QString()) + s.failure;
}

// The value and last-failure columns share what the others leave.
const std::vector<TagColumn> kColumns = {
    {{"label", windowShare(1, 6, 16, 32), false}, label},
    {{"st", fixedWidth(3), true}, station},
    {{"area", fixedWidth(13), false}, area},        // "inreg-holding"
    {{"register", fixedWidth(8), false}, address},  // or bit: as -r numbers it
    {{"value", restOfRest(6), false}, value},
    {{"age", fixedWidth(7), true}, age},
    {{"quality", fixedWidth(7), false}, qualityWord},  // "demoted"
    {{"last failure", restShare(2, 5, 12), false}, lastFailure},
};

std::vector<table::Column> layoutOf(const std::vector<TagColumn>& columns)
{
    std::vector<table::Column> out;
    out.reserve(columns.size());
    for (const TagColumn& c : columns) out.push_back(c.column);
    return out;
}

}  // namespace

const std::vector<TagColumn>& columns() { return kColumns; }

const std::vector<table::Column>& layout()
{
    static const std::vector<table::Column> kLayout = layoutOf(kColumns);
    return kLayout;
}

QStringList cells(const TagState& state)
{
    QStringList out;
    for (const TagColumn& c : kColumns) out << c.cell(state);
    return out;
}

}  // namespace tagtable
