#include "sso/async_request.h"

#include <algorithm>
#include <utility>

namespace Corvanta::PellixServices {

bool WaitForAsyncRequest(std::shared_ptr<AsyncRequest> request, int64_t limitMs, bool untilRun) {
    using Clock = std::chrono::steady_clock;
    const auto over = [&request, untilRun] { return request->done.load() || (untilRun && request->ran); };
    std::unique_lock<std::mutex> requestGuard(request->lock);
    // The predicate is tested first, so that a request finished before the wait counts.
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (limitMs >= room.count()) {
        // The interactive login's limit, about 68 years, lies beyond the clock's range.
        request->completed.wait(requestGuard, over);
        return true;
    }
    return request->completed.wait_until(requestGuard, now + std::chrono::milliseconds(std::max<int64_t>(limitMs, 0)),
                                         over);
}

void CompleteAsyncRequest(std::shared_ptr<AsyncRequest> request, bool result) {
    CompleteAsyncRequest(std::move(request), result, nullptr);
}

bool CompleteAsyncRequest(std::shared_ptr<AsyncRequest> request, bool result,
                          const std::function<void(Json::Value&)>& fillResponse) {
    std::lock_guard<std::mutex> requestGuard(request->lock);
    if (request->done.load()) {
        return false;
    }
    if (fillResponse) {
        fillResponse(request->response);
    }
    request->result = result;
    request->done.store(true);
    request->completed.notify_all();
    return true;
}

}  // namespace Corvanta::PellixServices
