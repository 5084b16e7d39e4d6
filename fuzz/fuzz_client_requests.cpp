// Request blocks from a client in every mode (command, event, identified as another kind,
// linked with a device), cut at any point, with a connection that takes bytes slowly, while
// devices talk and the timer runs. A monitor's reply stream must always split into whole messages.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/EngineHarness.h"

using namespace quarnet;
using namespace quarnet::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Harness h;
    const std::uint32_t deviceAddress = ipv4FromOctets(10, 1, 1, 1);
    h.datagram(deviceAddress, 7001, Harness::identification("RK21", "A"));
    h.datagram(deviceAddress, 7002, Harness::identification("LV32", "B"));
    h.datagram(deviceAddress, 7003, Harness::identification("PT05", "ABCDEFGHIJKLMNOP"));

    const std::uint32_t clientAddress = ipv4FromOctets(127, 0, 0, 1);
    auto client = h.connect(clientAddress, 41000);
    auto other = h.connect(clientAddress, 41001);
    bool checkStream = false;   // only a monitor's stream is made of messages alone
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: break;   // never identified: command mode
        case 1:          // a monitor with events on
            h.clientSends(client, link::identify(link::kindCode("QUVIEW"), {1, 1, 5, 11}));
            h.clientSends(client, link::linkRequest("EVENT_ENABLE"));
            checkStream = true;
            break;
        case 2:          // a monitor without events
            h.clientSends(client, link::identify(link::kindCode("QUVIEW"), {1, 1, 5, 11}));
            checkStream = true;
            break;
        case 3:          // another program of the maker
            h.clientSends(client, link::identify(link::kindCode("ZELTAR"), {2, 0, 0, 1}));
            break;
        case 4:          // already linked with device A: relay mode
            h.clientSends(client, link::linkRequest("A"));
            break;
    }

    for (int op = 0; op < 48 && in.remaining_bytes() > 0; ++op) {
        if (client.alive() && client.session->mode == link::kRelayMode) checkStream = false;
        switch (in.ConsumeIntegralInRange(0, 7)) {
            case 0:
            case 1:   // a block of request bytes, as one read delivers it
                h.clientSends(client, in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(1, 80)));
                break;
            case 2:   // a well-formed request with fuzzed fields, so that deep paths are reached
            {
                const std::uint8_t codes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x10, 0x11, 0x20, 0x21, 0x30, 0x31};
                const std::uint8_t code = codes[in.ConsumeIntegralInRange<std::size_t>(0, sizeof codes - 1)];
                Bytes request(link::requestSize(code), 0);
                request[0] = code;
                for (std::size_t i = 1; i < request.size(); ++i) request[i] = in.ConsumeIntegral<std::uint8_t>();
                if (code == 0x11 && in.ConsumeBool()) {   // name a live session
                    const auto& target = in.ConsumeBool() ? client : other;
                    request = link::closeClientRequest(target.address, target.port);
                }
                if ((code == 0x03 || code == 0x04) && in.ConsumeBool()) {   // name a live device
                    const char* ids[] = {"A", "B", "ABCDEFGHIJKLMNOP"};
                    const auto field = link::deviceIdField(ids[in.ConsumeIntegralInRange(0, 2)]);
                    std::copy(field.begin(), field.end(), request.end() - 16);
                }
                h.clientSends(client, request);
                break;
            }
            case 3:   // device A speaks: data, an identification, or a command answer
            {
                Bytes d = in.ConsumeBool() ? Harness::commandAnswer(in.ConsumeIntegral<std::uint8_t>())
                                           : in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(1, 40));
                h.datagram(deviceAddress, 7001, d);
                break;
            }
            case 4:
                h.tick();
                break;
            case 5:   // the connection takes only so much, then room comes back
                h.setRoom(client, in.ConsumeIntegralInRange<std::size_t>(0, 64));
                break;
            case 6:
                h.clientCloses(other);
                break;
            case 7:
                h.clientCloses(client);
                break;
        }
    }
    if (client.alive() && client.session->mode == link::kRelayMode) checkStream = false;
    h.setRoom(client, std::numeric_limits<std::size_t>::max());
    // A closed session may have been cut off mid-backlog; a live one must have been sent whole messages.
    if (checkStream && client.alive()) QUARNET_FUZZ_CHECK(wellFormedReplies(client.wire->received));
    return 0;
}
