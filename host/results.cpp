/*
 * Turns the driver's integer result codes into an outcome, a remote flag and a channel, and
 * outcomes into words or a metric label. resultWords() chains the two steps: decodeResult() sorts
 * the code, then words() phrases it together with the exception code passed beside it. words() and
 * metricLabel() draw on one table, kOutcomes, through rowOf().
 */
#include "results.h"

#include "morvatic.h"
#include "wire.h"

#include <iterator>

namespace results {

ResultInfo decodeResult(int code)
{
    ResultInfo r;
    // Success and repeat codes name no channel, so channel stays -1 for both.
    if (code == kResultOk || code == kResultRemoteOk) {
        r.kind = Outcome::Ok;
        r.remote = code == kResultRemoteOk;
        return r;
    }
    if (code == kResultRepeat) {
        r.kind = Outcome::Repeat;
        return r;
    }
    struct Range {
        int base;
        Outcome kind;
        bool remote;
    };
    static const Range ranges[] = {
        {kBaseLocalCheckFailed, Outcome::CheckFailed, false}, {kBaseLocalNoReply, Outcome::NoReply, false},
        {kBaseLocalWrongLength, Outcome::WrongLength, false}, {kBaseRemoteCheckFailed, Outcome::CheckFailed, true},
        {kBaseRemoteNoReply, Outcome::NoReply, true},         {kBaseRemoteWrongLength, Outcome::WrongLength, true},
    };
    // A range runs from base + 1 to base + kChannelsWithOwnCode; the base itself matches nothing.
    // For example kBaseRemoteNoReply + 3 decodes to NoReply, remote, channel 2.
    for (const Range& range : ranges) {
        if (code > range.base && code <= range.base + kChannelsWithOwnCode) {
            r.kind = range.kind;
            r.remote = range.remote;
            r.channel = code - range.base - 1;
            return r;
        }
    }
    // A code outside the ranges keeps the defaults: Unknown, local, channel -1.
    return r;
}

namespace {

// A failure's words; an exception's come from its code.
struct OutcomeRow {
    Outcome outcome;
    const char* words;
    const char* label;
};
// Unknown has to stay the last row, because rowOf() falls back to that position.
const OutcomeRow kOutcomes[] = {
    {Outcome::Ok, "ok", "ok"},
    {Outcome::Repeat, "failed", "repeat"},
    {Outcome::NoReply, "no reply", "no_reply"},
    {Outcome::WrongLength, "wrong length", "wrong_length"},
    {Outcome::CheckFailed, "reply check failed", "check_failed"},
    {Outcome::Exception, "", "exception"},
    {Outcome::Unknown, "unknown result", "unknown"},
};

const OutcomeRow& rowOf(Outcome outcome)
{
    for (const OutcomeRow& row : kOutcomes)
        if (row.outcome == outcome) return row;
    return kOutcomes[std::size(kOutcomes) - 1];
}

}  // namespace

QString words(Outcome outcome, bool remote, int exceptionCode)
{
    // An exception code of 0 or more replaces the table's words, so a repeat then reads as the
    // exception followed by ", frame will be repeated".
    const QString kind = exceptionCode >= 0 ? wire::exceptionWords(exceptionCode) : QLatin1String(rowOf(outcome).words);
    switch (outcome) {
    case Outcome::Ok: return remote ? QStringLiteral("ok, remote area acknowledged") : QStringLiteral("ok");
    case Outcome::Repeat: return kind + QStringLiteral(", frame will be repeated");
    case Outcome::Exception: return wire::exceptionWords(exceptionCode);
    case Outcome::Unknown: return QStringLiteral("unknown result");
    case Outcome::NoReply:
    case Outcome::WrongLength:
    case Outcome::CheckFailed: break;
    }
    return kind + (remote ? QStringLiteral(", remote frame") : QString());
}

QString resultWords(int code, int exceptionCode)
{
    // The driver's channel shift of the code is its own bookkeeping: the
    // trace keeps the code, the words say what happened.
    const ResultInfo r = decodeResult(code);
    return words(r.kind, r.remote, exceptionCode);
}

QString metricLabel(Outcome outcome) { return QLatin1String(rowOf(outcome).label); }

}  // namespace results
