// The two narrow doors through which the engine reaches the network. The engine decides what
// bytes mean; these only move them. QuarnetThread implements them over real sockets, tests
// with recording fakes. Called on the engine thread only.
#pragma once

#include <cstdint>
#include <span>

namespace quarnet {

// The UDP socket devices talk to. A datagram that cannot be sent is lost, as on the air.
class DeviceLink {
public:
    virtual ~DeviceLink() = default;
    virtual void sendTo(std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> bytes) = 0;
};

// One accepted client connection; owned by its session record.
class ClientLink {
public:
    virtual ~ClientLink() = default;
    // Bytes the connection took now (possibly fewer than offered); 0 when its buffer is full,
    // in which case the owner is told when room returns; -1 when the connection is broken.
    virtual long send(std::span<const std::uint8_t> bytes) = 0;
    // Ends the connection at once; no notification follows. The object itself is freed later.
    virtual void close() = 0;
};

}  // namespace quarnet
