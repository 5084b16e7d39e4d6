// ConsoleSettings over the project's typed settings file (Quview.toml in the user's
// configuration folder). Opened for one read or one save at a time, like the registry key it
// stands for; window thread only.
#pragma once

#include <optional>
#include <string>

#include "console/ConsoleSettings.h"
#include "server/RegistryKey.h"

class RegistryStore : public SettingsStore {
public:
    // The console's own key; nullopt with the reason (file and line) when it cannot be opened.
    static std::optional<RegistryStore> OpenUserStore(std::string* error);
    explicit RegistryStore(quarnet::RegistryKey key) : key_(std::move(key)) {}

    std::optional<std::string> ReadString(const std::string& name) const override { return key_.ReadString(name); }
    std::optional<std::uint32_t> ReadDword(const std::string& name) const override { return key_.ReadDword(name); }
    bool WriteString(const std::string& name, const std::string& value) override { return key_.WriteString(name, value); }
    bool WriteDword(const std::string& name, std::uint32_t value) override { return key_.WriteDword(name, value); }

private:
    quarnet::RegistryKey key_;
};
