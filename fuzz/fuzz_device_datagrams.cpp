// Datagrams from unknown and known senders, interleaved with ticks, identifications, channel
// commands and their answers, so that every branch of the device side is reachable.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/EngineHarness.h"

using namespace quarnet;
using namespace quarnet::fuzz;

namespace {

const char* const kModels[] = {"RK21", "LV32", "PT05", "PT47", "LV36", "ZZ99"};
const char* const kIds[] = {"A", "B", "ABCDEFGHIJKLMNOP", ""};

// Four addresses times four ports: enough for moves, re-identification and strangers.
std::pair<std::uint32_t, std::uint16_t> sender(std::uint8_t pick) {
    const std::uint32_t address = ipv4FromOctets(10, 0, 0, static_cast<std::uint8_t>(1 + (pick & 3)));
    return {address, static_cast<std::uint16_t>(5000 + ((pick >> 2) & 3))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Harness h(EngineSettings{static_cast<std::uint16_t>(in.ConsumeIntegralInRange(0, 3)), in.ConsumeBool()});
    auto monitor = h.connect(ipv4FromOctets(127, 0, 0, 1), 40000);
    h.clientSends(monitor, link::identify(link::kindCode("QUVIEW"), {1, 0, 0, 0}));
    h.clientSends(monitor, link::linkRequest("EVENT_ENABLE"));

    for (int op = 0; op < 64 && in.remaining_bytes() > 0; ++op) {
        const auto [address, port] = sender(in.ConsumeIntegral<std::uint8_t>());
        switch (in.ConsumeIntegralInRange(0, 5)) {
            case 0:   // anything at all
                h.datagram(address, port, in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(1, 64)));
                break;
            case 1:   // a valid identification, perhaps of an unknown model
                h.datagram(address, port,
                           Harness::identification(kModels[in.ConsumeIntegralInRange(0, 5)],
                                                   kIds[in.ConsumeIntegralInRange(0, 3)]));
                break;
            case 2:
                h.tick();
                break;
            case 3: {   // a channel command from the monitor: reset, close, close after poll, or bad
                const auto action = in.ConsumeIntegralInRange<std::uint8_t>(0, 3);
                h.clientSends(monitor, link::channelCommand(action, link::deviceIdField(kIds[in.ConsumeIntegralInRange(0, 3)])));
                break;
            }
            case 4:   // a valid command answer with any code, perhaps with a tail
            {
                Bytes answer = Harness::commandAnswer(in.ConsumeIntegral<std::uint8_t>());
                const Bytes tail = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 3));
                answer.insert(answer.end(), tail.begin(), tail.end());
                h.datagram(address, port, answer);
                break;
            }
            case 5:   // the monitor asks for the tables, which walk every channel
                h.clientSends(monitor, {link::kChannelTable, link::kChannelStatus, link::kDeviceList, 3});
                break;
        }
    }
    // Everything the monitor received must be whole messages.
    h.setRoom(monitor, std::numeric_limits<std::size_t>::max());
    QUARNET_FUZZ_CHECK(!monitor.alive() || wellFormedReplies(monitor.wire->received));
    // Each sender address holds at most one channel: sixteen addresses, sixteen channels.
    QUARNET_FUZZ_CHECK(h.engine().channelCount() <= 16);
    return 0;
}
