// A settings key kept as one typed TOML file: text values are TOML strings, flags and numbers
// TOML integers in 0..2^32-1; anything else reads as missing, so a hand-edited value of the
// wrong type falls back to its default instead of being misread.
// Used by the server's service and windows and by the console. Not thread-safe: one owner at a
// time; several processes may share a file, and a write never leaves a half-written file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarnet {

class RegistryKey {
public:
    // Opens the key stored in `file`, creating its folder when missing (the file itself appears at
    // the first write). nullopt when the folder cannot be created or the file cannot be read or
    // parsed; then *error (if given) says why, with the file path and, for a parse error, the
    // line: "<path>:<line>: <reason>".
    static std::optional<RegistryKey> Open(const std::filesystem::path& file,
                                           std::string* error = nullptr);

    RegistryKey(RegistryKey&&) noexcept;
    RegistryKey& operator=(RegistryKey&&) noexcept;
    ~RegistryKey();

    std::optional<std::string> ReadString(std::string_view name) const;   // only a TOML string
    std::optional<std::uint32_t> ReadDword(std::string_view name) const;  // only an integer 0..2^32-1

    // Both keep every other value of the file as it is on disk at the moment of the write and
    // replace the file atomically (temporary file in the same folder, then rename).
    // False on failure: the folder is not writable, the file on disk no longer parses (it is left
    // alone rather than overwritten), or the text is not valid UTF-8 (TOML could not hold it).
    bool WriteString(std::string_view name, std::string_view value);
    bool WriteDword(std::string_view name, std::uint32_t value);

    const std::filesystem::path& File() const;

private:
    struct Data;
    explicit RegistryKey(std::unique_ptr<Data> data);
    std::unique_ptr<Data> d_;
};

// $QUARNET_SYSCONFDIR (default /etc/quarnet) + "/<serviceName>.toml": the service's settings.
std::filesystem::path ServiceStorePath(std::string_view serviceName);
// $XDG_CONFIG_HOME (default ~/.config) + "/Ворнекс/<program>.toml"; program "Quarnet" or "Quview".
std::filesystem::path UserStorePath(std::string_view program);
// $QUARNET_SYSCONFDIR + "/srvcfg.ini": the file that may rename the service.
std::filesystem::path SrvcfgIniPath();
// The folder of the two above: $QUARNET_SYSCONFDIR when set and not empty, else /etc/quarnet.
std::filesystem::path SysconfDir();

}  // namespace quarnet
