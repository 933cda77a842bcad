// The driver's result codes of DataCom, decoded and in words.
#ifndef MORVATIC_HOST_RESULTS_H
#define MORVATIC_HOST_RESULTS_H

#include <QString>

#include <cstddef>

namespace results {

// What a DataCom result or one exchange came to: one vocabulary for the
// driver's reports, the stations' figures and the metrics. Exception names a
// failure whose last reply was an exception.
enum class Outcome { Ok, Repeat, NoReply, WrongLength, CheckFailed, Exception, Unknown };
constexpr size_t kOutcomeCount = size_t(Outcome::Unknown) + 1;
// The outcomes that are reported failures, in the order the figures list them.
constexpr Outcome kReportedFailures[] = {Outcome::NoReply, Outcome::WrongLength, Outcome::CheckFailed,
                                         Outcome::Exception, Outcome::Unknown};

struct ResultInfo {
    Outcome kind = Outcome::Unknown;  // never Exception: the code does not tell one
    bool remote = false;
    int channel = -1;  // channel of the request as far as the code tells (shift - 1)
};
ResultInfo decodeResult(int code);

// The outcome in words: "ok", "failed, frame will be repeated", "no reply",
// "wrong length", "reply check failed", "unknown result"; an exception by
// its code and name. A remote frame's failure gets ", remote frame" after
// it, a remote success is "ok, remote area acknowledged". With exceptionCode
// 0 or more, the exception stands in place of a failure's or a repeat's kind.
QString words(Outcome outcome, bool remote = false, int exceptionCode = -1);
// The result code's words, as words() puts its outcome.
QString resultWords(int code, int exceptionCode = -1);
// The outcome as a metric's label value: "no_reply", "wrong_length",
// "check_failed", "exception", "unknown"; "ok" and "repeat" for the others.
QString metricLabel(Outcome outcome);

}  // namespace results

#endif
