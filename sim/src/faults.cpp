/*
 * Converts fault kinds to names and back, and picks a fault per request from two sources. choose()
 * draws by the configured rates, but an address rule that matches the request's ranges overrides
 * the draw. The request count, the generator and the rules' remaining uses persist between calls,
 * so results depend on request order.
 */
#include "faults.h"

#include <modbus.h>

namespace sim {

namespace {
// Indexed by the numeric value of Fault, so the order must follow the enum.
constexpr const char* kNames[kFaultKinds] = {
    "none",          "silent",      "crc",          "short",          "late",
    "wrong-station", "exception",   "gap",          "wrong-function", "padded-exception",
    "refused-echo",  "stale-glued", "frame-before", "duplicate",      "corrupt-exception",
    "babble"};
}

std::string faultNames()
{
    std::string names;
    for (int i = 1; i < kFaultKinds; ++i) names += std::string(i > 1 ? ", " : "") + kNames[i];
    return names;
}

void BabbleBytes::fill(uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // A zero state would stay zero for good, which is why the constructor sets the seed's
        // lowest bit.
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        p[i] = static_cast<uint8_t>(state_ >> 32);
    }
}

const char* faultName(Fault f) { return kNames[static_cast<int>(f)]; }

bool faultFromName(const std::string& name, Fault& out)
{
    for (int i = 1; i < kFaultKinds; ++i)
        if (name == kNames[i]) {
            out = static_cast<Fault>(i);
            return true;
        }
    return false;
}

int faultException(Fault f)
{
    switch (f) {
    case Fault::Exception:
    case Fault::RefusedEcho: return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    case Fault::PaddedException: return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    default: return 0;
    }
}

bool FaultPlan::addRate(Fault kind, double rate, std::string& error)
{
    // Written as a negation so that NaN, which fails both comparisons, is refused too.
    if (!(rate >= 0 && rate <= 1)) {
        error = "rate must be between 0 and 1";
        return false;
    }
    for (const auto& r : rates_)
        if (r.first == kind) {
            error = std::string("rate of ") + faultName(kind) + " given twice";
            return false;
        }
    // The slack lets decimal shares that sum to 1 pass despite binary rounding.
    if (rateSum_ + rate > 1 + 1e-9) {
        error = "the fault rates add up to more than 1";
        return false;
    }
    rates_.emplace_back(kind, rate);
    rateSum_ += rate;
    return true;
}

void FaultPlan::addAt(Fault kind, int area, long address, long times)
{
    // An area outside 0 to 5 gives an empty address list, so such a rule never matches.
    at_.push_back({kind, areaAddresses(area, address), times});
}

Fault FaultPlan::choose(const std::vector<TableRange>& ranges)
{
    if (cleanAfter_ >= 0 && chosen_ >= cleanAfter_) return Fault::None;
    ++chosen_;
    Fault chosen = Fault::None;
    if (!rates_.empty()) {
        // 53 random bits as a double in [0, 1): the same on every platform, unlike
        // std::uniform_real_distribution.
        const double u = static_cast<double>(rng_() >> 11) * (1.0 / 9007199254740992.0);
        // Shares are laid end to end: with 0.1 for crc, then 0.2 for late, a draw of 0.25 picks
        // late and 0.5 leaves None.
        double edge = 0;
        for (const auto& r : rates_) {
            edge += r.second;
            if (u < edge) {
                chosen = r.first;
                break;
            }
        }
    }
    for (At& at : at_) {
        if (at.remaining == 0) continue;
        bool covered = false;
        for (const TableRange& range : ranges)
            for (const auto& a : at.addresses)
                covered = covered ||
                          (a.first == range.table && a.second >= range.start && a.second < range.start + range.count);
        if (covered) {
            // Only the rule that wins uses up one of its times; later matching rules keep theirs.
            if (at.remaining > 0) --at.remaining;
            return at.kind;
        }
    }
    return chosen;
}

}  // namespace sim
