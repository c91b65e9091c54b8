/*
 * Asks an SNTP server for the time once and turns the answer into local time. DateTime resolves
 * Host:Port, sends one client packet from a connected UDP socket, and polls until ReceiveTimeout
 * for a datagram that passes SameAddress and SntpReplyOffset. The measured offset is applied to
 * the clock reading taken when the call began. The time stamp helpers convert between Unix
 * microseconds and NTP 32.32 stamps and write them big-endian, so the client and test responders
 * build packets the same way.
 */
#include "platform/Sntp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

namespace platform {

namespace {

// Seconds from 1 Jan 1900 to 1 Jan 1970.
constexpr std::int64_t kNtpUnixDelta = 2208988800LL;

// Owns one descriptor and closes it when the scope ends, so every early return in DateTime
// releases the socket; copying is deleted so that no two owners close it.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// For IPv4 and IPv6 only the port and the address are compared, so padding and the IPv6 flow and
// scope fields do not matter; other families are compared byte for byte over the given lengths.
bool SameAddress(const sockaddr_storage& a, socklen_t aLen, const sockaddr_storage& b, socklen_t bLen)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        auto* x = reinterpret_cast<const sockaddr_in*>(&a);
        auto* y = reinterpret_cast<const sockaddr_in*>(&b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
        auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
        return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return aLen == bLen && std::memcmp(&a, &b, aLen) == 0;
}

// Random low bits in our transmit time stamp make the echoed originate time hard to guess.
std::uint32_t RandomBits()
{
    static std::mutex lock;
    static std::mt19937* engine = new std::mt19937(std::random_device{}());
    std::lock_guard guard(lock);
    return (*engine)();
}

// Difference a - b of two NTP time stamps in microseconds; wrap-safe for eras.
std::int64_t NtpDiffMicros(std::uint64_t a, std::uint64_t b)
{
    // The unsigned difference is read as signed, which takes the short way round across an era
    // boundary; a difference of 0x80000000, half a second in 32.32, gives 500000.
    auto d = static_cast<std::int64_t>(a - b); // 32.32 fixed point
    return static_cast<std::int64_t>(static_cast<long double>(d) * 1e6L / 4294967296.0L);
}

} // namespace

std::uint64_t NtpFromUnixMicros(std::int64_t unixMicros)
{
    // Division truncates toward zero, so a negative remainder is moved into the previous second:
    // -1 µs becomes second -1 plus 999999 µs.
    std::int64_t secs = unixMicros / 1000000;
    std::int64_t micros = unixMicros % 1000000;
    if (micros < 0) {
        micros += 1000000;
        --secs;
    }
    // Only the low 32 bits of the seconds are kept, so times past the first NTP era wrap round to
    // small values.
    auto high = static_cast<std::uint64_t>(secs + kNtpUnixDelta) & 0xFFFFFFFFULL;
    auto frac = static_cast<std::uint64_t>((static_cast<unsigned __int128>(micros) << 32) / 1000000);
    return (high << 32) | frac;
}

std::int64_t UnixMicrosFromNtp(std::uint64_t ntp)
{
    auto secs = static_cast<std::int64_t>(ntp >> 32) - kNtpUnixDelta;
    auto micros = static_cast<std::int64_t>(((ntp & 0xFFFFFFFFULL) * 1000000ULL) >> 32);
    return secs * 1000000 + micros;
}

std::int64_t UnixMicrosNow()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void PutNtp64(unsigned char* p, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}

std::uint64_t GetNtp64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

bool SntpReplyOffset(const unsigned char* reply, std::size_t size, std::uint64_t sent, std::int64_t receivedAtMicros,
                     std::int64_t& offsetMicros)
{
    if (size < kSntpPacketSize)
        return false;
    // Byte 0 holds the leap indicator in its top two bits, the version in the next three and the
    // mode in the low three; leap 3 marks an unsynchronised server.
    const int leap = reply[0] >> 6;
    const int version = (reply[0] >> 3) & 7;
    const int mode = reply[0] & 7;
    const int stratum = reply[1];
    const std::uint64_t originate = GetNtp64(reply + 24);
    const std::uint64_t received = GetNtp64(reply + 32);
    const std::uint64_t transmit = GetNtp64(reply + 40);
    if (mode != 4 || version < 1 || leap == 3 || stratum < 1 || stratum > 15 || originate != sent || transmit == 0)
        return false;
    // Clock offset = ((T2 - T1) + (T3 - T4)) / 2, with T1 the exact stamp we sent.
    const std::uint64_t t4Ntp = NtpFromUnixMicros(receivedAtMicros);
    // With T1 = 0, T2 = 5000, T3 = 5100 and T4 = 200 µs the offset is (5000 + 4900) / 2 = 4950 µs,
    // meaning the server is ahead of us.
    offsetMicros = (NtpDiffMicros(received, sent) + NtpDiffMicros(transmit, t4Ntp)) / 2;
    return true;
}

TDateTime SntpClient::DateTime()
{
    // The answer is referred to this moment, so name resolution does not count as network delay.
    const std::int64_t t0 = UnixMicrosNow();
    if (Host.empty())
        return 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(Port);
    if (::getaddrinfo(Host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
        return 0;
    sockaddr_storage server{};
    std::memcpy(&server, found->ai_addr, found->ai_addrlen);
    const socklen_t serverLen = found->ai_addrlen;
    const int family = found->ai_family;
    ::freeaddrinfo(found);

    Socket sock(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (sock.fd() < 0 || ::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&server), serverLen) != 0)
        return 0;

    unsigned char request[kSntpPacketSize] = {};
    request[0] = (0 << 6) | (4 << 3) | 3; // no leap warning, version 4, client
    const std::int64_t t1 = UnixMicrosNow();
    // The low 16 bits of the fraction, under 16 µs, are replaced with random bits. SntpReplyOffset
    // uses this exact stamp as T1, so the noise does not skew the offset, and a reply must echo
    // all 64 bits to count.
    const std::uint64_t sent = (NtpFromUnixMicros(t1) & ~0xFFFFULL) | (RandomBits() & 0xFFFFULL);
    PutNtp64(request + 40, sent);
    if (::send(sock.fd(), request, sizeof request, 0) != static_cast<ssize_t>(sizeof request))
        return 0;

    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once on a monotonic clock, so ignored datagrams and interrupted polls
    // shorten the remaining wait instead of restarting it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(ReceiveTimeout);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return 0;
        pollfd pfd{sock.fd(), POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return 0;
        unsigned char reply[512];
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(sock.fd(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // T4 is read as soon as the datagram arrives, before any checks, so the time spent
        // validating it is not counted as network delay.
        const std::int64_t t4 = UnixMicrosNow();
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return 0; // e.g. port unreachable
        }
        // Anything that is not a server's reply to this request is ignored; the wait goes on.
        if (static_cast<std::size_t>(n) < kSntpPacketSize || !SameAddress(from, fromLen, server, serverLen))
            continue;
        std::int64_t offset = 0;
        if (!SntpReplyOffset(reply, static_cast<std::size_t>(n), sent, t4, offset))
            continue;
        const std::int64_t serverAtCall = t0 + offset;
        // The zone offset is the one in force for our clock at t0. It is added in seconds, the sum
        // in microseconds is divided by the microseconds in a day, and the result is shifted by
        // dt::UnixDateDelta days.
        std::time_t secs = static_cast<std::time_t>(t0 / 1000000);
        std::tm tm{};
        localtime_r(&secs, &tm);
        const double localMicros = static_cast<double>(serverAtCall) + static_cast<double>(tm.tm_gmtoff) * 1e6;
        return localMicros / (dt::MSecsPerDay * 1000.0) + dt::UnixDateDelta;
    }
}

} // namespace platform
