// Every parser of the link protocol's bytes: records read and written back must round-trip
// exactly, the version reply check, request sizes, kind texts, bounded Device ID texts and
// the one Windows-1251 conversion.
#include <cstring>
#include <string>

#include "engine/ClientProtocol.h"
#include "socket/ByteOrder.h"
#include "socket/SysUtil.h"

using namespace quarnet;

#define QUARNET_FUZZ_CHECK(cond) \
    do {                         \
        if (!(cond)) __builtin_trap(); \
    } while (0)

namespace {

template <typename Row>
void roundTrip(const std::uint8_t* data, std::size_t size) {
    if (size < Row::kSize) return;
    const Row row = Row::read(data);
    std::uint8_t out[Row::kSize];
    std::memset(out, 0xAA, sizeof out);
    row.write(out);
    QUARNET_FUZZ_CHECK(std::memcmp(out, data, Row::kSize) == 0);   // every byte is a field
    QUARNET_FUZZ_CHECK(Row::read(out) == row);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    roundTrip<link::DeviceRecord>(data, size);
    roundTrip<link::ChannelRow>(data, size);
    roundTrip<link::ChannelStatusRow>(data, size);
    roundTrip<link::ClientRow>(data, size);
    roundTrip<link::ClientStatusRow>(data, size);

    const std::span<const std::uint8_t> bytes(data, size);
    if (const auto version = link::parseVersionReply(bytes)) {
        QUARNET_FUZZ_CHECK(size >= link::kVersionReplySize);
        QUARNET_FUZZ_CHECK(link::versionReply(*version) ==
                           ([&] {
                               std::array<std::uint8_t, link::kVersionReplySize> a{};
                               std::memcpy(a.data(), data, a.size());
                               return a;
                           }()));
    }
    if (size > 0) {
        const std::size_t need = link::requestSize(data[0]);
        QUARNET_FUZZ_CHECK(need <= 18);
        (void)link::tableRowSize(data[0]);
    }
    if (size >= link::kKindSize + 4) {
        link::KindCode kind;
        link::VersionBytes version;
        std::memcpy(kind.data(), data, kind.size());
        std::memcpy(version.data(), data + kind.size(), version.size());
        QUARNET_FUZZ_CHECK(!link::ClientKindText(kind, version).empty());
    }
    // A Device ID text never reaches past its 16 bytes and stops at the first zero.
    const std::string id = boundedText(data, std::min<std::size_t>(size, link::kDeviceIdSize));
    QUARNET_FUZZ_CHECK(id.size() <= link::kDeviceIdSize && id.find('\0') == std::string::npos);
    QUARNET_FUZZ_CHECK(link::deviceIdField(id).size() == link::kDeviceIdSize);
    // Windows-1251 -> UTF-8 loses nothing.
    const std::string_view ansi(reinterpret_cast<const char*>(data), size);
    QUARNET_FUZZ_CHECK(utf8ToAnsi(ansiToUtf8(ansi)) == ansi);
    (void)utf8ToAnsi(ansi);   // any bytes at all, broken UTF-8 included
    std::vector<std::uint8_t> event;
    link::appendEventRecord(event, 6, ansi.substr(0, 0xFFFF));
    QUARNET_FUZZ_CHECK(event.size() >= link::kEventHeaderSize &&
                       loadLe16(event.data() + 2) == event.size() - link::kEventHeaderSize);
    if (size >= 4) (void)dottedAddress(loadLe32(data));
    return 0;
}
