/*
 * Judges a tag's value from the times of its last good and last failed read, and gives the verdict
 * and the value's age as text. Nothing is kept between calls: the caller passes in the clock and
 * the stale limit.
 */
#include "quality.h"

#include <algorithm>
#include <cmath>

namespace quality {

namespace {

struct QualityRow {
    Quality quality;
    const char* word;
};
constexpr QualityRow kWords[] = {
    {Quality::Good, "good"},       {Quality::Stale, "stale"}, {Quality::Failed, "failed"},
    {Quality::Demoted, "demoted"}, {Quality::Never, "never"},
};

constexpr int64_t kMinStaleAfterMs = 10000;

}  // namespace

Quality of(const Facts& facts, int64_t nowMs, int64_t staleAfterMs)
{
    if (facts.demoted) return Quality::Demoted;
    // Both times start at -1, so a first read that fails makes the tag failed, not never.
    if (facts.lastFailureMs >= 0 && facts.lastFailureMs > facts.lastGoodMs) return Quality::Failed;
    if (facts.lastGoodMs < 0) return Quality::Never;
    if (nowMs - facts.lastGoodMs > staleAfterMs) return Quality::Stale;
    return Quality::Good;
}

QString word(Quality q)
{
    for (const QualityRow& row : kWords)
        if (row.quality == q) return QLatin1String(row.word);
    return QString();
}

QString age(const Facts& facts, int64_t nowMs)
{
    if (facts.lastGoodMs < 0) return QStringLiteral("-");
    return QString::number(double(std::max<int64_t>(0, nowMs - facts.lastGoodMs)) / 1000.0, 'f', 1);
}

int64_t staleAfterMs(double staleAfterS, int pollMs)
{
    if (staleAfterS > 0) return int64_t(std::llround(staleAfterS * 1000));
    // Polling every 1000 ms gives 3000, raised to 10000; every 5000 ms gives 15000.
    return std::max<int64_t>(kMinStaleAfterMs, 3 * int64_t(pollMs));
}

}  // namespace quality
