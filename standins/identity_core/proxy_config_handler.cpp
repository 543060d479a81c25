#include "PxServicesCore/proxy_config_handler.h"

#include "core_state.h"

namespace Corvanta::PellixServices {

using namespace CoreDetail;

PxErrorCode ProxyConfigHandler::GetCurrentProxyInfo(ProxyInformation& info) {
    Record("ProxyConfigHandler::GetCurrentProxyInfo", {});
    const auto answer = AnswerFor("ProxyConfigHandler::GetCurrentProxyInfo");
    PxErrorCode status = PxGeneralFailure;
    ProxyInformation current;
    {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.proxies.empty()) {
            const auto& proxy = state.proxies.back();
            current.id = static_cast<std::int64_t>(state.proxies.size());
            current.server = proxy.server;
            current.userName = proxy.userName;
            current.password = proxy.password;
            current.port = static_cast<std::int32_t>(proxy.port);
            status = PxSuccess;
        }
    }
    status = AnswerStatus(answer, status);
    current.server = AnswerText(answer, "server", current.server);
    current.userName = AnswerText(answer, "userName", current.userName);
    current.password = AnswerText(answer, "password", current.password);
    if (answer && answer->isObject() && (*answer)["port"].isInt()) {
        current.port = (*answer)["port"].asInt();
    }
    if (status == PxSuccess) {
        info = current;
    }
    return status;
}

}  // namespace Corvanta::PellixServices
