/*
 * Runs the benchmark workloads against a relay's pairs and reduces each run to a result struct. In
 * each throughput workload the calling thread sends while a second thread counts arrivals. The two
 * threads share atomics plus the time of the last arrival. Before joining, the sender stores the
 * expected byte count and then a done flag, and the receiver stops once everything has come, once
 * it has been quiet for a while, or at a hard deadline. Payloads come from pattern and carry a
 * little-endian sequence number after the first byte. registerDevices also counts new channels
 * through a monitor connection with events on, then times the channel table reply.
 */
#include "bench/Workloads.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "engine/ClientProtocol.h"
#include "socket/ByteOrder.h"
#include "tools/DeviceDatagram.h"

namespace quarnet::bench {

namespace {

using namespace std::chrono_literals;

double secondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Reads everything that arrives on fd, until told the sender is done and either all bytes
// came or nothing came for a while; never past the hard deadline.
struct Drain {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> senderDone{false};
    std::atomic<std::uint64_t> expected{0};
    // Time of the final arrival. The sender reads it only after join, to end the measured
    // interval.
    Clock::time_point last{};

    // Polls in 20 ms slices, so the stop conditions are checked again even when nothing arrives.
    // Each recv takes up to 256 KiB, because a TCP stream may deliver several datagrams in one
    // read. Before senderDone, only a closed connection or the hard deadline ends the drain.
    void run(int fd, Clock::time_point hardDeadline, std::chrono::milliseconds quiet) {
        std::vector<std::uint8_t> buffer(256 * 1024);
        auto lastProgress = Clock::now();
        while (Clock::now() < hardDeadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) == 1) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0) {
                    bytes += static_cast<std::uint64_t>(n);
                    last = lastProgress = Clock::now();
                    continue;
                }
                if (n == 0) return;   // the relay closed the connection
            }
            // For example, with 6400 bytes expected and 6336 arrived, the drain returns after 300
            // ms without a new byte, and the shortfall later counts as loss.
            if (senderDone && (bytes >= expected || Clock::now() - lastProgress > quiet)) return;
        }
    }
};

// Bytes cycle through the letters a to z. size must be at least 1, because b[0] is written
// regardless.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>('a' + i % 26);
    b[0] = 0x01;   // data, never mistaken for an identification or a command answer
    return b;
}

// Nearest rank on an ascending vector. For example, p = 0.99 with 1000 samples gives 0.99 × 999 +
// 0.5 = 989.51, which truncates to index 989. An empty vector gives 0.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

// Sends size-byte datagrams from the device for sendSeconds and counts only the sends that
// succeed. Drain then has up to 4 s more on the client side. seconds runs from the first send to
// the last arrival, so the drain's quiet wait is excluded. perSecond counts whole delivered
// datagrams; for example, 64000 bytes of 64-byte datagrams over 0.5 s gives 2000 per second.
Throughput deviceToClient(Pair& pair, std::size_t size, double sendSeconds) {
    Throughput r;
    Drain drain;
    const auto hardDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(sendSeconds + 4.0));
    std::thread receiver([&] { drain.run(pair.client.get(), hardDeadline, 300ms); });
    auto block = pattern(size);
    const auto start = Clock::now();
    const auto stopAt = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sendSeconds));
    std::uint64_t sent = 0;
    while (true) {
        for (int burst = 0; burst < 64; ++burst) {   // look at the clock every 64 datagrams
            storeLe32(&block[1 % size], static_cast<std::uint32_t>(sent));
            if (pair.sendFromDevice(block.data(), size)) ++sent;
        }
        if (Clock::now() >= stopAt) break;
    }
    // expected is stored before senderDone, and the drain reads senderDone first. Once the drain
    // sees done, it therefore compares against the final count, not the initial 0.
    drain.expected = sent * size;
    drain.senderDone = true;
    receiver.join();
    r.sentBytes = sent * size;
    r.datagrams = sent;
    r.deliveredBytes = drain.bytes;
    r.seconds = drain.bytes > 0 ? secondsBetween(start, drain.last) : 0;
    r.perSecond = r.seconds > 0 ? static_cast<double>(r.deliveredBytes / size) / r.seconds : 0;
    // Loss is the byte shortfall, 1 − delivered/sent, and 0 when nothing was sent.
    r.loss = r.sentBytes ? 1.0 - static_cast<double>(r.deliveredBytes) / static_cast<double>(r.sentBytes) : 0;
    if (r.deliveredBytes == 0) r.error = "nothing was delivered";
    return r;
}

// Works in the opposite direction to deviceToClient: the client writes size-byte blocks into the
// TCP stream, and a device thread counts bytes and datagrams. A relay may split or merge the
// stream, so datagrams counts what the device received, not the blocks written. perSecond counts
// delivered bytes in units of size.
Throughput clientToDevice(Pair& pair, std::size_t size, double sendSeconds) {
    Throughput r;
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> datagrams{0};
    std::atomic<bool> done{false};
    Clock::time_point last{};
    const auto hardDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(sendSeconds + 4.0));
    std::thread device([&] {
        std::vector<std::uint8_t> buffer(65536);
        auto lastProgress = Clock::now();
        while (Clock::now() < hardDeadline) {
            pollfd p{pair.device.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) == 1) {
                const ssize_t n = ::recv(pair.device.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0) {
                    received += static_cast<std::uint64_t>(n);
                    ++datagrams;
                    last = lastProgress = Clock::now();
                    continue;
                }
            }
            // The thread stops only after done is set and 300 ms pass with nothing received, or at
            // the hard deadline, sendSeconds + 4 s from the start.
            if (done && Clock::now() - lastProgress > 300ms) return;
        }
    });
    // The client stays at most this far ahead of the device: a relay turns each TCP read into
    // one datagram, and an unbounded backlog would make datagrams too big for UDP.
    constexpr std::uint64_t kWindow = 32 * 1024;
    auto block = pattern(size);
    const auto start = Clock::now();
    const auto stopAt = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sendSeconds));
    std::uint64_t sent = 0, writtenOff = 0;
    auto waitingSince = Clock::time_point{};
    while (Clock::now() < stopAt) {
        const std::uint64_t arrived = received.load() + writtenOff;
        // outstanding counts bytes written but neither received nor written off. For example, with
        // size 1024, 31744 outstanding plus one block makes 32768, which is not above kWindow, so
        // the block is sent. With 32000 outstanding, the client waits instead.
        const std::uint64_t outstanding = sent > arrived ? sent - arrived : 0;
        if (outstanding + size > kWindow) {
            if (waitingSince == Clock::time_point{}) waitingSince = Clock::now();
            // If the wait lasts over 200 ms, all bytes still outstanding count as lost, so sending
            // can resume.
            if (Clock::now() - waitingSince > 200ms) writtenOff = sent - received.load();   // lost on the way
            std::this_thread::yield();
            continue;
        }
        waitingSince = {};
        if (!pair.sendFromClient(block.data(), size)) {
            r.error = "the relay closed the client connection";
            break;
        }
        sent += size;
    }
    done = true;
    device.join();
    r.sentBytes = sent;
    r.deliveredBytes = received;
    r.datagrams = datagrams;
    // received is read after join, so it includes everything the device thread counted.
    r.seconds = received > 0 ? secondsBetween(start, last) : 0;
    r.perSecond = r.seconds > 0 ? static_cast<double>(r.deliveredBytes / size) / r.seconds : 0;
    r.loss = sent ? 1.0 - static_cast<double>(r.deliveredBytes) / static_cast<double>(sent) : 0;
    if (r.deliveredBytes == 0 && r.error.empty()) r.error = "nothing was delivered";
    return r;
}

// The first 50 iterations are a warm-up and are not sampled. The loop runs iterations + 50 times
// or until capSeconds pass, and each trip has 1 s. With plainEcho, a 32-byte ping goes from the
// device to an echo and 32 bytes must come back. Otherwise the ping goes from the client through
// the relay to the device, the device sends what it got back, and the client must read exactly 32
// bytes.
Latency roundTrips(Pair& pair, bool plainEcho, int iterations, double capSeconds) {
    Latency r;
    constexpr int kWarmUp = 50;
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(iterations));
    std::vector<std::uint8_t> ping = pattern(32), buffer(65536);
    const auto stopAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capSeconds));
    for (int i = 0; i < iterations + kWarmUp && Clock::now() < stopAt; ++i) {
        storeLe32(&ping[1], static_cast<std::uint32_t>(i));
        const auto t0 = Clock::now();
        const auto deadline = t0 + 1s;
        bool ok = false;
        if (plainEcho) {
            ok = pair.sendFromDevice(ping.data(), ping.size()) &&
                 recvWithin(pair.device.get(), buffer.data(), buffer.size(), deadline) == 32;
        } else {
            if (!pair.sendFromClient(ping.data(), ping.size())) {
                r.error = "the relay closed the client connection";
                break;
            }
            const long n = recvWithin(pair.device.get(), buffer.data(), buffer.size(), deadline);
            // If nothing reached the device or the device's send failed, ok stays false and the
            // trip counts as lost without stopping, because no reply is owed on the TCP stream.
            if (n > 0 && pair.sendFromDevice(buffer.data(), static_cast<std::size_t>(n))) {
                ok = recvExactly(pair.client.get(), buffer.data(), 32, deadline);
                if (!ok) {
                    r.error = "a round trip did not come back within 1 s";
                    ++r.lost;
                    break;   // the TCP stream would be out of step from here on
                }
            }
        }
        if (!ok) {
            ++r.lost;
            continue;
        }
        // The sample is the time in microseconds from just before the send until the full reply
        // arrived.
        if (i >= kWarmUp) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(samples.begin(), samples.end());
    r.samples = samples.size();
    r.p50Us = percentile(samples, 0.50);
    r.p99Us = percentile(samples, 0.99);
    r.p999Us = percentile(samples, 0.999);
    // The samples are sorted ascending, so the last one is the maximum.
    r.maxUs = samples.empty() ? 0 : samples.back();
    if (samples.empty() && r.error.empty()) r.error = "no round trip completed";
    return r;
}

// Links devices extra pairs named M0, M1, and so on through Relay::linkQuarnetPair. It then sends
// 32-byte datagrams from all devices in turn, at devices × ratePerDevice per second for the given
// seconds. One epoll thread counts the bytes each client receives. If linking fails, the function
// returns at once with only error and no counts set.
ManyLinks manyLinks(Relay& relay, int devices, int ratePerDevice, double seconds) {
    ManyLinks r;
    std::vector<Pair> pairs;
    pairs.reserve(static_cast<std::size_t>(devices));
    for (int i = 0; i < devices; ++i) {
        std::string error;
        auto p = relay.linkQuarnetPair("M" + std::to_string(i), error);
        if (!p) {
            r.error = "linked " + std::to_string(i) + " of " + std::to_string(devices) + ": " + error;
            return r;
        }
        pairs.push_back(std::move(*p));
    }
    r.devices = devices;
    constexpr std::size_t kSize = 32;
    Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The pair index is stored in the epoll data, so the receiver finds its pair without a
        // lookup.
        ev.data.u64 = i;
        ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, pairs[i].client.get(), &ev);
    }
    std::vector<std::uint64_t> bytes(pairs.size(), 0);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> expected{0};
    const auto hardDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(seconds + 5.0));
    std::thread receiver([&] {
        std::vector<epoll_event> events(256);
        std::vector<std::uint8_t> buffer(65536);
        std::uint64_t total = 0;
        auto lastProgress = Clock::now();
        while (Clock::now() < hardDeadline) {
            const int n = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), 20);
            for (int e = 0; e < n; ++e) {
                const auto i = events[static_cast<std::size_t>(e)].data.u64;
                // One recv per ready event is enough, because level-triggered epoll reports the
                // socket again while bytes remain. A closed connection is removed from the set so
                // it stops waking epoll_wait.
                const ssize_t got = ::recv(pairs[i].client.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got > 0) {
                    bytes[i] += static_cast<std::uint64_t>(got);
                    total += static_cast<std::uint64_t>(got);
                    lastProgress = Clock::now();
                } else if (got == 0) {
                    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, pairs[i].client.get(), nullptr);
                }
            }
            if (done && (total >= expected || Clock::now() - lastProgress > 500ms)) return;
        }
    });
    // Every millisecond, send what is due: devices take turns, each at ratePerDevice.
    const double totalRate = static_cast<double>(devices) * ratePerDevice;
    const auto total = static_cast<std::uint64_t>(totalRate * seconds);
    std::vector<std::uint32_t> sequence(pairs.size(), 0);
    auto block = pattern(kSize);
    const auto start = Clock::now();
    std::uint64_t k = 0;
    while (k < total && Clock::now() < hardDeadline - 4s) {
        // The send rate is paced by elapsed time: due = elapsed × totalRate. For example, 100
        // devices at 50 per second give 5000 per second; after 12 ms, due is 60, so k = 0 to 59 go
        // out and k % 100 picks the device. Sending stops at total, or about 1 s after the nominal
        // end, which is hardDeadline − 4 s.
        const auto due = static_cast<std::uint64_t>(secondsBetween(start, Clock::now()) * totalRate);
        for (; k < std::min(due, total); ++k) {
            const std::size_t i = k % pairs.size();
            storeLe32(&block[1], sequence[i]);
            // sequence[i] counts only successful sends, and the loss check below relies on it.
            if (pairs[i].sendFromDevice(block.data(), kSize)) ++sequence[i];
            else ++r.sendFailures;
        }
        std::this_thread::sleep_for(1ms);
    }
    r.seconds = secondsBetween(start, Clock::now());
    // sent excludes failed sends. achievedRate divides by the real sending time.
    r.sent = k - r.sendFailures;
    r.achievedRate = static_cast<double>(r.sent) / r.seconds;
    expected = r.sent * kSize;
    done = true;
    receiver.join();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        r.delivered += bytes[i] / kSize;
        // A device counts as lossy when its client received fewer than 32 × its successful sends
        // in bytes. bytes is read only after join.
        if (bytes[i] < static_cast<std::uint64_t>(sequence[i]) * kSize) ++r.devicesWithLoss;
    }
    r.share = r.sent ? static_cast<double>(r.delivered) / static_cast<double>(r.sent) : 0;
    return r;
}

namespace {

// Longest round trip over a few seconds minus the median: a one-second timer that walks
// every channel shows up as a stall once per tick.
double longestStallMs(Pair& pair, double seconds) {
    // The iteration count is far more than fits, so the seconds cap ends the run. The result is -1
    // when no round trip completed.
    const Latency l = roundTrips(pair, false, 1'000'000, seconds);
    return l.samples ? (l.maxUs - l.p50Us) / 1000.0 : -1;
}

}  // namespace

namespace {

// A monitor connection with events on: every new channel arrives as event 0, so the driver
// learns of each registration without asking the server to walk its channels.
class EventCounter {
public:
    explicit EventCounter(int fd) : fd_(fd) {}
    // Reads what has arrived until the deadline or until at least one new event 0 came.
    bool pump(Clock::time_point deadline) {
        std::uint8_t chunk[16384];
        const long n = recvWithin(fd_, chunk, sizeof chunk, deadline);
        // On a time-out or a closed connection, the function returns false and nothing changes.
        if (n <= 0) return false;
        buffer_.insert(buffer_.end(), chunk, chunk + n);
        std::size_t at = 0;
        // Parses records at the front of buffer_. Byte 0 is kEvent, byte 1 is the event number,
        // and bytes 2 and 3 hold a little-endian length that is added to kEventHeaderSize. A
        // record that is not yet complete stays buffered for the next call.
        while (buffer_.size() - at >= link::kEventHeaderSize && buffer_[at] == link::kEvent) {
            const std::size_t size = link::kEventHeaderSize + loadLe16(&buffer_[at + 2]);
            if (buffer_.size() - at < size) break;
            if (buffer_[at + 1] == 0) ++connected;
            at += size;
        }
        // Scanning stops at the first byte that cannot start a record, and foreign is set. That
        // byte stays at the front of buffer_, so later calls stop at it too.
        if (at < buffer_.size() && buffer_[at] != link::kEvent) foreign = true;
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
        return true;
    }
    std::uint32_t connected = 0;   // event 0: a device connected
    bool foreign = false;          // something that is no event record arrived

private:
    int fd_;
    std::vector<std::uint8_t> buffer_;
};

// Sends the request and reads a fixed-size reply within 2 s, returning false if either step fails.
// Checking the reply's content is left to the caller.
bool request(int fd, const std::vector<std::uint8_t>& bytes, std::uint8_t* reply, std::size_t size) {
    return sendAll(fd, bytes.data(), bytes.size()) && recvExactly(fd, reply, size, Clock::now() + 2s);
}

}  // namespace

// Opens a monitor connection. It identifies with kindCode("QUVIEW") and expects an 11-byte answer,
// then sends the EVENT_ENABLE link request and expects 17 bytes. Next it measures RSS and the idle
// stall on the relay's own pair. It then sends identifications from distinct source addresses
// while counting event 0 on the monitor. Finally it measures RSS and the stall again under load.
Registration registerDevices(Relay& relay, int count, double probeSeconds, double capSeconds) {
    Registration r;
    r.wanted = count;
    Fd monitor = tcpConnect(relay.tcpPort(), Clock::now() + 2s);
    std::uint8_t reply[17];
    if (!monitor || !request(monitor.get(), link::identify(link::kindCode("QUVIEW"), {1, 0, 0, 0}), reply, 11) ||
        !request(monitor.get(), link::linkRequest("EVENT_ENABLE"), reply, 17)) {
        r.error = "no monitor connection with events";
        return r;
    }
    r.rssBeforeKb = residentKb(relay.pid());
    r.stallIdleMs = longestStallMs(relay.pair(), probeSeconds);

    // Every device needs its own address: 127.0.0.2 and up, ports 10000..59999 each.
    constexpr std::uint16_t kFirstPort = 10000, kLastPort = 59999;
    constexpr std::uint32_t kWindow = 128;   // identifications in flight: the relay's socket buffer holds few more
    std::uint32_t address = 0x7F000002;
    std::uint16_t port = kFirstPort;
    devsim::Identity identity;
    EventCounter events(monitor.get());
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capSeconds));
    auto lastGrowth = start;
    // Pumps events until connected + writtenOff reaches until, or the cap passes. If no new event
    // 0 has come within patience of the last one, the missing ones are written off, so one lost
    // identification cannot stall the rest. lastGrowth is shared across calls and also marks where
    // the registration time ends.
    auto wait = [&](std::uint32_t until, std::uint32_t& writtenOff, std::chrono::milliseconds patience) {
        while (events.connected + writtenOff < until && Clock::now() < deadline) {
            const auto before = events.connected;
            events.pump(std::min(deadline, Clock::now() + patience));
            if (events.connected > before) {
                lastGrowth = Clock::now();
            } else if (Clock::now() - lastGrowth >= patience) {
                writtenOff = until - events.connected;   // lost ones never arrive: move on
                return;
            }
        }
    };
    std::uint32_t sent = 0, writtenOff = 0;
    for (; sent < static_cast<std::uint32_t>(count) && Clock::now() < deadline; ++sent) {
        Fd s;
        for (int tries = 0; !s && tries < 1000; ++tries) {
            s = udpBound(port, address);
            if (++port > kLastPort) {
                port = kFirstPort;
                ++address;
            }
        }
        if (!s) {
            r.error = "no free source address left";
            break;
        }
        identity.deviceId = "R" + std::to_string(sent);
        const auto ident = devsim::buildIdentification(identity);
        sendTo(s.get(), loopback(relay.udpPort()), ident.data(), ident.size());
        // Keeps at most 128 identifications unconfirmed. For example, after the one with sent =
        // 199, it waits until 72 are confirmed or written off.
        if (sent >= kWindow) wait(sent + 1 - kWindow, writtenOff, 200ms);
    }
    // The final wait uses 1 s of patience for the identifications still in flight.
    wait(sent, writtenOff, 1000ms);
    r.registered = static_cast<int>(events.connected);
    // perSecond uses the time of the last new event, so the trailing patience waits are not
    // counted.
    const double spent = secondsBetween(start, lastGrowth);
    r.perSecond = spent > 0 ? r.registered / spent : 0;
    r.rssAfterKb = residentKb(relay.pid());
    // Divides RSS growth in bytes by the channels registered. For example, 20480 kB more for 10000
    // channels gives about 2097 bytes per channel.
    if (r.registered > 0) r.bytesPerChannel = static_cast<double>(r.rssAfterKb - r.rssBeforeKb) * 1024.0 / r.registered;
    r.stallLoadedMs = longestStallMs(relay.pair(), probeSeconds);

    // Events off, and everything up to the echo read, so that the table reply stands alone.
    const auto off = link::linkRequest("EVENT_DISABLE");
    sendAll(monitor.get(), off.data(), off.size());
    std::uint8_t drain[65536];
    std::vector<std::uint8_t> tail;
    const auto drainDeadline = Clock::now() + 5s;
    while (Clock::now() < drainDeadline) {
        const long n = recvWithin(monitor.get(), drain, sizeof drain, drainDeadline);
        if (n <= 0) break;
        tail.insert(tail.end(), drain, drain + n);
        // Only the end of what has arrived so far is compared, so a chunk that ends mid-record
        // just continues the loop.
        if (tail.size() >= off.size() && std::equal(off.begin(), off.end(), tail.end() - static_cast<std::ptrdiff_t>(off.size())))
            break;
    }
    const auto countRequest = link::deviceCountRequest(link::kFilterFree | link::kFilterLinked);
    std::uint8_t countReply[link::kDeviceCountReplySize];
    // counted is true only when the reply type is kDeviceCount. Its count at bytes 2 to 5 is later
    // compared with the table's row count.
    const bool counted = request(monitor.get(), countRequest, countReply, sizeof countReply) &&
                         countReply[0] == link::kDeviceCount;

    // The full channel table: time from the request until its last byte.
    const auto table = link::simpleRequest(link::kChannelTable);
    std::uint8_t header[link::kTableHeaderSize];
    const auto t0 = Clock::now();
    if (sendAll(monitor.get(), table.data(), table.size()) &&
        recvExactly(monitor.get(), header, sizeof header, t0 + 10s) && header[0] == link::kChannelTable) {
        // Header byte 0 is the reply type and bytes 1 to 4 hold the little-endian row count, which
        // sizes the read of all rows. tableMs includes that whole read.
        r.tableRows = loadLe32(&header[1]);
        std::vector<std::uint8_t> rows(static_cast<std::size_t>(r.tableRows) * link::ChannelRow::kSize);
        // True only when all rows arrived within 10 s, the count reply was valid, and the two
        // counts agree.
        r.tableSizeRight = recvExactly(monitor.get(), rows.data(), rows.size(), t0 + 10s) && counted &&
                           r.tableRows == loadLe32(&countReply[2]);
        r.tableMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    } else {
        r.error = "no channel table reply";
    }
    // Only the first problem is reported: a monitor or table failure, then a foreign byte in the
    // event stream, then missing registrations.
    if (events.foreign && r.error.empty()) r.error = "the event stream held something that is no event record";
    if (r.registered < count && r.error.empty())
        r.error = std::to_string(count - r.registered) + " identifications were lost or not sent in time";
    return r;
}

}  // namespace quarnet::bench
