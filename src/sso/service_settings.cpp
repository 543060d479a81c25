#include "sso/service_settings.h"

#include "foundation/settings.h"

namespace Corvanta::PellixServices {

namespace {

constexpr const char* kServerSessionIdKey = "service.serverSessionId";
constexpr const char* kServerClientIdsKey = "service.serverClientIds";
constexpr const char* kConsumerKeysKey = "legacySso.consumerKeys";
constexpr const char* kConsumerSecretsKey = "legacySso.consumerSecrets";

// One text per server environment.
std::array<std::string, 3> ThreeTexts(const StdUtil::Settings& settings, const char* key, const char* what) {
    const std::vector<std::string> texts = settings.GetStringList(key);
    std::array<std::string, 3> result;
    if (texts.size() != result.size()) {
        throw StdUtil::SettingsError(std::string(key) + " in " + settings.Origin() + " must hold three " + what);
    }
    std::copy(texts.begin(), texts.end(), result.begin());
    return result;
}

}  // namespace

ServiceSettings LoadServiceSettings() {
    const auto settings = StdUtil::Settings::Current();
    ServiceSettings result;
    result.serverSessionId = settings->GetString(kServerSessionIdKey);
    result.serverClientIds = ThreeTexts(*settings, kServerClientIdsKey, "client ids");
    return result;
}

LegacySsoSettings LoadLegacySsoSettings() {
    const auto settings = StdUtil::Settings::Current();
    LegacySsoSettings result;
    result.consumerKeys = ThreeTexts(*settings, kConsumerKeysKey, "consumer keys");
    result.consumerSecrets = ThreeTexts(*settings, kConsumerSecretsKey, "consumer secrets");
    return result;
}

}  // namespace Corvanta::PellixServices
