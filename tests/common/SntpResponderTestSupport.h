/*
 * Provides test SNTP servers: Responder binds a UDP socket on a given loopback address and port,
 * and a background thread polls it, answering each request of 48 bytes or more as its Behaviour
 * says. Replies echo the request's transmit timestamp and carry the current clock shifted by the
 * offset, so a client can be shown good answers, malformed ones, or none. The destructor stops and
 * joins the thread before closing the socket.
 */
#pragma once
// SNTP servers on loopback addresses for tests of the internet reference time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/Sntp.h"

namespace sntp_test {

// Each value other than Answer changes one field or one step of the reply that Reply builds.
enum class Behaviour {
    Answer,          // a proper reply, clock shifted by Offset seconds, after DelayMs
    Silent,
    Garbage,         // a short random datagram
    GarbageThenAnswer,
    WrongMode,
    WrongOriginate,
    Stratum0,
    Stratum16,
    Leap3,
    ZeroTransmit,
    OtherSource,     // a proper reply, but sent from another port
};

// An SNTP server on a loopback address, answering the way a test asks.
class Responder {
public:
    // The offset becomes whole microseconds: 1.5 s gives 1500000.
    Responder(const char* address, std::uint16_t port, Behaviour behaviour, double offsetSeconds = 0,
              int delayMs = 0)
        : behaviour_(behaviour), offsetMicros_(static_cast<std::int64_t>(offsetSeconds * 1e6)), delayMs_(delayMs)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        // A failed bind leaves ok() false, yet the thread still starts; with port 0 the system
        // picks a free port, which getsockname reports.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread starts last, once fd_ and every setting it reads are in place.
        thread_ = std::thread([this] { Run(); });
    }
    ~Responder()
    {
        // Run notices stop_ after at most one 20 ms poll, plus any reply delay in progress, before
        // join returns.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }

private:
    void Run()
    {
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            // The 20 ms poll bounds how long a stop request waits; time-outs and errors simply
            // loop.
            if (::poll(&pfd, 1, 20) <= 0)
                continue;
            unsigned char req[512];
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = ::recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            // Datagrams shorter than the 48-byte header are ignored and not counted.
            if (n < 48)
                continue;
            ++requests_;
            // The receive time is taken before the delay, so with DelayMs 200 the transmit time
            // lies about 200 ms after it.
            const std::uint64_t received = platform::NtpFromUnixMicros(platform::UnixMicrosNow() + offsetMicros_);
            if (delayMs_ > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
            Reply(req, received, from, fromLen);
        }
    }

    void Reply(const unsigned char* req, std::uint64_t received, const sockaddr_in& to, socklen_t toLen)
    {
        auto send = [&](int fd, const unsigned char* data, std::size_t size) {
            ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), toLen);
        };
        if (behaviour_ == Behaviour::Silent)
            return;
        if (behaviour_ == Behaviour::Garbage || behaviour_ == Behaviour::GarbageThenAnswer) {
            const unsigned char junk[11] = {0x24, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
            send(fd_, junk, sizeof junk);
            if (behaviour_ == Behaviour::Garbage)
                return;
        }
        unsigned char r[48] = {};
        // The first byte packs leap, version 4 and mode; Answer gives (0<<6)|(4<<3)|4 = 36, and
        // WrongMode sends mode 3 instead of the server's 4.
        int leap = behaviour_ == Behaviour::Leap3 ? 3 : 0;
        int mode = behaviour_ == Behaviour::WrongMode ? 3 : 4;
        r[0] = static_cast<unsigned char>((leap << 6) | (4 << 3) | mode);
        // Stratum 2 normally; Stratum0 and Stratum16 send the edge values.
        r[1] = behaviour_ == Behaviour::Stratum0 ? 0 : behaviour_ == Behaviour::Stratum16 ? 16 : 2;
        std::memcpy(r + 24, req + 40, 8); // originate = the client's transmit time
        // Flipping bits in the originate field's last byte makes it differ from the client's
        // timestamp.
        if (behaviour_ == Behaviour::WrongOriginate)
            r[31] ^= 0x5a;
        // The receive time goes at byte 32 and the transmit time at byte 40; ZeroTransmit leaves
        // the latter zero.
        platform::PutNtp64(r + 32, received);
        if (behaviour_ != Behaviour::ZeroTransmit)
            platform::PutNtp64(r + 40, platform::NtpFromUnixMicros(platform::UnixMicrosNow() + offsetMicros_));
        if (behaviour_ == Behaviour::OtherSource) {
            // A new, unbound socket sends from a system-chosen port, so the reply does not come
            // from port_.
            int other = ::socket(AF_INET, SOCK_DGRAM, 0);
            send(other, r, sizeof r);
            ::close(other);
            return;
        }
        send(fd_, r, sizeof r);
    }

    Behaviour behaviour_;
    std::int64_t offsetMicros_;
    int delayMs_;
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

} // namespace sntp_test
