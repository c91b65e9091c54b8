/*
 * Answers whether the machine is online, either from a check installed by
 * SetInternetConnectedCheck or from the interface list. IsInternetConnected copies the check under
 * the mutex and calls the copy outside it, so replacing the check never waits on a running one; an
 * exception from either check counts as offline.
 */
#include "support/InternetConnectionSupportUnit.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <mutex>

namespace {

std::mutex& CheckLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

std::function<bool()>& CheckOverride()
{
    static auto* check = new std::function<bool()>;
    return *check;
}

bool AnyInterfaceUp()
{
    ifaddrs* list = nullptr;
    // When getifaddrs fails, the machine counts as offline.
    if (::getifaddrs(&list) != 0)
        return false;
    bool up = false;
    for (ifaddrs* it = list; it != nullptr && !up; it = it->ifa_next) {
        if (it->ifa_addr == nullptr)
            continue;
        const int family = it->ifa_addr->sa_family;
        // A family-less or loopback entry never ends the scan; the first running non-loopback IPv4
        // or IPv6 interface does.
        up = (family == AF_INET || family == AF_INET6) && (it->ifa_flags & IFF_UP) &&
             (it->ifa_flags & IFF_RUNNING) && !(it->ifa_flags & IFF_LOOPBACK);
    }
    ::freeifaddrs(list);
    return up;
}

} // namespace

bool IsInternetConnected()
{
    std::function<bool()> check;
    {
        std::lock_guard guard(CheckLock());
        check = CheckOverride();
    }
    try {
        return check ? check() : AnyInterfaceUp();
    } catch (...) {
        return false;
    }
}

void SetInternetConnectedCheck(std::function<bool()> check)
{
    std::lock_guard guard(CheckLock());
    CheckOverride() = std::move(check);
}
