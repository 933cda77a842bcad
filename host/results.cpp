#include "results.h"

#include "morvatic.h"
#include "wire.h"

namespace results {

ResultInfo decodeResult(int code)
{
    ResultInfo r;
    if (code == kResultOk || code == kResultRemoteOk) {
        r.kind = ResultKind::Success;
        r.remote = code == kResultRemoteOk;
        return r;
    }
    if (code == kResultRepeat) {
        r.kind = ResultKind::Repeat;
        return r;
    }
    struct Range {
        int base;
        ResultKind kind;
        bool remote;
    };
    static const Range ranges[] = {
        {kBaseLocalCheckFailed, ResultKind::CheckFailed, false},
        {kBaseLocalNoReply, ResultKind::NoReply, false},
        {kBaseLocalWrongLength, ResultKind::WrongLength, false},
        {kBaseRemoteCheckFailed, ResultKind::CheckFailed, true},
        {kBaseRemoteNoReply, ResultKind::NoReply, true},
        {kBaseRemoteWrongLength, ResultKind::WrongLength, true},
    };
    for (const Range& range : ranges) {
        if (code > range.base && code <= range.base + kChannelsWithOwnCode) {
            r.kind = range.kind;
            r.remote = range.remote;
            r.channel = code - range.base - 1;
            return r;
        }
    }
    return r;
}

namespace {

// An exception's words come from its code.
struct FailureRow {
    Failure failure;
    const char* words;
    const char* label;
};
const FailureRow kFailures[] = {
    {Failure::None, "", "none"},
    {Failure::NoReply, "no reply", "no_reply"},
    {Failure::WrongLength, "wrong length", "wrong_length"},
    {Failure::CheckFailed, "reply check failed", "check_failed"},
    {Failure::Exception, "", "exception"},
    {Failure::Unknown, "unknown result", "unknown"},
};

}  // namespace

Failure failureOf(ResultKind kind)
{
    switch (kind) {
    case ResultKind::CheckFailed: return Failure::CheckFailed;
    case ResultKind::NoReply: return Failure::NoReply;
    case ResultKind::WrongLength: return Failure::WrongLength;
    case ResultKind::Unknown: return Failure::Unknown;
    case ResultKind::Success:
    case ResultKind::Repeat: break;
    }
    return Failure::None;
}

QString failureWords(Failure failure, int exceptionCode)
{
    if (failure == Failure::Exception) return wire::exceptionWords(exceptionCode);
    for (const FailureRow& row : kFailures)
        if (row.failure == failure) return QLatin1String(row.words);
    return QString();
}

QString failureLabel(Failure failure)
{
    for (const FailureRow& row : kFailures)
        if (row.failure == failure) return QLatin1String(row.label);
    return QString();
}

QString failureWords(ResultKind kind, bool remote)
{
    const Failure failure = failureOf(kind);
    if (failure == Failure::Unknown) return failureWords(failure);
    return failureWords(failure) + (remote ? QStringLiteral(", remote frame") : QString());
}

QString resultWords(int code, int exceptionCode)
{
    const ResultInfo r = decodeResult(code);
    const QString exception = exceptionCode >= 0 ? wire::exceptionWords(exceptionCode) : QString();
    switch (r.kind) {
    case ResultKind::Success: return r.remote ? QStringLiteral("ok, remote area acknowledged") : QStringLiteral("ok");
    case ResultKind::Repeat:
        return exception.isEmpty() ? QStringLiteral("failed, frame will be repeated")
                                   : exception + QStringLiteral(", frame will be repeated");
    case ResultKind::Unknown: return QStringLiteral("unknown result");
    default: {
        // The driver's channel shift of the code is its own bookkeeping: the
        // trace keeps the code, the words say what happened.
        return exception.isEmpty() ? failureWords(r.kind, r.remote)
                                   : exception + (r.remote ? QStringLiteral(", remote frame") : QString());
    }
    }
}

}  // namespace results
