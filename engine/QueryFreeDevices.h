// The free-device query of the client link protocol: one short exchange with a server on a
// waiting socket for programs that need only the list of devices nobody is linked with.
// Runs on the calling thread (its socket belongs to that thread's event loop) and blocks it
// for at most a few seconds per step; keeps nothing between calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/ClientProtocol.h"

namespace quarnet {

// Appends the server's free devices to list and returns true; false, with list unchanged,
// when the server cannot be reached or answers anything but the expected replies.
bool QueryFreeDevices(const std::string& host, std::uint16_t port, std::vector<link::DeviceRecord>& list);

}  // namespace quarnet
