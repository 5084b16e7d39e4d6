// The measurements: each takes a started relay, drives one workload through it for a
// bounded time, and returns figures. Nothing here asserts a figure; the driver prints them.
// Called on the driver's main thread; a workload may start and join helper threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bench/Relays.h"

namespace quarnet::bench {

struct Throughput {
    std::uint64_t sentBytes = 0;
    std::uint64_t deliveredBytes = 0;
    std::uint64_t datagrams = 0;     // datagrams sent (device to client) or received by the device
    double seconds = 0;              // first send to last delivery
    double perSecond = 0;            // delivered blocks of the chosen size per second
    double loss = 0;                 // share of sent bytes that never arrived
    std::string error;
};

struct Latency {
    std::size_t samples = 0;
    std::size_t lost = 0;
    double p50Us = 0, p99Us = 0, p999Us = 0, maxUs = 0;
    std::string error;
};

struct ManyLinks {
    int devices = 0;
    std::uint64_t sent = 0;
    std::uint64_t delivered = 0;
    int devicesWithLoss = 0;
    double share = 0;
    double achievedRate = 0;         // datagrams per second the sender managed
    double seconds = 0;              // the sending time
    std::uint64_t sendFailures = 0;  // datagrams the driver's own socket refused
    std::string error;
};

struct Registration {
    int wanted = 0;
    int registered = 0;
    double perSecond = 0;
    long rssBeforeKb = 0, rssAfterKb = 0;
    double bytesPerChannel = 0;
    double stallIdleMs = 0, stallLoadedMs = 0;   // longest round-trip stall minus the median
    double tableMs = 0;
    std::uint32_t tableRows = 0;
    bool tableSizeRight = false;
    std::string error;
};

Throughput deviceToClient(Pair& pair, std::size_t size, double sendSeconds);
Throughput clientToDevice(Pair& pair, std::size_t size, double sendSeconds);
// Client -> device -> client round trips (for the plain UDP baseline: device -> echo -> device).
Latency roundTrips(Pair& pair, bool plainEcho, int iterations, double capSeconds);
ManyLinks manyLinks(Relay& relay, int devices, int ratePerDevice, double seconds);
Registration registerDevices(Relay& relay, int count, double probeSeconds, double capSeconds);

}  // namespace quarnet::bench
