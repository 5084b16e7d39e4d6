#include "engine/QueryFreeDevices.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "socket/ByteOrder.h"
#include "socket/SocketCore.h"

namespace quarnet {

namespace {

// Records are read in pieces of this many, so memory follows what actually arrives and a
// count field from the wire never decides an allocation.
constexpr std::size_t kRecordsPerRead = 1024;

bool sendRequest(TSyncSocket& socket, const std::vector<std::uint8_t>& request) {
    return socket.Send(request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size());
}

bool receiveReply(TSyncSocket& socket, std::uint8_t* out, std::size_t size) {
    return socket.Recv(out, static_cast<int>(size), 0) == static_cast<int>(size);
}

}  // namespace

bool QueryFreeDevices(const std::string& host, std::uint16_t port, std::vector<link::DeviceRecord>& list) {
    TSyncSocket socket(2000, 10);  // 2 s for the first bytes, then 10 ms between pieces; closed on every path
    if (!socket.Open(0, "", SOCK_STREAM, IPPROTO_TCP) || !socket.Connect(host, port)) return false;

    std::uint8_t version[link::kVersionReplySize];
    if (!sendRequest(socket, link::versionRequest()) || !receiveReply(socket, version, sizeof version) ||
        !link::parseVersionReply(version))
        return false;

    std::uint8_t header[link::kDeviceListHeaderSize];
    if (!sendRequest(socket, link::deviceCountRequest(link::kFilterFree)) ||
        !receiveReply(socket, header, link::kDeviceCountReplySize) || header[0] != link::kDeviceCount)
        return false;
    if (loadLe32(header + 2) == 0) return true;

    if (!sendRequest(socket, link::deviceListRequest(link::kFilterFree)) ||
        !receiveReply(socket, header, link::kDeviceListHeaderSize) || header[0] != link::kDeviceList)
        return false;
    const std::size_t n = loadLe32(header + 2);

    std::vector<link::DeviceRecord> found;
    std::vector<std::uint8_t> piece;
    std::size_t pending = 0;  // bytes of a record cut between two receives
    while (found.size() < n) {
        const std::size_t want = std::min(n - found.size(), kRecordsPerRead) * link::DeviceRecord::kSize - pending;
        piece.resize(pending + want);
        const int got = socket.Recv(piece.data() + pending, static_cast<int>(want), 0);
        if (got <= 0) return false;  // a record is missing
        const std::size_t have = pending + static_cast<std::size_t>(got);
        const std::size_t whole = have / link::DeviceRecord::kSize;
        for (std::size_t i = 0; i < whole; ++i) found.push_back(link::DeviceRecord::read(piece.data() + i * link::DeviceRecord::kSize));
        pending = have - whole * link::DeviceRecord::kSize;
        std::copy(piece.begin() + static_cast<std::ptrdiff_t>(whole * link::DeviceRecord::kSize),
                  piece.begin() + static_cast<std::ptrdiff_t>(have), piece.begin());
    }
    list.insert(list.end(), found.begin(), found.end());
    return true;
}

}  // namespace quarnet
