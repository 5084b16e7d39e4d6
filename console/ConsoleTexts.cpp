/*
 * Builds every display text from server records, using free functions that keep no state. It
 * covers byte counts, elapsed seconds, addresses, device and client fields, row states and
 * status-bar lines. Text from the server is byte text and passes through AnsiToQString before it
 * becomes a QString. Model names and event-bit names come from a fixed table indexed by the
 * device's model index. The larger texts are built from the smaller ones: TrafficText and both
 * status-bar texts use FormatTraffic, and ChanelStateText uses AddressText. CompareText orders raw
 * byte strings for sorting and shares nothing with the rest.
 */
#include "ConsoleTexts.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "socket/SysUtil.h"

namespace quview {

namespace lp = quarnet::link;

namespace {

// One row of the model table: the display name as UTF-8 and the names of the eight option bits,
// bit 0 first.
struct ModelEntry {
    const char* name;
    // EventBitsText tests bits[0] alone, so a model either names all eight bits or none.
    std::array<const char*, 8> bits;  // nullptr for a model without event names
};

// Models given this array always get an empty event text, whatever their option bits.
constexpr std::array<const char*, 8> kNoBits = {nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr};
// Empty names still count: a set bit with an empty name adds a bare ", " separator to the joined
// text.
constexpr std::array<const char*, 8> kRk21Bits = {"Входящий звонок", "Расписание", "Вход 1", "Вход 2",
                                                   "Команда SMS", "", "", ""};
constexpr std::array<const char*, 8> kP41Bits = {"Входящий звонок", "Расписание", "Команда SMS",
                                                  "Аппаратные НС", "Флаги внешних событий",
                                                  "Флаги событий ТС", "", ""};
constexpr std::array<const char*, 8> kP45Bits = {"Входящий звонок", "Расписание", "Команда SMS",
                                                  "Аппаратные НС", "Флаги внешних событий",
                                                  "Флаги канальных НС", "Флаги НС ТС", ""};
constexpr std::array<const char*, 8> kLv34Bits = {"Входящий звонок", "Расписание", "Команда SMS",
                                                   "Аппаратные НС", "Флаги внешних событий", "Флаги НС",
                                                   "", ""};

// Indexes are those the devices report in their identification datagram.
constexpr std::array<ModelEntry, 10> kModels = {{
    {"RK-21", kRk21Bits},
    {"ЛВ-32", kNoBits},
    {"ЛТВ-П05", kNoBits},
    {"ЛТВ-П07", kNoBits},
    {"ЛТВ-П41", kP41Bits},
    {"ЛТВ-П43", kNoBits},
    {"ЛТВ-П45", kP45Bits},
    {"ЛТВ-П47", kP45Bits},
    {"ЛВ-34", kLv34Bits},
    {"ЛВ-36", kLv34Bits},
}};

}  // namespace

// Converts the bytes to UTF-8 with the socket layer's helper; fromStdString then reads them as
// UTF-8.
QString AnsiToQString(const std::string& ansi) {
    return QString::fromStdString(quarnet::ansiToUtf8(ansi));
}

QString FormatTraffic(std::uint32_t bytes) {
    if (bytes >= 600001) {
        const float q = static_cast<float>(bytes) / 1048576.0f;
        return QString::number(static_cast<double>(q), 'f', 3) + QStringLiteral(" Mб");
    }
    if (bytes >= 601) {
        const float q = static_cast<float>(bytes) / 1024.0f;
        return QString::number(static_cast<double>(q), 'f', 3) + QStringLiteral(" кб");
    }
    return QString::number(bytes) + QStringLiteral(" б");
}

QString OnlineTimeText(std::uint32_t seconds) {
    char text[32];
    // Hours are not wrapped at 24 or capped at two digits: 360000 s gives "100:00:00". Even the
    // largest uint32 (1193046 hours) fits the 32-byte buffer.
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
    return QString::fromLatin1(text);
}

QString TrafficText(std::uint32_t received, std::uint32_t sent) {
    return FormatTraffic(received) + QStringLiteral(" / ") + FormatTraffic(sent);
}

QString AddressText(std::uint32_t address, std::uint16_t port) {
    return QString::fromStdString(quarnet::dottedAddress(address)) + QLatin1Char(':') + QString::number(port);
}

// boundedText reads at most the field's size and stops at the first zero byte, so a field with no
// terminator still ends.
QString DeviceIdText(const lp::DeviceIdField& id) {
    return AnsiToQString(quarnet::boundedText(id.data(), id.size()));
}

QString ModelName(const lp::DeviceRecord& device) {
    // An index inside the table uses the table's name. Any other index falls back to the record's
    // own model code characters.
    if (device.modelIndex < kModels.size()) return QString::fromUtf8(kModels[device.modelIndex].name);
    return AnsiToQString(quarnet::boundedText(device.modelCode.data(), device.modelCode.size()));
}

// Each byte is converted to int or unsigned first, so QString::arg writes it as a number and not
// as a character.
QString ChanelTypeText(const lp::DeviceRecord& device) {
    return ModelName(device) + QStringLiteral(".%1.%2 ver%3.%4")
                                   .arg(int{device.modelSuffix[0]})
                                   .arg(int{device.modelSuffix[1]})
                                   .arg(unsigned{device.version[0]})
                                   .arg(unsigned{device.version[1]});
}

QString EventBitsText(const lp::DeviceRecord& device) {
    // An unknown model index, or a model without bit names, gives an empty text. Otherwise each
    // set bit of options adds its name in bit order. Example: RK-21 with options 0b101 gives
    // "Входящий звонок, Вход 1".
    if (device.modelIndex >= kModels.size()) return {};
    const auto& bits = kModels[device.modelIndex].bits;
    if (bits[0] == nullptr) return {};
    QString text;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if ((device.options & (1u << bit)) == 0) continue;
        if (!text.isEmpty()) text += QStringLiteral(", ");
        text += QString::fromUtf8(bits[bit]);
    }
    return text;
}

QString ClientCaption(const lp::KindCode& kind, const lp::VersionBytes& version) {
    return AnsiToQString(lp::ClientKindText(kind, version));
}

// linkFlag 0 is free and 1 is linked; any other value gives an empty cell. The client's address is
// added only when a client row was found.
QString ChanelStateText(std::uint8_t linkFlag, const lp::ClientRow* client) {
    if (linkFlag == 0) return QStringLiteral("Прибор свободен");
    if (linkFlag != 1) return {};
    QString text = QStringLiteral("Связан с клиентом");
    if (client) text += QLatin1Char(' ') + AddressText(client->address, client->port);
    return text;
}

// Three modes have texts and any other mode gives an empty cell. In relay mode the device ID is
// added only when the channel row is known.
QString ClientStateText(std::uint8_t mode, const lp::ChannelRow* channel) {
    switch (mode) {
    case lp::kCommandMode: return QStringLiteral("Клиент свободен");
    case lp::kRelayMode: {
        QString text = QStringLiteral("Связан с прибором ");
        if (channel) text += DeviceIdText(channel->device.deviceId);
        return text;
    }
    case lp::kEventMode: return QStringLiteral("Режим трансляции событий");
    default: return {};
    }
}

// The two traffic texts are put in with a single multi-argument arg() call, so they fill %2 and %3
// in one pass.
QString ChanelStatusBarText(int rows, std::uint32_t received, std::uint32_t sent) {
    return QStringLiteral("Приборы (Количество - %1 RX : %2 TX : %3)")
        .arg(rows)
        .arg(FormatTraffic(received), FormatTraffic(sent));
}

QString ClientStatusBarText(int rows, std::uint32_t received, std::uint32_t sent) {
    return QStringLiteral("Клиенты (Количество - %1 RX : %2 TX : %3)")
        .arg(rows)
        .arg(FormatTraffic(received), FormatTraffic(sent));
}

// Only a-z are folded to upper case. Bytes above 127, such as Cyrillic letters, compare by raw
// value, so their case still matters. Examples: "abc" against "ABD" gives 'C' - 'D' = -1. "AB"
// against "abc" ties on the common prefix and gives -1 because the first is shorter.
int CompareText(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        int ca = static_cast<unsigned char>(a[i]);
        int cb = static_cast<unsigned char>(b[i]);
        if (ca >= 'a' && ca <= 'z') ca -= 'a' - 'A';
        if (cb >= 'a' && cb <= 'z') cb -= 'a' - 'A';
        if (ca != cb) return ca - cb;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace quview
