#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "PxIPCServer/sso_server.h"

namespace Corvanta::PellixServices {

// The codes of the work items the request service hands to the host's UI thread.
enum HostUiWorkCode : uint32_t {
    // Close the login dialog (text: the dialog's text; flag: the login succeeded).
    HostUiCloseLoginDialog = 2,
    HostUiShowErrorDialog = 3,
    HostUiShowWarningDialog = 4,
    // Run the next queued request, unless one is running.
    HostUiExecuteNextRequest = 5,
};

// Appends one work item to the dispatcher's queue and posts HostUiWorkMessage to its window.
// Without a dispatcher nothing is posted. Whether the host's window took the message is not
// known here: a lost message leaves the request queued until the next item arrives.
void PostHostUiWorkItem(std::shared_ptr<HostUiDispatcher> dispatcher, PXSKObject* target, uint32_t code,
                        const std::wstring& text, bool flag);

// Posts HostUiExecuteNextRequest only while none is on its way: the host's queue then holds one
// such item and message however many requests wait, rather than one per request, which would
// keep a host that is asked to quit delivering work for as long as the backlog of messages
// lasts. Not locked: guarded by the lock of the request queue it serves.
class ExecuteNextRequestPost {
public:
    void Post(const std::shared_ptr<HostUiDispatcher>& dispatcher, PXSKObject* target) {
        if (!pending_) {
            pending_ = true;
            PostHostUiWorkItem(dispatcher, target, HostUiExecuteNextRequest, L"", false);
        }
    }
    // The UI thread has taken the item.
    void Taken() { pending_ = false; }

private:
    bool pending_ = false;
};

}  // namespace Corvanta::PellixServices
