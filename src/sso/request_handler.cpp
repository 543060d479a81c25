#include "sso/request_handler.h"

#include "sso/request_manager.h"

namespace Corvanta::PellixServices {

RequestHandler::RequestHandler(std::shared_ptr<RequestManager> requestManager)
    : requestManager(std::move(requestManager)) {}

bool RequestHandler::HandleRequest(const std::vector<char>& request, bool wantsReply, std::vector<char>& response,
                                   std::string& requestKey) {
    return requestManager->HandleRequest(request, wantsReply, response, requestKey);
}

bool RequestHandler::RequestFinished(std::string requestKey) {
    requestManager->FinishRequest(requestKey);
    return true;
}

}  // namespace Corvanta::PellixServices
