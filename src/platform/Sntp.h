#pragma once
// A minimal SNTP client (RFC 4330) over UDP: one request, one answer within the receive
// time-out. An answer counts only when it is a proper server reply to this very request.
#include <cstdint>
#include <string>

#include "platform/DateTime.h"

namespace platform {

class SntpClient {
public:
    std::string Host;
    std::uint16_t Port = 123;
    int ReceiveTimeout = 350; // ms

    bool Active() const { return active_; }
    // Opening and closing is bookkeeping only: every query uses a socket of its own, connected
    // to the server so that the kernel already drops datagrams from anyone else.
    void SetActive(bool value) { active_ = value; }

    // Sends one request to Host:Port and waits at most ReceiveTimeout for the reply. Returns the
    // server's time at the moment of this call (the measured clock offset applied to our own
    // clock at that moment), as local time; 0 when no valid reply arrived.
    TDateTime DateTime();

private:
    bool active_ = false;
};

// The 48-byte packet layout, for responders in tests and the client alike.
constexpr std::size_t kSntpPacketSize = 48;
// NTP time stamps: seconds since 1 Jan 1900 in the high 32 bits, the fraction in the low 32.
std::uint64_t NtpFromUnixMicros(std::int64_t unixMicros);
std::int64_t UnixMicrosFromNtp(std::uint64_t ntp);
std::int64_t UnixMicrosNow();
void PutNtp64(unsigned char* p, std::uint64_t value);
std::uint64_t GetNtp64(const unsigned char* p);
// Checks one received datagram against the request whose transmit stamp was `sent`: a server
// reply (mode 4, stratum 1..15, no alarm) echoing that stamp. On success gives the clock offset
// (server minus our clock) for a reply received at receivedAtMicros (Unix time).
bool SntpReplyOffset(const unsigned char* reply, std::size_t size, std::uint64_t sent, std::int64_t receivedAtMicros,
                     std::int64_t& offsetMicros);

} // namespace platform
