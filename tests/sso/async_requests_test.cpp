#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "PxServicesCore/standin_control.h"
#include "foundation/text_utils.h"
#include "sso/host_ui_work.h"
#include "sso/host_ui_thread.h"

namespace {

using namespace Corvanta::PellixServices;
using namespace std::chrono_literals;
using PxIpcTest::AsyncOutcome;
using PxIpcTest::HostUiThread;

// "operation session" for every recorded call of the given operations, oldest first.
std::vector<std::string> CallsWithSession(const std::vector<std::string>& operations) {
    std::vector<std::string> out;
    for (const auto& call : CoreControl::Calls()) {
        for (const auto& operation : operations) {
            if (call.operation == operation) {
                out.push_back(operation + " " + call.arguments["session"].asString());
            }
        }
    }
    return out;
}

std::vector<std::string> RouterDialogCalls() {
    std::vector<std::string> out;
    for (const auto& call : CoreControl::Calls()) {
        if (call.operation == "PxServicesRouter::CloseDialog") {
            out.push_back("CloseDialog " + call.arguments["text"].asString() + " " +
                          std::to_string(call.arguments["code"].asInt()));
        } else if (call.operation == "PxServicesRouter::ShowErrorDialog" ||
                   call.operation == "PxServicesRouter::ShowWarningDialog" ||
                   call.operation == "PxServicesRouter::StartWatchingUri") {
            out.push_back(call.operation.substr(call.operation.find("::") + 2));
        }
    }
    return out;
}

bool IsReady(const std::shared_future<AsyncOutcome>& outcome, std::chrono::milliseconds within = 0ms) {
    return outcome.wait_for(within) == std::future_status::ready;
}

// Sends one request and waits until it is queued, so that the next one arrives after it.
std::shared_future<AsyncOutcome> SendQueued(HostUiThread& host, const std::string& name, const std::string& session,
                                            const Json::Value& body = Json::Value(), bool wantsReply = true) {
    const size_t before = host.QueuedRequests();
    auto outcome = host.Send(name, session, body, wantsReply);
    EXPECT_TRUE(HostUiThread::WaitUntil([&] { return host.QueuedRequests() > before; }));
    return outcome;
}

TEST(AsyncRequests, RunOneAtATimeInArrivalOrderWhileALoginWindowStaysOpen) {
    HostUiThread host;
    CoreControl::SetCachedLogin(true);
    auto login = SendQueued(host, "Login", "s1");
    auto first = SendQueued(host, "LoadLoginFromCache", "s2");
    auto second = SendQueued(host, "LoadLoginFromCache", "s3");
    host.Start();

    ASSERT_TRUE(IsReady(second, 5s));
    EXPECT_TRUE(first.get().result);
    EXPECT_TRUE(second.get().result);
    EXPECT_EQ(
        CallsWithSession({"WebServicesUIPrivate::LoginModeless", "InternalHandler::LoadLoginFromCache"}),
        (std::vector<std::string>{"WebServicesUIPrivate::LoginModeless s1", "InternalHandler::LoadLoginFromCache s2",
                                  "InternalHandler::LoadLoginFromCache s3"}));
    // The login window is still open: its request waits for the login to finish.
    EXPECT_FALSE(IsReady(login));
    ASSERT_TRUE(CoreControl::FinishModelessLogin(PxSuccess));
    ASSERT_TRUE(IsReady(login, 5s));
    EXPECT_TRUE(login.get().result);
    EXPECT_EQ(login.get().response["status"], PxSuccess);
}

TEST(AsyncRequests, AWorkItemWhileARequestExecutesDoesNothingAndAFinishedRequestPostsTheNext) {
    HostUiThread host;
    SendQueued(host, "LoadLoginFromCache", "s1", Json::Value(), false);
    SendQueued(host, "LoadLoginFromCache", "s2", Json::Value(), false);
    // One item stands for the whole queue, however many requests wait.
    ASSERT_EQ(host.PendingItems().size(), 1u);
    host.manager->Queue().WithState(
        [](RequestQueue::State& state) { state.executing = std::make_shared<AsyncRequest>(); });
    host.DeliverWaitingItems();
    EXPECT_EQ(host.QueuedRequests(), 2u);
    EXPECT_TRUE(CoreControl::CallsOf("InternalHandler::LoadLoginFromCache").empty());

    host.manager->Queue().WithState([](RequestQueue::State& state) { state.executing.reset(); });
    host.manager->messageCode = HostUiExecuteNextRequest;
    host.manager->HandleMainThreadMessage(L"", false);
    EXPECT_EQ(CallsWithSession({"InternalHandler::LoadLoginFromCache"}),
              std::vector<std::string>{"InternalHandler::LoadLoginFromCache s1"});
    // Work remains, so the finished request asked for another turn.
    const auto items = host.PendingItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].code, static_cast<uint32_t>(HostUiExecuteNextRequest));
    EXPECT_EQ(items[0].target, host.manager.get());

    host.DeliverWaitingItems();
    EXPECT_EQ(CoreControl::CallsOf("InternalHandler::LoadLoginFromCache").size(), 2u);
    EXPECT_TRUE(host.PendingItems().empty());
    EXPECT_FALSE(host.manager->Queue().WithState([](RequestQueue::State& state) { return state.executing; }));
}

TEST(AsyncRequests, AbortAnswersEveryWaiterWithFailureAtItsNextPoll) {
    HostUiThread host;
    Json::Value handshake;
    handshake["Pid"] = 42;
    handshake["ProductName"] = "Product";
    handshake["ExecutableFile"] = "/opt/product/bin/product";
    std::vector<std::shared_future<AsyncOutcome>> waiters = {
        SendQueued(host, "Handshake", "", handshake),
        SendQueued(host, "Goodbye", "s1"),
        SendQueued(host, "Logout", "s1"),
    };
    host.manager->Queue().AbortPending();
    for (const auto& waiter : waiters) {
        // The slowest poll period is the Handshake's 160 ms; its limit is 15 s.
        ASSERT_TRUE(IsReady(waiter, 1s));
        EXPECT_FALSE(waiter.get().result);
        EXPECT_TRUE(waiter.get().response.isNull());
    }
    EXPECT_TRUE(host.log.Contains("Aborting 3 pending async requests"));
    EXPECT_TRUE(host.manager->Sessions().Clients().IsEmpty());
}

TEST(AsyncRequests, AfterStopARequestFailsAtOnceAndIsNeitherQueuedNorPosted) {
    HostUiThread host;
    host.manager->Stop();
    // An interactive Login waits without practical limit: queued now, nothing would answer it
    // and its handler thread would keep the request server from stopping.
    auto login = host.Send("Login", "s1");
    ASSERT_TRUE(IsReady(login, 1s));
    EXPECT_FALSE(login.get().result);
    EXPECT_TRUE(login.get().response.isNull());
    EXPECT_EQ(host.QueuedRequests(), 0u);
    EXPECT_TRUE(host.PendingItems().empty());
    EXPECT_TRUE(
        host.log.Contains("[info] Refusing asynchronous request Login from product Product: the server is stopping"));
}

// A request answered with failure at Stop is withdrawn: delivered later, nothing runs.
TEST(AsyncRequests, RequestsAnsweredAtStopNeverRunAfterwards) {
    HostUiThread host;
    CoreControl::SignIn(CoreControl::DefaultLoginUser());
    Json::Value handshake;
    handshake["Pid"] = static_cast<Json::Int64>(getpid());
    handshake["ProductName"] = "Product";
    handshake["ExecutableFile"] = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::shared_future<AsyncOutcome>> waiters = {
        SendQueued(host, "Logout", "s1"),
        SendQueued(host, "Handshake", "", handshake),
        SendQueued(host, "Login", "s2"),
    };
    host.manager->Stop();
    for (const auto& waiter : waiters) {
        ASSERT_TRUE(IsReady(waiter, 1s));
        EXPECT_FALSE(waiter.get().result);
    }
    EXPECT_EQ(host.QueuedRequests(), 0u);

    host.DeliverWaitingItems();
    EXPECT_TRUE(CoreControl::SignedInUser().has_value());
    EXPECT_TRUE(host.manager->Sessions().Clients().IsEmpty());
    EXPECT_FALSE(CoreControl::IsModelessLoginOpen());
    EXPECT_TRUE(CoreControl::CallsOf("PxServicesRouter::Logout").empty());
    EXPECT_TRUE(CoreControl::CallsOf("WebServicesUIPrivate::LoginModeless").empty());
}

TEST(AsyncRequests, AWaiterSeesACompletionBeforeOrDuringItsWait) {
    HostUiThread host;
    const struct {
        const char* name;
        int64_t limitMs;
        std::chrono::milliseconds completedAfter;  // negative: never
        bool untilRun;
        bool expected;
    } cases[] = {
        {"done before the wait, no time at all", 0, -1ms, false, true},
        {"done during the wait", 60'000, 20ms, false, true},
        {"run but left open, waited for until run", 60'000, 20ms, true, true},
        {"never done", 20, -1ms, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = std::make_shared<AsyncRequest>();
        std::future<void> completion;
        const auto finish = [&] {
            if (c.untilRun) {
                std::lock_guard<std::mutex> guard(request->lock);
                request->ran = true;
                request->completed.notify_all();
            } else {
                CompleteAsyncRequest(request, true);
            }
        };
        if (c.expected && c.completedAfter < 0ms) {
            finish();
        } else if (c.completedAfter >= 0ms) {
            completion = std::async(std::launch::async, [&] {
                std::this_thread::sleep_for(c.completedAfter);
                finish();
            });
        }
        EXPECT_EQ(WaitForAsyncRequest(request, c.limitMs, c.untilRun), c.expected);
    }
}

TEST(AsyncRequests, EachRequestWaitsWithinTheLimitOfItsNameAndBody) {
    HostUiThread host;
    // Every request below finishes at once on the UI thread; only the announced limit differs.
    CoreControl::ModelessLoginAnswer refused;
    refused.accepted = false;
    CoreControl::SetModelessLoginAnswer(refused);
    host.Start();
    const auto credentials = [](const Json::Value& user, const Json::Value& password) {
        Json::Value body(Json::objectValue);
        body["UserName"] = user;
        body["Password"] = password;
        return body;
    };
    const int64_t interactive = 2'147'483'647'000;
    const struct {
        std::string name;
        Json::Value body;
        int64_t limitMs;
    } cases[] = {
        {"Login", Json::Value(), interactive},
        {"Login", credentials("someone", "secret"), 120'000},
        // Another JSON type counts as given; only a missing or empty text does not.
        {"Login", credentials("someone", 5), 120'000},
        {"Login", credentials("someone", ""), interactive},
        {"Login", credentials(Json::Value(), "secret"), interactive},
        {"Logout", Json::Value(), 45'000},
        {"Handshake", Json::Value(), 15'000},
        {"Goodbye", Json::Value(), 15'000},
        {"LoadLoginFromCache", Json::Value(), 15'000},
        {"SetProductConfig", Json::Value(), 15'000},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string product = "Product" + std::to_string(index++);
        ASSERT_TRUE(IsReady(host.Send(c.name, "unknown", c.body, true, product), 5s)) << product;
        EXPECT_TRUE(host.log.Contains("[debug] Waiting " + Corvanta::StdUtil::FormatDuration(c.limitMs) +
                                      " for asynchronous request " + c.name + " from product " + product +
                                      " to finish"))
            << product;
    }
}

TEST(AsyncRequests, ARequestWithoutAReplyWantedStillRunsOnTheUiThread) {
    HostUiThread host;
    host.Start();
    Json::Value body;
    body["ForceReload"] = true;
    const AsyncOutcome outcome = host.Send("LoadLoginFromCache", "s1", body, false).get();
    EXPECT_FALSE(outcome.result);
    EXPECT_TRUE(outcome.response.isNull());
    ASSERT_TRUE(HostUiThread::WaitUntil(
        [] { return CoreControl::CallsOf("InternalHandler::LoadLoginFromCache").size() == 1; }));
    const auto call = CoreControl::CallsOf("InternalHandler::LoadLoginFromCache")[0];
    EXPECT_EQ(call.arguments["session"], "s1");
    EXPECT_EQ(call.arguments["forceReload"], true);
}

TEST(AsyncRequests, WorkItemsReachTheHostWindowAndTheirCodesChooseTheDialogWork) {
    const struct {
        uint32_t code;
        bool flag;
        std::vector<std::string> calls;
    } cases[] = {
        {HostUiCloseLoginDialog, true, {"CloseDialog done 1000"}},
        {HostUiCloseLoginDialog, false, {"CloseDialog done 3004"}},
        {HostUiShowErrorDialog, false, {"ShowErrorDialog", "StartWatchingUri"}},
        {HostUiShowWarningDialog, false, {"ShowWarningDialog", "StartWatchingUri"}},
        {0, false, {}},
        {7, true, {}},
    };
    HostUiThread host;
    for (const auto& c : cases) {
        CoreControl::ClearCalls();
        PostHostUiWorkItem(host.dispatcher, host.manager.get(), c.code, L"done", c.flag);
        HostMessage message;
        ASSERT_EQ(host.window.GetMessage(message, 0ms), HostWindow::Wait::Message);
        EXPECT_EQ(message.message, 0x414u);
        host.DeliverWaitingItems();
        EXPECT_EQ(RouterDialogCalls(), c.calls) << c.code << " " << c.flag;
    }

    // Without a router the dialog codes have nothing to call; without a dispatcher nothing
    // is posted.
    CoreControl::SetRouterAvailable(false);
    CoreControl::ClearCalls();
    PostHostUiWorkItem(host.dispatcher, host.manager.get(), HostUiCloseLoginDialog, L"done", true);
    host.DeliverWaitingItems();
    EXPECT_TRUE(RouterDialogCalls().empty());
    HostMessage message;
    ASSERT_EQ(host.window.GetMessage(message, 0ms), HostWindow::Wait::Message);
    PostHostUiWorkItem(nullptr, host.manager.get(), HostUiCloseLoginDialog, L"done", true);
    EXPECT_EQ(host.window.GetMessage(message, 0ms), HostWindow::Wait::Timeout);
    EXPECT_TRUE(host.PendingItems().empty());
}

TEST(AsyncRequestsSlow, WithoutADispatcherTheWaiterAnswersFailureAtItsLimit) {
    HostUiThread host(false);
    const AsyncOutcome outcome = host.Send("LoadLoginFromCache", "s1").get();
    EXPECT_FALSE(outcome.result);
    EXPECT_TRUE(outcome.response.isNull());
    EXPECT_GE(outcome.waited, 15s);
    EXPECT_LT(outcome.waited, 20s);
    // Given up on, the request is withdrawn.
    EXPECT_EQ(host.QueuedRequests(), 0u);
    EXPECT_TRUE(CoreControl::CallsOf("InternalHandler::LoadLoginFromCache").empty());
}

// Answered as failed, the Handshake must not make a session after all.
TEST(AsyncRequestsSlow, AHandshakeNotRunWithinItsLimitFailsAndNeverRuns) {
    HostUiThread host;
    Json::Value body;
    body["Pid"] = static_cast<Json::Int64>(getpid());
    body["ProductName"] = "Product";
    body["ExecutableFile"] = std::filesystem::read_symlink("/proc/self/exe").string();
    const AsyncOutcome outcome = host.Send("Handshake", "", body).get();
    EXPECT_FALSE(outcome.result);
    EXPECT_TRUE(outcome.response.isNull());
    EXPECT_GE(outcome.waited, 15s);
    EXPECT_TRUE(host.manager->Sessions().Clients().IsEmpty());

    EXPECT_EQ(host.QueuedRequests(), 0u);
    host.DeliverWaitingItems();
    EXPECT_TRUE(host.manager->Sessions().Clients().IsEmpty());
    EXPECT_TRUE(CoreControl::Products().empty());
}

}  // namespace
