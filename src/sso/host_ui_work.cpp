#include "sso/host_ui_work.h"

#include <mutex>

#include "platform/window_messages.h"

namespace Corvanta::PellixServices {

void PostHostUiWorkItem(std::shared_ptr<HostUiDispatcher> dispatcher, PXSKObject* target, uint32_t code,
                        const std::wstring& text, bool flag) {
    if (!dispatcher) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(dispatcher->lock);
        dispatcher->queue.push_back(HostUiWorkItem{text, flag, target, code});
    }
    PostMessageW(dispatcher->window, HostUiWorkMessage, 0, 0);
}

}  // namespace Corvanta::PellixServices
