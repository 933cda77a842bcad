// The driver's result codes of DataCom, decoded and in words.
#ifndef MORVATIC_HOST_RESULTS_H
#define MORVATIC_HOST_RESULTS_H

#include <QString>

#include <cstddef>

namespace results {

// Result codes of DataCom in words.
enum class ResultKind { Success, Repeat, CheckFailed, NoReply, WrongLength, Unknown };
struct ResultInfo {
    ResultKind kind = ResultKind::Unknown;
    bool remote = false;
    int channel = -1;  // channel of the request as far as the code tells (shift - 1)
};
ResultInfo decodeResult(int code);
// The result in words; when the exchange's last reply was an exception
// (exceptionCode 0 or more), the exception stands in place of the failure's kind.
QString resultWords(int code, int exceptionCode = -1);

// What an exchange failed with: one vocabulary for the driver's reports and
// for the stations' figures, which also name an exception reply.
enum class Failure { None, NoReply, WrongLength, CheckFailed, Exception, Unknown };
constexpr size_t kFailureCount = size_t(Failure::Unknown) + 1;
// The failure a result kind reports; None for a success or a repeat.
Failure failureOf(ResultKind kind);
// "no reply", "wrong length", "reply check failed", "unknown result"; an
// exception by its code and name; empty for None.
QString failureWords(Failure failure, int exceptionCode = -1);
// The failure as a metric's label value: "no_reply", "wrong_length",
// "check_failed", "exception", "unknown"; "none" for None.
QString failureLabel(Failure failure);
// A failed result's words, with "remote frame" after the kinds that tell
// a remote request: "no reply, remote frame".
QString failureWords(ResultKind kind, bool remote);

}  // namespace results

#endif
