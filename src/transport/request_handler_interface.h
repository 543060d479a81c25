#pragma once

#include <string>
#include <vector>

namespace Corvanta::Ipc {

// The transport's view of the request service. Owners hold it through a std::shared_ptr made
// from the concrete type, which destroys it as that type; the destructor is therefore not
// virtual, and protected so that nobody deletes through this interface.
class IRequestHandler {
public:
    // Handles one request. The reply and the key are empty on entry; a non-empty key asks the
    // transport to call RequestFinished with it once the request has been dealt with.
    virtual bool HandleRequest(const std::vector<char>& request, bool replyWanted, std::vector<char>& reply,
                               std::string& requestKey) = 0;
    virtual bool RequestFinished(std::string requestKey) = 0;

protected:
    ~IRequestHandler() = default;
};

}  // namespace Corvanta::Ipc
