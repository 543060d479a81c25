#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transport/request_handler_interface.h"

namespace Corvanta::PellixServices {

class RequestManager;

// The request server's way into the request service. Holding the manager keeps it alive
// until the last request being handled has finished.
class RequestHandler final : public Ipc::IRequestHandler {
public:
    explicit RequestHandler(std::shared_ptr<RequestManager> requestManager);

    bool HandleRequest(const std::vector<char>& request, bool wantsReply, std::vector<char>& response,
                       std::string& requestKey) override;
    // Counts the request out of the in-flight set; always true.
    bool RequestFinished(std::string requestKey) override;

private:
    std::shared_ptr<RequestManager> requestManager;
};

}  // namespace Corvanta::PellixServices
