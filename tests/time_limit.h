// Time limits for tests that wait on a lock. A lock regression (a lock never
// released, or taken twice) blocks the waiting thread for good; these helpers
// make it fail the test within seconds instead of hanging the run.
#ifndef TIME_LIMIT_H
#define TIME_LIMIT_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

constexpr std::chrono::seconds kTimeLimit{10};

// Runs op on a thread of its own. Returned(wait) tells whether op has
// returned within wait. The destructor waits for op at most the limit; when
// it is still blocked then, the test fails and the process ends there, since
// the blocked thread may hold a driver lock or the test's locals for good.
class TimeLimitedRun {
public:
    explicit TimeLimitedRun(std::function<void()> op, std::chrono::seconds limit = kTimeLimit)
        : limit_(limit)
    {
        auto done = std::make_shared<std::promise<void>>();
        finished_ = done->get_future();
        std::thread([op = std::move(op), done] {
            op();
            done->set_value();
        }).detach();
    }
    ~TimeLimitedRun()
    {
        if (Returned(limit_)) return;
        ADD_FAILURE() << "still blocked after " << limit_.count() << " s: a lock is never released";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    TimeLimitedRun(const TimeLimitedRun&) = delete;
    TimeLimitedRun& operator=(const TimeLimitedRun&) = delete;

    template <typename Rep, typename Period>
    bool Returned(std::chrono::duration<Rep, Period> wait)
    {
        return finished_.wait_for(wait) == std::future_status::ready;
    }

private:
    std::chrono::seconds limit_;
    std::future<void> finished_;
};

// Runs op on a thread of its own and waits until it returns, at most limit.
inline void WithinTimeLimit(std::function<void()> op, std::chrono::seconds limit = kTimeLimit)
{
    TimeLimitedRun run(std::move(op), limit);
}

#endif  // TIME_LIMIT_H
