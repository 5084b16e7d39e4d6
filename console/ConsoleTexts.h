// Every text the console builds from server records: traffic, time on line, model and event
// names, client kinds, addresses, row states and the status bar. Free functions without state;
// the tables and the log call them, tests check them one by one.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

#include "engine/ClientProtocol.h"

namespace quview {

// Server texts travel as Windows-1251 bytes; the window shows Unicode.
QString AnsiToQString(const std::string& ansi);

// "%d б" up to 600 bytes, "%.3f кб" up to 600000, "%.3f Mб" above (single-precision quotient,
// always a decimal point whatever the locale).
QString FormatTraffic(std::uint32_t bytes);
// "%02d:%02d:%02d"; hours are not limited to two digits.
QString OnlineTimeText(std::uint32_t seconds);
// "RX / TX".
QString TrafficText(std::uint32_t received, std::uint32_t sent);
// "a.b.c.d:port" for an address whose low byte is the first octet.
QString AddressText(std::uint32_t address, std::uint16_t port);

// Device ID: the field's bytes up to the first zero byte, at most 16.
QString DeviceIdText(const quarnet::link::DeviceIdField& id);
// Model name of the console's model table, or the model code characters for an unknown index.
QString ModelName(const quarnet::link::DeviceRecord& device);
// "ЛТВ-П41.1.0 ver2.3": model name, the two signed suffix numbers, the unsigned version.
QString ChanelTypeText(const quarnet::link::DeviceRecord& device);
// Names of the set option bits, in bit order, joined by ", " (empty names included).
QString EventBitsText(const quarnet::link::DeviceRecord& device);
// Kind name and version: "Quview 1.1.5.11", "Неизвестный клиент 0.0.0.0".
QString ClientCaption(const quarnet::link::KindCode& kind, const quarnet::link::VersionBytes& version);

// State column of a device row after a full table; client may be null (not found or none).
QString ChanelStateText(std::uint8_t linkFlag, const quarnet::link::ClientRow* client);
// State column of a client row after a full table; channel may be null.
QString ClientStateText(std::uint8_t mode, const quarnet::link::ChannelRow* channel);

QString ChanelStatusBarText(int rows, std::uint32_t received, std::uint32_t sent);
QString ClientStatusBarText(int rows, std::uint32_t received, std::uint32_t sent);

// Case-insensitive for the Latin letters A-Z only, every other byte by its code value; the
// texts are compared as the Windows-1251 bytes the server sent. <0, 0 or >0.
int CompareText(const std::string& a, const std::string& b);

}  // namespace quview
