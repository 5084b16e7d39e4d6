// The server's own version as VersionReply carries it: four numbers of the program's file
// version. Process-wide; set by the start-up code before any engine runs, read by engines on
// their own threads (the value is held atomically, so reading it is safe from any thread).
#pragma once

#include "engine/ClientProtocol.h"

namespace quarnet {

void SetServerVersion(link::VersionBytes version);
link::VersionBytes ServerVersion();  // 0.0.0.0 until set (no version information)

}  // namespace quarnet
