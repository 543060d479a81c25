#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "PxServicesCore/standin_control.h"
#include "foundation/json_text.h"
#include "sso/host_ui_thread.h"
#include "sso/product_key.h"
#include "sso/session_id.h"
#include "support/child_process.h"
#include "support/signed_request.h"

namespace {

using namespace Corvanta::PellixServices;
using namespace std::chrono_literals;
using PxIpcTest::HostUiThread;

std::string OwnExecutable() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// A Handshake body of a product that is this test process, so that sweeps keep it.
Json::Value LiveProduct(const std::string& name = "Product") {
    Json::Value body;
    body["Pid"] = static_cast<Json::Int64>(getpid());
    body["ProductName"] = name;
    body["ExecutableFile"] = OwnExecutable();
    body["PxSDKPluginVersion"] = "2.1.0.7";
    body["SupportBothLocalAndAdmin"] = true;
    return body;
}

// The Handshake body of a product that is the child process (a sleep), which a test can end.
Json::Value SleeperProduct(const PxIpcTest::ChildProcess& child, const std::string& name = "Product") {
    Json::Value body = LiveProduct(name);
    body["Pid"] = child.Pid();
    body["ExecutableFile"] = "/bin/sleep";
    return body;
}

int64_t SecondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Handshake(HostUiThread& host, const Json::Value& body) {
    Json::Value response;
    EXPECT_TRUE(host.manager->Sessions().HandleHandshake(body, response));
    EXPECT_EQ(response["ServerVersion"], "1.16.5.1");
    return response["SessionId"].asString();
}

int LowByte(const std::string& id) {
    return static_cast<int>(static_cast<uint64_t>(std::stoll(id)) & 0xFF);
}

TEST(SessionId, TheCounterKeepsIdsOfTheSameBitsApartAndTheTopBitGivesANegativeId) {
    EXPECT_NE(ComposeSessionId(123456789, 1), ComposeSessionId(123456789, 2));
    EXPECT_EQ(ComposeSessionId(1, 255), 511);
    const uint64_t top = uint64_t{1} << 55;
    EXPECT_LT(ComposeSessionId(top, 3), 0);
    EXPECT_NE(ComposeSessionId(top, 3), ComposeSessionId(top + 1, 3));
    EXPECT_EQ(SessionIdText(ComposeSessionId(top, 3)), "-9223372036854775805");
}

// Whoever knows a session id acts as its product: the id must not follow from the clock.
TEST(ProductSessions, SessionIdsCannotBeWorkedOutFromTheClock) {
    HostUiThread host;
    std::set<uint64_t> highParts;
    for (int i = 0; i < 64; ++i) {
        const auto clock = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
        const std::string id = Handshake(host, LiveProduct());
        const uint64_t high = static_cast<uint64_t>(std::stoll(id)) >> 8;
        const uint64_t clockBits = clock & ((uint64_t{1} << 56) - 1);
        const uint64_t distance = high > clockBits ? high - clockBits : clockBits - high;
        // Ids made from the clock were within microseconds of it; random bits fall within a
        // second of it about once in 2^25 ids.
        EXPECT_GT(distance, uint64_t{1'000'000'000}) << id;
        highParts.insert(high);
    }
    EXPECT_EQ(highParts.size(), 64u);
}

TEST(ProductSessions, AHandshakeRegistersTheProductUnderANewSession) {
    HostUiThread host;
    const std::string id = Handshake(host, LiveProduct());
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(LowByte(id), 1);

    const auto client = host.manager->Sessions().Clients().Get(id, nullptr);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->sessionId, id);
    EXPECT_EQ(client->identitySessionId, id);
    EXPECT_EQ(client->pid, getpid());
    EXPECT_EQ(client->productName, "Product");
    EXPECT_EQ(client->pluginVersion, "2.1.0.7");
    EXPECT_TRUE(client->supportBothLocalAndAdmin);

    const auto products = CoreControl::Products();
    ASSERT_EQ(products.size(), 1u);
    EXPECT_EQ(products[0].session, std::wstring(id.begin(), id.end()));
    EXPECT_EQ(products[0].pid, getpid());
    EXPECT_TRUE(
        host.log.Contains("Client connected: " + MakeProductKey(*client) + ". 1 client(s) connected currently."));
}

TEST(ProductSessions, TheCounterRunsFrom1To255AndOnlySuccessfulHandshakesAdvanceIt) {
    HostUiThread host;
    Json::Value incomplete = LiveProduct();
    incomplete["Pid"] = 0;
    std::vector<int> lowBytes;
    for (int i = 0; i < 256; ++i) {
        Json::Value response;
        EXPECT_FALSE(host.manager->Sessions().HandleHandshake(incomplete, response));
        lowBytes.push_back(LowByte(Handshake(host, LiveProduct())));
    }
    for (int i = 0; i < 255; ++i) {
        ASSERT_EQ(lowBytes[i], i + 1) << i;
    }
    EXPECT_EQ(lowBytes[255], 1);
    // One process keeps only its latest sessions.
    EXPECT_EQ(host.manager->Sessions().Clients().map.size(), SessionAges::kPerProcess);
}

TEST(ProductSessions, AHandshakeWithoutPidProductNameOrExecutableRegistersNothing) {
    const struct {
        const char* member;
        Json::Value value;
    } cases[] = {
        {"Pid", 0},
        {"Pid", "1234"},
        {"Pid", Json::Value(Json::nullValue)},
        {"ProductName", ""},
        {"ProductName", Json::Value(Json::arrayValue)},
        {"ExecutableFile", ""},
        {"ExecutableFile", Json::Value(Json::objectValue)},
    };
    HostUiThread host;
    for (const auto& c : cases) {
        Json::Value body = LiveProduct();
        body[c.member] = c.value;
        Json::Value response;
        EXPECT_FALSE(host.manager->Sessions().HandleHandshake(body, response))
            << c.member << " " << c.value.toStyledString();
        EXPECT_TRUE(response.isNull()) << c.member;
    }
    for (const Json::Value& body : {Json::Value(), Json::Value("text"), Json::Value(Json::arrayValue)}) {
        Json::Value response;
        EXPECT_FALSE(host.manager->Sessions().HandleHandshake(body, response));
    }
    EXPECT_TRUE(host.manager->Sessions().Clients().IsEmpty());
    EXPECT_TRUE(host.manager->Sessions().BinariesToCheck().IsEmpty());
    EXPECT_TRUE(CoreControl::CallsOf("InternalHandler::AddProduct").empty());
    EXPECT_TRUE(
        host.log.Contains("Handshake failed. Missing or blank parameters: pid, product name, or product exe file."));
    // The counter did not move: the next id still ends in 1.
    EXPECT_EQ(LowByte(Handshake(host, LiveProduct())), 1);
}

TEST(ProductSessions, TheExecutableIsLoggedByItsStemAndHandedOutOnceInWindowsForm) {
    HostUiThread host;
    Json::Value body = LiveProduct("Tool Suite");
    body["ExecutableFile"] = "C:/Apps/Tool.exe";
    const std::string id = Handshake(host, body);
    EXPECT_TRUE(host.log.Contains("Handshake received from product Tool Suite:Tool:" + std::to_string(getpid()) +
                                  ", C:/Apps/Tool.exe"));
    EXPECT_EQ(host.manager->Sessions().Clients().Get(id, nullptr)->executableFile, "C:/Apps/Tool.exe");
    EXPECT_EQ(host.manager->Sessions().TakeBinaryToCheck(id), "C:\\Apps\\Tool.exe");
    EXPECT_EQ(host.manager->Sessions().TakeBinaryToCheck(id), "");

    // The first path recorded for a session stays; empty texts are not recorded.
    host.manager->Sessions().AddBinaryToCheck("s", "first");
    host.manager->Sessions().AddBinaryToCheck("s", "second");
    host.manager->Sessions().AddBinaryToCheck("", "path");
    host.manager->Sessions().AddBinaryToCheck("t", "");
    EXPECT_EQ(host.manager->Sessions().BinariesToCheck().map.size(), 1u);
    EXPECT_EQ(host.manager->Sessions().TakeBinaryToCheck("s"), "first");
}

TEST(ProductSessions, ADeadProductIsRemovedAndUnregisteredAtTheNextSweep) {
    HostUiThread host;
    auto child = PxIpcTest::ChildProcess::Spawn({"/bin/sleep", "60"});
    const std::string dead = Handshake(host, SleeperProduct(child, "Sleeper"));
    const std::string live = Handshake(host, LiveProduct());
    const std::string deadKey = MakeProductKey(*host.manager->Sessions().Clients().Get(dead, nullptr));
    const pid_t pid = child.Pid();

    host.manager->Sessions().RemoveDeadProducts();
    EXPECT_EQ(host.manager->Sessions().Clients().map.size(), 2u);

    kill(child.Pid(), SIGKILL);
    child.Reap();
    host.manager->Sessions().RemoveDeadProducts();
    EXPECT_FALSE(host.manager->Sessions().Clients().Contains(dead));
    EXPECT_TRUE(host.manager->Sessions().Clients().Contains(live));
    EXPECT_TRUE(host.log.Contains("Removing dead product: " + std::to_string(pid) + " " + deadKey));
    EXPECT_TRUE(host.log.Contains("Client disconnected: " + deadKey + ". 1 client(s) connected currently."));
    const auto removed = CoreControl::CallsOf("InternalHandler::RemoveProduct");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].arguments["session"], dead);
}

TEST(ProductSessions, ASessionKeptDuringALoginStaysUntilTheLoginEnds) {
    HostUiThread host;
    auto child = PxIpcTest::ChildProcess::Spawn({"/bin/sleep", "60"});
    const std::string id = Handshake(host, SleeperProduct(child));
    const auto client = host.manager->Sessions().Clients().Get(id, nullptr);

    CoreControl::SetAnswer("InternalHandler::GetProductState", 16);
    EXPECT_TRUE(host.manager->Sessions().OnGoodbye(client));
    EXPECT_TRUE(host.manager->Sessions().Clients().Contains(id));
    EXPECT_TRUE(
        host.log.Contains("Client " + MakeProductKey(*client) + " is disconnected but it is Login in progress."));

    kill(child.Pid(), SIGKILL);
    child.Reap();
    host.manager->Sessions().RemoveDeadProducts();
    host.manager->Sessions().RemoveDeadProducts();
    EXPECT_TRUE(host.manager->Sessions().Clients().Contains(id));
    EXPECT_TRUE(CoreControl::CallsOf("InternalHandler::RemoveProduct").empty());
    EXPECT_EQ(CoreControl::Products().size(), 1u);

    CoreControl::ClearAnswer("InternalHandler::GetProductState");
    host.manager->Sessions().RemoveDeadProducts();
    EXPECT_TRUE(host.manager->Sessions().Clients().IsEmpty());
    EXPECT_TRUE(CoreControl::Products().empty());
}

// Handshake and Goodbye in a loop must not grow the executables still to check.
TEST(ProductSessions, AnEndedSessionLeavesNoExecutableToCheck) {
    for (const bool dies : {false, true}) {
        SCOPED_TRACE(dies ? "dead product swept" : "Goodbye");
        HostUiThread host;
        auto child = PxIpcTest::ChildProcess::Spawn({"/bin/sleep", "60"});
        const std::string id = Handshake(host, SleeperProduct(child));
        ASSERT_TRUE(host.manager->Sessions().BinariesToCheck().Contains(id));
        if (dies) {
            kill(child.Pid(), SIGKILL);
            child.Reap();
            host.manager->Sessions().RemoveDeadProducts();
        } else {
            host.manager->Sessions().OnGoodbye(host.manager->Sessions().Clients().Get(id, nullptr));
        }
        EXPECT_FALSE(host.manager->Sessions().Clients().Contains(id));
        EXPECT_TRUE(host.manager->Sessions().BinariesToCheck().map.empty());
    }
}

// A live product that said Goodbye during its own login leaves once the login is over: when
// the login's answer is in, and at any later sweep when nobody waited for it.
TEST(ProductSessions, ASessionKeptDuringItsLoginLeavesWhenTheLoginEnds) {
    HostUiThread host;
    host.Start();
    const std::string id = Handshake(host, LiveProduct());
    const auto login = host.Send("Login", id);
    ASSERT_TRUE(HostUiThread::WaitUntil([] { return CoreControl::IsModelessLoginOpen(); }));
    EXPECT_TRUE(host.Send("Goodbye", id).get().result);
    EXPECT_TRUE(host.manager->Sessions().Clients().Contains(id));
    EXPECT_TRUE(host.manager->Sessions().BinariesToCheck().Contains(id));

    ASSERT_TRUE(CoreControl::FinishModelessLogin(PxSuccess));
    EXPECT_TRUE(login.get().result);
    EXPECT_FALSE(host.manager->Sessions().Clients().Contains(id));
    EXPECT_FALSE(host.manager->Sessions().BinariesToCheck().Contains(id));
    EXPECT_TRUE(CoreControl::Products().empty());

    const std::string second = Handshake(host, LiveProduct());
    CoreControl::SetAnswer("InternalHandler::GetProductState", 16);
    EXPECT_TRUE(host.manager->Sessions().OnGoodbye(host.manager->Sessions().Clients().Get(second, nullptr)));
    host.manager->Sessions().RemoveDeadProducts();
    EXPECT_TRUE(host.manager->Sessions().Clients().Contains(second));
    CoreControl::ClearAnswer("InternalHandler::GetProductState");
    host.manager->Sessions().RemoveDeadProducts();
    EXPECT_FALSE(host.manager->Sessions().Clients().Contains(second));
}

TEST(ProductSessions, AGoodbyeEndsTheSessionOnceThroughTheIdentityCore) {
    HostUiThread host;
    host.Start();
    const std::string id = Handshake(host, LiveProduct());
    const PxIpcTest::AsyncOutcome outcome = host.Send("Goodbye", id).get();
    EXPECT_TRUE(outcome.result);
    EXPECT_TRUE(host.manager->Sessions().Clients().IsEmpty());
    EXPECT_TRUE(CoreControl::Products().empty());
    EXPECT_EQ(CoreControl::CallsOf("InternalHandler::RemoveProduct").size(), 1u);

    // A second Goodbye of the ended session finds nothing to end.
    auto client = std::make_shared<ConnectedClient>();
    client->sessionId = id;
    EXPECT_FALSE(host.manager->Sessions().OnGoodbye(client));
    EXPECT_EQ(CoreControl::CallsOf("InternalHandler::RemoveProduct").size(), 1u);
}

// Its handler thread returns only once the UI thread has run it, so that the product's next
// frame is read after it.
TEST(ProductSessions, AGoodbyeWithoutAReplyEndsTheSessionOnTheUiThreadBeforeItsHandlerReturns) {
    HostUiThread host;
    const std::string id = Handshake(host, LiveProduct());
    const std::string key = MakeProductKey(*host.manager->Sessions().Clients().Get(id, nullptr));
    auto handler = host.Send("Goodbye", id, Json::Value(), false);
    ASSERT_TRUE(HostUiThread::WaitUntil([&] { return host.QueuedRequests() == 1; }));
    EXPECT_EQ(handler.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(host.manager->Sessions().Clients().Contains(id));

    host.DeliverWaitingItems();
    handler.get();
    EXPECT_TRUE(host.manager->Sessions().Clients().IsEmpty());
    EXPECT_TRUE(CoreControl::Products().empty());
    EXPECT_TRUE(host.log.Contains("Goodbye received from product " + key));
    EXPECT_TRUE(host.log.Contains("Client disconnected: " + key + ". 0 client(s) connected currently."));
    EXPECT_EQ(CoreControl::CallsOf("InternalHandler::RemoveProduct").size(), 1u);
    ASSERT_EQ(CoreControl::ProductEvents().size(), 2u);
    EXPECT_FALSE(CoreControl::ProductEvents()[1]->isConnected);
}

// The answer envelope of one request sent through the manager's dispatch.
Json::Value Dispatch(HostUiThread& host, const std::string& name, const std::string& session,
                     const Json::Value& body = Json::Value()) {
    std::vector<char> response;
    std::string key;
    host.manager->HandleRequest(PxIpcTest::RequestBytes(name, session, body), true, response, key);
    Json::Value envelope;
    EXPECT_TRUE(ParseJson(std::string(response.begin(), response.end()), envelope));
    return envelope;
}

TEST(ProductSessions, HandshakeAndGoodbyeAreRoutedToTheUiThread) {
    HostUiThread host;
    host.Start();
    const Json::Value hello = Dispatch(host, "Handshake", "", LiveProduct());
    EXPECT_EQ(hello["Result"], true);
    EXPECT_EQ(hello["Body"]["ServerVersion"], "1.16.5.1");
    const std::string id = hello["Body"]["SessionId"].asString();
    ASSERT_TRUE(host.manager->Sessions().Clients().Contains(id));

    const Json::Value bye = Dispatch(host, "Goodbye", id);
    EXPECT_EQ(bye["Result"], true);
    EXPECT_TRUE(bye["Body"].empty());
    const Json::Value after = Dispatch(host, "Goodbye", id);
    EXPECT_EQ(after["Result"], false);
    EXPECT_EQ(after["Body"]["ErrorMessage"], "Unknown session id " + id);
}

TEST(ProductSessions, IdleStartKeepsTheFirstIdleSecondAndIsZeroWhileBusy) {
    HostUiThread host;
    const int64_t now = SecondsNow();
    EXPECT_GE(host.manager->Sessions().IdleStart(), now - 1);

    host.manager->Sessions().SetIdleStart(now - 100);
    host.manager->Sessions().RemoveDeadProducts();
    EXPECT_EQ(host.manager->Sessions().IdleStart(), now - 100);

    // A start later than the clock (the clock went back) is replaced by now.
    host.manager->Sessions().SetIdleStart(now + 1000);
    host.manager->Sessions().RemoveDeadProducts();
    EXPECT_LE(host.manager->Sessions().IdleStart(), SecondsNow());
    EXPECT_GE(host.manager->Sessions().IdleStart(), now);

    const std::string id = Handshake(host, LiveProduct());
    host.manager->Sessions().RemoveDeadProducts();
    EXPECT_EQ(host.manager->Sessions().IdleStart(), 0);
    host.manager->Sessions().OnGoodbye(host.manager->Sessions().Clients().Get(id, nullptr));
    host.manager->Sessions().RemoveDeadProducts();
    EXPECT_GT(host.manager->Sessions().IdleStart(), 0);

    // A queued request keeps the server busy, and so does one being executed.
    host.Send("LoadLoginFromCache", "s1", Json::Value(), false);
    ASSERT_TRUE(HostUiThread::WaitUntil([&] { return host.QueuedRequests() == 1; }));
    host.manager->Sessions().RemoveDeadProducts();
    EXPECT_EQ(host.manager->Sessions().IdleStart(), 0);
    host.manager->Queue().WithState([](RequestQueue::State& state) {
        state.executing = state.queued.front();
        state.queued.clear();
    });
    host.manager->Sessions().RemoveDeadProducts();
    EXPECT_EQ(host.manager->Sessions().IdleStart(), 0);
    host.manager->Queue().WithState([](RequestQueue::State& state) {
        // Its handler thread waits until it has run.
        CompleteAsyncRequest(state.executing, false);
        state.executing.reset();
    });
    host.manager->Sessions().RemoveDeadProducts();
    EXPECT_GT(host.manager->Sessions().IdleStart(), 0);
}

TEST(ProductSessions, NamesAndPathsUpToTheirBoundsAreKept) {
    HostUiThread host;
    Json::Value body = LiveProduct(std::string(256, 'p'));
    body["PxSDKPluginVersion"] = std::string(256, '1');
    body["ExecutableFile"] = "/" + std::string(4095, 'e');
    const std::string id = Handshake(host, body);
    ASSERT_TRUE(host.manager->Sessions().Clients().Contains(id));
    EXPECT_EQ(host.manager->Sessions().Clients().Get(id, nullptr)->productName.size(), 256u);
}

// A product that leaks sessions gives up its oldest one for each new one; the others' stay.
TEST(ProductSessions, AProcessAtItsBoundGivesUpItsOldestSessionForANewOne) {
    HostUiThread host;
    auto child = PxIpcTest::ChildProcess::Spawn({"/bin/sleep", "60"});
    const std::string other = Handshake(host, SleeperProduct(child, "Other"));
    std::vector<std::string> ids;
    for (size_t i = 0; i < SessionAges::kPerProcess + 2; ++i) {
        ids.push_back(Handshake(host, LiveProduct()));
    }
    EXPECT_EQ(host.manager->Sessions().Clients().map.size(), SessionAges::kPerProcess + 1);
    EXPECT_FALSE(host.manager->Sessions().Clients().Contains(ids[0]));
    EXPECT_FALSE(host.manager->Sessions().Clients().Contains(ids[1]));
    for (size_t i = 2; i < ids.size(); ++i) {
        EXPECT_TRUE(host.manager->Sessions().Clients().Contains(ids[i])) << i;
    }
    EXPECT_TRUE(host.manager->Sessions().Clients().Contains(other));
    // Ended as any session ends: the identity core and the analytics hear of it.
    EXPECT_EQ(CoreControl::CallsOf("InternalHandler::RemoveProduct").size(), 2u);
    EXPECT_EQ(host.log.Count("its oldest, "), 2u);
}

// At the server's bound a new session would have to end a live product's: it is refused, once
// a sweep has found no ended product to make room.
TEST(ProductSessions, AtTheServersBoundAHandshakeIsRefusedUnlessEndedProductsLeaveRoom) {
    HostUiThread host;
    for (size_t i = 0; i < SessionAges::kInAll; ++i) {
        auto client = std::make_shared<ConnectedClient>();
        client->sessionId = client->identitySessionId = "live-" + std::to_string(i);
        client->pid = getpid();
        client->productName = "Product";
        client->executableFile = OwnExecutable();
        host.manager->Sessions().Clients().map[client->sessionId] = client;
    }
    auto child = PxIpcTest::ChildProcess::Spawn({"/bin/sleep", "60"});
    Json::Value response;
    EXPECT_FALSE(host.manager->Sessions().HandleHandshake(SleeperProduct(child), response));
    EXPECT_EQ(host.manager->Sessions().Clients().map.size(), SessionAges::kInAll);
    EXPECT_TRUE(host.log.Contains("Handshake refused: 1024 sessions are open, the most the server keeps"));

    host.manager->Sessions().Clients().map["live-0"]->pid = 0x7FFFFFF0;  // a process that has ended
    EXPECT_TRUE(host.manager->Sessions().HandleHandshake(SleeperProduct(child), response));
    EXPECT_FALSE(host.manager->Sessions().Clients().Contains("live-0"));
    EXPECT_EQ(host.manager->Sessions().Clients().map.size(), SessionAges::kInAll);
}

// A flood of Handshakes must not look at every session's process each time.
TEST(ProductSessions, HandshakesSweepForEndedProductsAtMostOnceASecond) {
    HostUiThread host;
    Handshake(host, LiveProduct());
    const size_t before = host.log.Count("Checking for dead products");
    for (int i = 0; i < 20; ++i) {
        Handshake(host, LiveProduct());
    }
    const size_t after = host.log.Count("Checking for dead products");
    EXPECT_LE(after - before, 1u);
    // A sweep still comes once the period has passed.
    std::this_thread::sleep_for(SweepSchedule::kPeriod + 100ms);
    Handshake(host, LiveProduct());
    EXPECT_EQ(host.log.Count("Checking for dead products"), after + 1);
}

}  // namespace
