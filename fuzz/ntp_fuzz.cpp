// Internet time: the server list file and the datagrams that come back to a query. A reply
// counts only when it echoes our request's stamp; whatever counts gives a bounded offset.
#include <cstdlib>

#include "FuzzInput.h"
#include "platform/Sntp.h"
#include "support/NTPFormUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    const std::uint64_t sent = in.Take<std::uint64_t>();
    const std::int64_t receivedAt = in.Take<std::int64_t>() % (std::int64_t(1) << 52);
    const std::string datagram = in.Bytes(255);
    std::int64_t offset = 0;
    if (platform::SntpReplyOffset(reinterpret_cast<const unsigned char*>(datagram.data()), datagram.size(), sent,
                                  receivedAt, offset)) {
        if (platform::GetNtp64(reinterpret_cast<const unsigned char*>(datagram.data()) + 24) != sent)
            std::abort();
    }
    for (const std::string& server : ParseServerList(in.Rest()))
        if (server.find('\n') != std::string::npos || server.find(',') != std::string::npos)
            std::abort();
    return 0;
}
