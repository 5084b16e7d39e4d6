// Device side of the engine: the channel registries, the datagram handler and channel expiry.
#include "engine/RelayEngine.h"

#include <cstring>

#include "engine/Crc16.h"
#include "engine/DeviceProtocol.h"
#include "engine/EngineTexts.h"
#include "socket/ByteOrder.h"
#include "socket/SysUtil.h"

namespace quarnet {

std::int64_t MakeAddressKey(std::uint32_t address, std::uint16_t port) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(port) << 32) | address);
}

RelayEngine::RelayEngine(EngineSettings settings, DeviceLink& devices, ServerLog& log, Defer defer, Clock clock)
    : settings_(settings), devices_(devices), log_(log), defer_(std::move(defer)), clock_(std::move(clock)) {}

RelayEngine::~RelayEngine() {
    // Indexes first, then the owners; no handler runs any more.
    subscribers_.clear();
    clientsByAddress_.clear();
    pendingCommands_.clear();
    channelsById_.clear();
    channelsByAddress_.clear();
    for (auto& [handle, channel] : channels_) channel->client = nullptr;
    for (auto& [handle, session] : clients_) session->channel = nullptr;
    clients_.clear();
    closed_.clear();
    channels_.clear();
}

std::uint32_t RelayEngine::nextChannelHandle() {
    // A counter, skipping 0 and any value still held by a live channel after a wrap.
    do {
        ++lastChannelHandle_;
    } while (lastChannelHandle_ == 0 || channels_.count(lastChannelHandle_) != 0);
    return lastChannelHandle_;
}

GPRS_UDP_CHANEL* RelayEngine::FindChannelByAddress(std::uint32_t address, std::uint16_t port) const {
    const auto it = channelsByAddress_.find(MakeAddressKey(address, port));
    return it == channelsByAddress_.end() ? nullptr : it->second;
}

GPRS_UDP_CHANEL* RelayEngine::FindChannelById(const std::uint8_t* deviceIdField) const {
    const void* zero = std::memchr(deviceIdField, 0, link::kDeviceIdSize);
    const std::size_t length = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - deviceIdField)
                                    : link::kDeviceIdSize;
    return FindChannelById(std::string_view(reinterpret_cast<const char*>(deviceIdField), length));
}

GPRS_UDP_CHANEL* RelayEngine::FindChannelById(std::string_view idText) const {
    const auto it = channelsById_.find(idText);
    return it == channelsById_.end() ? nullptr : it->second;
}

bool RelayEngine::isPending(const GPRS_UDP_CHANEL* channel) const {
    return pendingCommands_.count(const_cast<GPRS_UDP_CHANEL*>(channel)) != 0;
}

void RelayEngine::AddChannel(std::unique_ptr<GPRS_UDP_CHANEL> channel) {
    GPRS_UDP_CHANEL* raw = channel.get();
    channelsByAddress_.emplace(MakeAddressKey(raw->address, raw->port), raw);
    channelsById_.emplace(raw->idText, raw);
    channels_.emplace(raw->handle, std::move(channel));
}

void RelayEngine::SendToDevice(GPRS_UDP_CHANEL* channel, std::span<const std::uint8_t> bytes) {
    if (!channel) return;
    const auto it = channels_.find(channel->handle);
    if (it == channels_.end() || it->second.get() != channel) return;  // a released channel is never sent to
    devices_.sendTo(channel->address, channel->port, bytes);
    channel->sent += static_cast<std::uint32_t>(bytes.size());  // counted whatever the send gave
}

void RelayEngine::HandleDatagram(std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    if (n == 0) return;

    if (GPRS_UDP_CHANEL* channel = FindChannelByAddress(address, port)) {
        // Any datagram from a known address is a sign of life, whatever it holds.
        channel->timeoutCounter = settings_.TimeoutChanel;
        channel->received += static_cast<std::uint32_t>(n);
        if (isPending(channel)) {
            // While a command waits, only a valid answer counts; anything else is dropped.
            if (const auto answer = device::commandAnswerCode(bytes)) answerCommand(*channel, *answer);
        } else if (channel->client) {
            SendToClient(channel->client, bytes);
        }
        finishDispatch();
        return;
    }

    // Only an identification is accepted from an unknown sender: data from a device whose
    // channel is gone is dropped until it identifies itself again. Length and type are looked
    // at before the checksum so that junk costs no CRC pass.
    if (!device::isIdentification(bytes)) return;
    const auto model = device::findModel(bytes.data() + device::kModelCodeAt);
    if (!model) return;

    if (GPRS_UDP_CHANEL* existing = FindChannelById(bytes.data() + device::kDeviceIdAt))
        moveDevice(*existing, address, port, n);
    else
        registerDevice(address, port, bytes, *model);
    finishDispatch();
}

void RelayEngine::moveDevice(GPRS_UDP_CHANEL& channel, std::uint32_t address, std::uint16_t port, std::size_t n) {
    channelsByAddress_.erase(MakeAddressKey(channel.address, channel.port));
    if (settings_.ChangeClientAddr) {
        const EngineTexts& t = engineTexts();
        const std::string dotted = dottedAddress(address);
        log_.WriteLog(channel.idText, channel.description, t.deviceMoved,
                      formatText(t.deviceMovedDetails.c_str(), dotted.c_str(), int{port}));
        PublishEvent(1, formatText(t.event[1].c_str(), channel.idText.c_str(), dotted.c_str(), int{port}));
    }
    channel.address = address;
    channel.port = port;
    channel.received += static_cast<std::uint32_t>(n);
    channelsByAddress_.emplace(MakeAddressKey(address, port), &channel);
    channel.timeoutCounter = settings_.TimeoutChanel;
}

void RelayEngine::registerDevice(std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> ident,
                                 std::uint8_t modelIndex) {
    auto channel = std::make_unique<GPRS_UDP_CHANEL>();
    link::DeviceRecord& d = channel->data;
    d.modelIndex = modelIndex;
    std::memcpy(d.modelCode.data(), ident.data() + 1, 4);
    d.modelSuffix = {static_cast<std::int8_t>(ident[5]), static_cast<std::int8_t>(ident[6])};
    d.version = {ident[7], ident[8]};
    d.options = ident[9];
    std::memcpy(d.deviceId.data(), ident.data() + device::kDeviceIdAt, link::kDeviceIdSize);
    d.linkFlag = 0;
    channel->description = device::channelDescription(modelIndex, d.modelSuffix[0], d.modelSuffix[1], d.version[0],
                                                      d.version[1]);
    channel->idText = boundedText(d.deviceId.data(), d.deviceId.size());
    channel->address = address;
    channel->port = port;
    channel->connectTime = now();
    channel->timeoutCounter = settings_.TimeoutChanel;
    channel->received = static_cast<std::uint32_t>(ident.size());
    channel->handle = nextChannelHandle();
    GPRS_UDP_CHANEL& c = *channel;
    AddChannel(std::move(channel));

    // Registration is silent towards the device.
    const EngineTexts& t = engineTexts();
    const std::string dotted = dottedAddress(address);
    log_.WriteLog(c.idText, c.description, t.deviceRegistered,
                  formatText(t.deviceAddressDetails.c_str(), dotted.c_str(), int{port}));
    PublishEvent(0, formatText(t.event[0].c_str(), c.description.c_str(), c.idText.c_str(), dotted.c_str(), int{port}));
}

void RelayEngine::answerCommand(GPRS_UDP_CHANEL& channel, std::uint8_t answerCode) {
    const std::uint32_t waiting = pendingCommands_[&channel];
    if (waiting != 0) {
        const auto it = clients_.find(waiting);
        if (it != clients_.end()) {
            std::uint8_t reply[2 + link::kDeviceIdSize];
            reply[0] = link::kChannelCommand;
            reply[1] = device::commandResult(answerCode);
            std::memcpy(reply + 2, channel.data.deviceId.data(), link::kDeviceIdSize);
            SendToClient(it->second.get(), reply);
        }
    }
    // The device has been told to disconnect, so its channel ends here whatever it answered.
    ReleaseChannel(&channel, true);
}

void RelayEngine::TimerTick() {
    for (auto it = channels_.begin(); it != channels_.end();) {
        GPRS_UDP_CHANEL* channel = it->second.get();
        ++it;  // ReleaseChannel erases the current entry
        if (channel->timeoutCounter != 0)
            --channel->timeoutCounter;
        else
            ReleaseChannel(channel, true);
    }
    finishDispatch();
}

void RelayEngine::ReleaseChannel(GPRS_UDP_CHANEL* channel, bool closeClient) {
    if (!channel) return;
    const EngineTexts& t = engineTexts();
    log_.WriteLog(channel->idText, channel->description, t.deviceStandby, "");
    PublishEvent(2, formatText(t.event[2].c_str(), channel->description.c_str(), channel->idText.c_str()));

    if (TCP_CLIENT* client = channel->client) {
        if (closeClient) {
            CloseClient(client);  // returns the channel to free first, with its own standby line and event 6
        } else {
            // Detached: whatever the session sends from now on is dropped.
            client->channel = nullptr;
            channel->client = nullptr;
        }
    }

    pendingCommands_.erase(channel);
    const auto byAddress = channelsByAddress_.find(MakeAddressKey(channel->address, channel->port));
    if (byAddress != channelsByAddress_.end() && byAddress->second == channel) channelsByAddress_.erase(byAddress);
    const auto byId = channelsById_.find(channel->idText);
    if (byId != channelsById_.end() && byId->second == channel) channelsById_.erase(byId);
    channels_.erase(channel->handle);  // deletes the record
}

void RelayEngine::ReleaseAllChannels() {
    for (auto it = channels_.begin(); it != channels_.end();) {
        GPRS_UDP_CHANEL* channel = it->second.get();
        ++it;
        ReleaseChannel(channel, false);
    }
    finishDispatch();
}

}  // namespace quarnet
