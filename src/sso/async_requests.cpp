#include "sso/request_manager.h"
#include "sso/service_log.h"

namespace Corvanta::PellixServices {

namespace {

constexpr const char* kAbortingRequests = "Aborting %1% pending async requests";

}  // namespace

void RequestManager::CompleteAsyncRequest(std::shared_ptr<AsyncRequest> request, bool result) {
    std::lock_guard<std::mutex> guard(request->lock);
    if (!request->done.load()) {
        request->result = result;
        request->done.store(true);
    }
}

void RequestManager::AbortPendingAsyncRequests() {
    std::lock_guard<std::recursive_mutex> guard(asyncQueue.mutex);
    if (asyncQueue.vector.empty()) {
        return;
    }
    ServiceLog(PXSDKLog::LogLevel::Info, FormatLine(kAbortingRequests, asyncQueue.vector.size()));
    for (const auto& request : asyncQueue.vector) {
        CompleteAsyncRequest(request, false);
    }
}

// Work items carry the codes of the requests run on the UI thread; a code without work
// does nothing.
void RequestManager::HandleMainThreadMessage(const std::wstring&, bool) {
    switch (messageCode) {
    default:
        break;
    }
}

}  // namespace Corvanta::PellixServices
