// Replaces a file whole: a reader (or a crash) sees the old file or the new one, never half.
// Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quarnet {

// Writes `text` to a temporary file beside `file`, flushes it to disk and renames it over `file`.
// An existing file keeps its permission bits; a new one gets `newMode` less the umask.
// False with *error (if given) on failure; nothing is left behind then.
bool ReplaceFileAtomically(const std::filesystem::path& file, const std::string& text,
                           mode_t newMode = 0666, std::string* error = nullptr);

}  // namespace quarnet
