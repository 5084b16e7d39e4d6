/*
 * Simulates many devices, each a connected nonblocking UDP socket registered in one epoll set and
 * tagged with its index. An eventfd tagged UINT64_MAX ends the run. open must succeed before run.
 * run follows a time-ordered schedule that sends each device's identification and then numbered
 * data datagrams, while reading what the relay returns. Disconnect commands are answered and close
 * the device, other datagrams may be echoed, and a refused send or receive makes the device
 * identify again.
 */
#include "tools/DeviceSimulator.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <queue>

#include "socket/ByteOrder.h"

namespace quarnet::devsim {

namespace {

// This caps the recv calls made for one epoll event. Any rest stays queued, and the
// level-triggered event reports it again.
constexpr int kMaxReadsPerWake = 64;   // one chatty device must not starve the others

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

// 65536 bytes hold any UDP datagram, so a received datagram is never truncated.
DeviceSimulator::DeviceSimulator(SimulatorOptions options)
    : options_(std::move(options)), receiveBuffer_(65536) {}

// This closes whatever open created, even after a partial open. Stopped devices already hold -1.
DeviceSimulator::~DeviceSimulator() {
    for (auto& d : devices_)
        if (d.fd >= 0) ::close(d.fd);
    if (epollFd_ >= 0) ::close(epollFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// On failure, error names the failing call and its errno text. Descriptors created so far are left
// for the destructor.
bool DeviceSimulator::open(std::string& error) {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) { error = errnoText("epoll_create1"); return false; }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) { error = errnoText("eventfd"); return false; }
    epoll_event wake{};
    wake.events = EPOLLIN;
    // No device index can equal UINT64_MAX, so this tag marks the stop event without ambiguity.
    wake.data.u64 = UINT64_MAX;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake) < 0) { error = errnoText("epoll_ctl"); return false; }

    devices_.resize(static_cast<std::size_t>(options_.count));
    for (int i = 0; i < options_.count; ++i) {
        Device& d = devices_[static_cast<std::size_t>(i)];
        d.identification = buildIdentification(options_.identity(i));
        d.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (d.fd < 0) { error = errnoText("socket") + " (device " + std::to_string(i + 1) + "; raise ulimit -n?)"; return false; }
        // Connected, so the kernel drops datagrams from anyone but the relay and reports
        // a closed relay port as ECONNREFUSED.
        if (::connect(d.fd, reinterpret_cast<const sockaddr*>(&options_.server), sizeof options_.server) < 0) {
            error = errnoText("connect");
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = static_cast<std::uint64_t>(i);
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, d.fd, &ev) < 0) { error = errnoText("epoll_ctl"); return false; }
    }
    // activeDevices falls in stopDevice, and run ends once it reaches 0.
    stats_.activeDevices = options_.count;

    // Data datagrams start with 0x01, so no relay or device takes one for an identification
    // (0x00) or a command (0x02); then the device number and a sequence number.
    payload_.assign(options_.payloadBytes, 0);
    // The payload repeats A to Z. Bytes 1 to 6 are overwritten on every send when the payload has
    // at least 7 bytes.
    for (std::size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<std::uint8_t>('A' + i % 26);
    payload_[0] = 0x01;
    return true;
}

// Returns 0 when getsockname fails.
std::uint16_t DeviceSimulator::localPort(int index) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(devices_[static_cast<std::size_t>(index)].fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) return 0;
    return ntohs(a.sin_port);
}

// Writing 1 makes the eventfd readable. run then sees the UINT64_MAX tag and ends after that wake.
void DeviceSimulator::stop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// A UDP send is either whole or failed, so only the full count is recorded. On a connected UDP
// socket, ECONNREFUSED reports a port-unreachable reply to an earlier datagram.
bool DeviceSimulator::sendBytes(Device& d, const std::uint8_t* bytes, std::size_t size) {
    if (::send(d.fd, bytes, size, 0) == static_cast<ssize_t>(size)) {
        stats_.bytesSent += size;
        return true;
    }
    if (errno == ECONNREFUSED) {
        // Nobody listened: whatever the relay knew of this device is gone, so identify again.
        ++stats_.refused;
        d.needsIdentification = true;
    } else {
        ++stats_.sendErrors;
    }
    return false;
}

// The identification is sent until one succeeds, and data only after that. For example, index 3
// with sequence 7 writes 03 00 into bytes 1 to 2 and 07 00 00 00 into bytes 3 to 6. The sequence
// advances only on success, so failed sends leave no gaps.
void DeviceSimulator::sendScheduled(int index) {
    Device& d = devices_[static_cast<std::size_t>(index)];
    if (!d.active) return;
    if (d.needsIdentification) {
        if (sendBytes(d, d.identification.data(), d.identification.size())) {
            d.needsIdentification = false;
            ++stats_.identifications;
        }
        return;
    }
    if (payload_.size() >= 7) {
        storeLe16(&payload_[1], static_cast<std::uint16_t>(index));
        storeLe32(&payload_[3], d.sequence);
    }
    if (sendBytes(d, payload_.data(), payload_.size())) {
        ++d.sequence;
        ++stats_.dataSent;
    }
}

// The active flag makes a second call do nothing. The socket is removed from epoll before it is
// closed.
void DeviceSimulator::stopDevice(int index) {
    Device& d = devices_[static_cast<std::size_t>(index)];
    if (!d.active) return;
    d.active = false;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, d.fd, nullptr);
    ::close(d.fd);
    d.fd = -1;
    --stats_.activeDevices;
}

void DeviceSimulator::readDevice(int index) {
    for (int reads = 0; reads < kMaxReadsPerWake; ++reads) {
        Device& d = devices_[static_cast<std::size_t>(index)];
        if (!d.active) return;
        const ssize_t n = ::recv(d.fd, receiveBuffer_.data(), receiveBuffer_.size(), 0);
        if (n < 0) {
            // A refusal is a pending error, not the end of the queue, so reading continues. Any
            // other error, usually EAGAIN, ends the loop.
            if (errno == ECONNREFUSED) { ++stats_.refused; d.needsIdentification = true; continue; }
            return;   // EAGAIN: drained
        }
        const auto size = static_cast<std::size_t>(n);
        ++stats_.received;
        stats_.bytesReceived += size;
        const auto command = parseCommand(std::span<const std::uint8_t>(receiveBuffer_.data(), size));
        // Codes 2 and 6 are handled the same way: the answer goes out and the device stops at
        // once.
        if (command && (*command == kCommandDisconnect || *command == kCommandDisconnectAfterPoll)) {
            // The answer repeats the command; the device then hangs up its modem.
            const CommandDatagram answer = buildCommand(*command);
            if (sendBytes(d, answer.data(), answer.size())) ++stats_.commandsAnswered;
            stopDevice(index);
            return;
        }
        // Any other datagram, including commands with other codes, is echoed when echo is enabled.
        if (options_.echo && sendBytes(d, receiveBuffer_.data(), size)) ++stats_.echoed;
    }
}

void DeviceSimulator::run() {
    const auto start = Clock::now();
    const auto period = std::chrono::milliseconds(options_.periodMs);
    const bool bounded = options_.durationS > 0;
    // The duration in seconds is converted to clock ticks; for example, 2.5 becomes 2500 ms.
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.durationS));
    // Identifications are spread over up to a second: a thousand at once would overflow the
    // relay's receive buffer and most of them would be lost.
    const auto spread = std::chrono::duration_cast<Clock::duration>(
        std::min<std::chrono::milliseconds>(options_.periodMs > 0 ? period : std::chrono::milliseconds(1000),
                                            std::chrono::milliseconds(1000)));

    using Due = std::pair<Clock::time_point, int>;
    // std::greater turns the queue into a min-heap, so the earliest due time is on top, with ties
    // broken by the lower index.
    std::priority_queue<Due, std::vector<Due>, std::greater<>> schedule;
    for (int i = 0; i < options_.count; ++i)
        schedule.emplace(start + spread * i / options_.count, i);

    auto nextProgress = start + std::chrono::seconds(1);
    std::vector<epoll_event> events(256);
    bool stopping = false;
    while (!stopping && stats_.activeDevices > 0) {
        const auto now = Clock::now();
        // A bounded run ends at the deadline even if devices are still active.
        if (bounded && now >= deadline) break;
        while (!schedule.empty() && schedule.top().first <= now) {
            auto [due, index] = schedule.top();
            schedule.pop();
            // This is read before the send, so the code can tell afterwards whether this turn was
            // an identification attempt that failed.
            const bool identifying = devices_[static_cast<std::size_t>(index)].needsIdentification;
            sendScheduled(index);
            if (!devices_[static_cast<std::size_t>(index)].active) continue;
            // With periodMs 0, no data is repeated, and only a device whose identification was
            // refused is scheduled again.
            if (options_.periodMs > 0) {
                // A loop that fell behind skips the missed sends instead of bursting them.
                auto next = due + period;
                // For example, with period 100, due 0 and now 350, the next time would be 100,
                // which has already passed, so it becomes 450.
                if (next < now) next = now + period;
                schedule.emplace(next, index);
            } else if (identifying && devices_[static_cast<std::size_t>(index)].needsIdentification) {
                schedule.emplace(now + std::chrono::seconds(1), index);   // retry a refused identification
            }
        }
        // nextProgress advances by exactly one second, so after a long stall several lines are
        // printed on the following iterations.
        if (now >= nextProgress) {
            if (!options_.quiet) {
                const std::string line = progressLine(std::chrono::duration<double>(now - start).count());
                std::fprintf(stderr, "%s\n", line.c_str());
            }
            nextProgress += std::chrono::seconds(1);
        }
        auto wakeAt = nextProgress;
        if (!schedule.empty()) wakeAt = std::min(wakeAt, schedule.top().first);
        if (bounded) wakeAt = std::min(wakeAt, deadline);
        // Rounding up avoids waking just before the due time and spinning. The clamp to 0 to 1000
        // ms keeps a time already past from becoming a negative, infinite wait.
        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
        const int n = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(std::clamp<long long>(waitMs, 0, 1000)));
        for (int e = 0; e < n; ++e) {
            // Device events in the same batch are still handled, and the loop ends after this
            // batch.
            if (events[static_cast<std::size_t>(e)].data.u64 == UINT64_MAX) {
                stopping = true;
                continue;
            }
            // readDevice may stop the device, which lowers activeDevices for the loop condition.
            readDevice(static_cast<int>(events[static_cast<std::size_t>(e)].data.u64));
        }
    }
}

// snprintf cuts the line at 255 characters.
std::string DeviceSimulator::progressLine(double elapsedS) const {
    char line[256];
    std::snprintf(line, sizeof line,
                  "devsim %.0f s: devices %d/%d active, sent %llu data + %llu identifications, "
                  "received %llu, echoed %llu, commands %llu, refused %llu",
                  elapsedS, stats_.activeDevices, options_.count,
                  static_cast<unsigned long long>(stats_.dataSent),
                  static_cast<unsigned long long>(stats_.identifications),
                  static_cast<unsigned long long>(stats_.received),
                  static_cast<unsigned long long>(stats_.echoed),
                  static_cast<unsigned long long>(stats_.commandsAnswered),
                  static_cast<unsigned long long>(stats_.refused));
    return line;
}

// The rate is data datagrams per elapsed second, or 0 when no time has passed.
std::string DeviceSimulator::summary(double elapsedS) const {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "relay                  %s\n"
                  "elapsed                %.2f s\n"
                  "devices                %d (%d still active)\n"
                  "identifications sent   %llu\n"
                  "data datagrams sent    %llu (%.1f per second)\n"
                  "bytes sent             %llu\n"
                  "datagrams received     %llu (%llu bytes)\n"
                  "echoed                 %llu\n"
                  "commands answered      %llu\n"
                  "refused by the relay   %llu\n"
                  "other send errors      %llu\n",
                  options_.serverText.c_str(), elapsedS, options_.count, stats_.activeDevices,
                  static_cast<unsigned long long>(stats_.identifications),
                  static_cast<unsigned long long>(stats_.dataSent),
                  elapsedS > 0 ? static_cast<double>(stats_.dataSent) / elapsedS : 0.0,
                  static_cast<unsigned long long>(stats_.bytesSent),
                  static_cast<unsigned long long>(stats_.received),
                  static_cast<unsigned long long>(stats_.bytesReceived),
                  static_cast<unsigned long long>(stats_.echoed),
                  static_cast<unsigned long long>(stats_.commandsAnswered),
                  static_cast<unsigned long long>(stats_.refused),
                  static_cast<unsigned long long>(stats_.sendErrors));
    return text;
}

}  // namespace quarnet::devsim
