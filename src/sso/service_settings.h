#pragma once

#include <array>
#include <string>

namespace Corvanta::PellixServices {

// The request service's own identity towards the identity core, read from the settings file.
struct ServiceSettings {
    // The service's own session id: a braced GUID text of 38 characters.
    std::string serverSessionId;
    // The OAuth 2 client id of the service's product configuration, per server environment.
    std::array<std::string, 3> serverClientIds;
};

// Throws StdUtil::SettingsError when the file lacks the keys or holds fewer than three ids.
ServiceSettings LoadServiceSettings();

// How the older single-sign-on product reaches its web service, per server environment.
struct LegacySsoSettings {
    std::array<std::string, 3> consumerKeys;
    std::array<std::string, 3> consumerSecrets;
};

// Throws StdUtil::SettingsError when the file lacks the keys or a list holds not three texts.
LegacySsoSettings LoadLegacySsoSettings();

}  // namespace Corvanta::PellixServices
