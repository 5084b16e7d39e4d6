/*
 * Opens the console's own settings key, returning nullopt and the reason when that fails.
 */
#include "RegistryStore.h"

std::optional<RegistryStore> RegistryStore::OpenUserStore(std::string* error) {
    auto key = quarnet::RegistryKey::Open(quarnet::UserStorePath("Quview"), error);
    if (!key) return std::nullopt;
    return RegistryStore(std::move(*key));
}
