// The driver's result codes of DataCom, decoded and in words.
#ifndef MORVATIC_HOST_RESULTS_H
#define MORVATIC_HOST_RESULTS_H

#include <QString>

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
// "reply check failed", "no reply", "wrong length" with "local" or "remote".
QString failureWords(ResultKind kind, bool remote);

}  // namespace results

#endif
