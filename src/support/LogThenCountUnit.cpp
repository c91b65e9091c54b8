#include "support/LogThenCountUnit.h"

#include <utility>

bool TLogThenCount::Occur(std::uint64_t now, std::string detail)
{
    // A series that stayed quiet for a whole period is over, also when no Due call ended it.
    if (active_ && more_ == 0 && now - since_ >= periodMs_)
        active_ = false;
    if (!active_) {
        active_ = true;
        since_ = now;
        more_ = 0;
        return true;
    }
    ++more_;
    last_ = std::move(detail);
    return false;
}

std::optional<TLogThenCount::Count> TLogThenCount::Due(std::uint64_t now)
{
    if (!active_ || now - since_ < periodMs_)
        return std::nullopt;
    if (more_ == 0) {
        active_ = false;   // quiet for a period: the next one is news again
        return std::nullopt;
    }
    Count count{more_, (now - since_) / 1000, std::move(last_)};
    since_ = now;
    more_ = 0;
    last_.clear();
    return count;
}
