#pragma once

// A request manager with a host UI thread of its own, for the tests of the work handed to
// the host: the dispatcher and window a host would own, and a loop that delivers work items
// as a host does. The loop can start later than the manager, to leave requests waiting.

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "PxIPCServer/sso_server.h"
#include "PxServicesCore/standin_control.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "sso/host_ui_requests.h"
#include "sso/request_manager.h"

namespace PxIpcTest {

// The outcome of one asynchronous request as its handler thread saw it.
struct AsyncOutcome {
    bool result = true;
    Json::Value response;
    std::chrono::milliseconds waited{0};
};

// Puts the identity-core stand-in back to its defaults before anything else is made.
struct FreshIdentityCore {
    FreshIdentityCore() { Corvanta::PellixServices::CoreControl::Reset(); }
};

class HostUiThread {
public:
    explicit HostUiThread(bool withDispatcher = true)
        : manager(std::make_shared<Corvanta::PellixServices::RequestManager>("Server", "EventServer")) {
        if (withDispatcher) {
            dispatcher = std::make_shared<Corvanta::PellixServices::HostUiDispatcher>();
            dispatcher->window = &window;
            manager->Queue().SetHostUiDispatcher(dispatcher);
        }
    }

    ~HostUiThread() {
        manager->Stop();
        window.PostQuit();
        if (loop.joinable()) {
            loop.join();
        }
        for (auto& handler : handlers) {
            handler.wait();
        }
    }

    // Starts delivering work items, the ones posted so far first.
    void Start() {
        loop = std::thread([this] {
            window.RunMessageLoop([this](const Corvanta::PellixServices::HostMessage& message) {
                if (message.message == Corvanta::PellixServices::HostUiWorkMessage) {
                    DeliverWaitingItems();
                }
            });
        });
    }

    // What the host does on the work message, on the calling thread.
    void DeliverWaitingItems() {
        std::deque<Corvanta::PellixServices::HostUiWorkItem> items;
        {
            std::lock_guard<std::mutex> guard(dispatcher->lock);
            items.swap(dispatcher->queue);
        }
        for (const auto& item : items) {
            item.target->messageCode = static_cast<int32_t>(item.code);
            item.target->HandleMainThreadMessage(item.text, item.flag);
        }
    }

    // Work items posted and not yet taken.
    std::vector<Corvanta::PellixServices::HostUiWorkItem> PendingItems() {
        std::lock_guard<std::mutex> guard(dispatcher->lock);
        return {dispatcher->queue.begin(), dispatcher->queue.end()};
    }

    // Runs HandleAsyncRequest on a thread of its own, as a request-handler thread would.
    std::shared_future<AsyncOutcome> Send(const std::string& name, const std::string& sessionId,
                                          const Json::Value& body = Json::Value(), bool wantsReply = true,
                                          const std::string& productName = "Product") {
        const std::string identitySession = sessionId;
        std::shared_future<AsyncOutcome> outcome =
            std::async(std::launch::async, [=, this] {
                AsyncOutcome out;
                const auto start = std::chrono::steady_clock::now();
                HandleAsyncRequest(manager->Services(), name, sessionId, identitySession, productName, body, wantsReply,
                                   out.result, out.response);
                out.waited =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                return out;
            }).share();
        handlers.push_back(outcome);
        return outcome;
    }

    size_t QueuedRequests() const {
        return manager->Queue().WithState(
            [](Corvanta::PellixServices::RequestQueue::State& state) { return state.queued.size(); });
    }

    // Polls until the condition holds or the time is up; answers the condition.
    static bool WaitUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return PxIpcTest::Eventually(condition, limit, std::chrono::milliseconds(2));
    }

    FreshIdentityCore core;
    ScopedLogCapture log{"trace"};
    Corvanta::PellixServices::HostWindow window;
    std::shared_ptr<Corvanta::PellixServices::HostUiDispatcher> dispatcher;
    std::shared_ptr<Corvanta::PellixServices::RequestManager> manager;

private:
    std::thread loop;
    std::vector<std::shared_future<AsyncOutcome>> handlers;
};

}  // namespace PxIpcTest
