// The console's own version: the text for the caption and the four numbers sent in Identify.
#pragma once

#include <QString>

#include "engine/ClientProtocol.h"

// "(Версия : 1.2.0.1)" for a file version text, "(Версия : " without one (a build without
// version information). The four numbers are parsed into version (low byte of each); they
// stay 0 without a version text.
QString GetVersionText(const char* fileVersion, quarnet::link::VersionBytes& version);
