#include "sso/service_settings.h"

#include "foundation/settings.h"

namespace Corvanta::PellixServices {

namespace {

constexpr const char* kServerSessionIdKey = "service.serverSessionId";
constexpr const char* kServerClientIdsKey = "service.serverClientIds";

}  // namespace

ServiceSettings LoadServiceSettings() {
    const auto settings = StdUtil::Settings::Current();
    ServiceSettings result;
    result.serverSessionId = settings->GetString(kServerSessionIdKey);
    const std::vector<std::string> ids = settings->GetStringList(kServerClientIdsKey);
    if (ids.size() != result.serverClientIds.size()) {
        throw StdUtil::SettingsError(std::string(kServerClientIdsKey) + " in " +
                                     settings->Origin() + " must hold three client ids");
    }
    std::copy(ids.begin(), ids.end(), result.serverClientIds.begin());
    return result;
}

}  // namespace Corvanta::PellixServices
