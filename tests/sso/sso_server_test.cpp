#include "PxIPCServer/sso_server.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "PxServicesCore/standin_control.h"
#include "registry/ipc_server_info_shared_memory.h"
#include "registry/named_mutex_file.h"
#include "registry/shared_dir.h"
#include "sso/request_manager.h"
#include "sso/sso_server_imp.h"
#include "support/eventually.h"
#include "support/frame_client.h"
#include "support/log_capture.h"
#include "support/signed_request.h"

namespace {

using namespace Corvanta::PellixServices;
namespace Core = Corvanta::PellixServices::CoreControl;
using namespace std::chrono_literals;

int CountSocketDescriptors() {
    int sockets = 0;
    DIR* dir = opendir("/proc/self/fd");
    for (dirent* entry; (entry = readdir(dir)) != nullptr;) {
        struct stat info;
        if (fstatat(dirfd(dir), entry->d_name, &info, 0) == 0 && S_ISSOCK(info.st_mode)) ++sockets;
    }
    closedir(dir);
    return sockets;
}

int CountThreads() {
    int threads = 0;
    DIR* dir = opendir("/proc/self/task");
    for (dirent* entry; (entry = readdir(dir)) != nullptr;) {
        if (entry->d_name[0] != '.') ++threads;
    }
    closedir(dir);
    return threads;
}

using PxIpcTest::Eventually;

class SSOServerLife : public ::testing::Test {
protected:
    void SetUp() override { Core::Reset(); }

    // Names unique to the test, so records of other tests never match.
    std::string Name(const std::string& kind) {
        return "PxTest." + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "." + kind;
    }

    PxIpcTest::ScopedLogCapture log{"trace"};
};

TEST_F(SSOServerLife, WithoutStartNothingRunsAndQueriesReportNotStarted) {
    const int sockets = CountSocketDescriptors();
    const int threads = CountThreads();
    {
        SSOServer server(Name("Requests"), Name("Events"), "host");
        EXPECT_EQ(CountSocketDescriptors(), sockets);
        EXPECT_EQ(CountThreads(), threads);
        EXPECT_FALSE(PxIpcTest::FindServerPort(Name("Requests")));
        EXPECT_FALSE(PxIpcTest::FindServerPort(Name("Events")));
        EXPECT_FALSE(server.IsReady());
        EXPECT_TRUE(server.PostEvent("LoggedIn", Json::Value()));
        EXPECT_FALSE(server.IsIdle());
        EXPECT_EQ(server.GetIdleStartTime(), 0u);
        EXPECT_EQ(server.CheckRequestStatus(), 1u);
        server.SetAutoQuiterBackCallback([] { FAIL() << "no manager, no callback"; });
        EXPECT_TRUE(Core::CallsOf("PxServicesMgr::AddObserver").empty());
    }
    EXPECT_EQ(CountSocketDescriptors(), sockets);
    EXPECT_FALSE(PxIpcTest::FindServerPort(Name("Requests")));
    EXPECT_FALSE(PxIpcTest::FindServerPort(Name("Events")));
    // The observer is removed even though it was never added.
    EXPECT_EQ(Core::CallsOf("PxServicesMgr::RemoveObserver").size(), 1u);
}

TEST_F(SSOServerLife, BlankNamesRefuseTheStartAfterRegisteringTheObserver) {
    const struct {
        std::string requests;
        std::string events;
        const char* line;
    } cases[] = {
        {"", Name("Events"), "[error] Failed to start SSO IPC server. Server name is blank."},
        {Name("Requests"), "", "[error] Failed to start SSO IPC server. Event server name is blank."},
    };
    for (const auto& c : cases) {
        {
            SSOServer server(c.requests, c.events, "host");
            EXPECT_FALSE(server.Start(0)) << c.line;
            EXPECT_TRUE(log.Contains(c.line)) << c.line;
            EXPECT_EQ(Core::ObserverCount(), 1u);
            EXPECT_EQ(server.imp->requestManager, nullptr);
            EXPECT_FALSE(server.IsIdle());
            // The observer is registered, but the event server never started.
            EXPECT_EQ(server.imp->PostEvent("LoggedIn", Json::Value()), 102);
        }
        EXPECT_EQ(Core::ObserverCount(), 0u);
    }
}

TEST_F(SSOServerLife, ThreadCountOfTheRequestServer) {
    const struct {
        int requested;
        int started;
    } cases[] = {{0, 2}, {-3, 2}, {4, 4}};
    for (const auto& c : cases) {
        const std::string requests = Name("Requests") + std::to_string(c.requested);
        SSOServer server(requests, Name("Events") + std::to_string(c.requested), "host");
        EXPECT_TRUE(server.Start(c.requested));
        // Every handler thread announces itself once it runs.
        const auto count = [&](const std::string& text) {
            int lines = 0;
            for (const auto& line : log.Lines()) {
                if (line.find("Server:" + requests + ":") != std::string::npos &&
                    line.find(text) != std::string::npos) {
                    ++lines;
                }
            }
            return lines;
        };
        EXPECT_EQ(count("Starting server with " + std::to_string(c.started) + " connection threads"), 1) << c.requested;
        EXPECT_TRUE(Eventually([&] { return count("Request handler thread started") >= c.started; })) << c.requested;
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(count("Request handler thread started"), c.started) << c.requested;
    }
}

TEST_F(SSOServerLife, StartListensAndPublishesBothServersUntilDestroyed) {
    uint32_t requestPort = 0;
    {
        SSOServer server(Name("Requests"), Name("Events"), "host");
        EXPECT_FALSE(server.IsReady());
        EXPECT_TRUE(server.Start(0));
        EXPECT_TRUE(Eventually([&] { return server.IsReady(); }));
        const auto requests = PxIpcTest::WaitForServerPort(Name("Requests"));
        const auto events = PxIpcTest::WaitForServerPort(Name("Events"));
        ASSERT_TRUE(requests && events);
        EXPECT_NE(*requests, *events);
        requestPort = *requests;
        PxIpcTest::FrameClient client;
        EXPECT_TRUE(client.Connect(requestPort));
    }
    EXPECT_FALSE(PxIpcTest::FindServerPort(Name("Requests")));
    EXPECT_FALSE(PxIpcTest::FindServerPort(Name("Events")));
    PxIpcTest::FrameClient late;
    EXPECT_FALSE(late.Connect(requestPort));
    EXPECT_EQ(Core::ObserverCount(), 0u);
}

// A registry lock that another program holds keeps the record out of the registry but not the
// server from listening: the record follows once the lock is free. The lock file must be the one
// the process-wide registry opens first, hence a fresh child process.
TEST_F(SSOServerLife, ReadyWhileTheRegistryLockIsHeldAndListedOnceItIsFree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SSOServer server(Name("Requests"), Name("Events"), "host");
            std::string dir;
            Corvanta::Ipc::get_shared_dir(dir);
            Corvanta::Ipc::NamedMutexFile registryLock(
                dir, std::string(Corvanta::Ipc::IpcServerInfoSharedMemory::kRegistryName) + ".lock");
            if (!registryLock.TryLock()) _exit(1);
            if (!server.Start(0)) _exit(2);
            if (!Eventually([&] { return server.IsReady(); })) _exit(3);
            registryLock.Unlock();
            if (!Eventually([&] { return PxIpcTest::FindServerPort(Name("Requests")).has_value(); })) _exit(4);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SSOServerLife, ObserverIsRemovedEvenWhenTheCoreNoLongerReportsItselfInitialised) {
    {
        SSOServer server(Name("Requests"), Name("Events"), "host");
        EXPECT_TRUE(server.Start(0));
        EXPECT_EQ(Core::ObserverCount(), 1u);
        Core::SetInitialized(false);
    }
    EXPECT_EQ(Core::ObserverCount(), 0u);
}

// With PROGRAMDATA naming a regular file no shared IPC directory can be made: Start says so in
// the log, with the system's text for the errno, and answers false.
TEST_F(SSOServerLife, StartWithoutASharedDirectoryLogsItAndFails) {
    PxIpcTest::ScopedTestEnvironment env;
    const std::string file = (env.Root() / "not-a-directory").string();
    { std::ofstream(file) << "x"; }
    env.Set("PROGRAMDATA", file);
    testing::internal::CaptureStdout();
    {
        SSOServer server(Name("Requests"), Name("Events"), "host");
        EXPECT_FALSE(server.Start(0));
        EXPECT_FALSE(server.IsReady());
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.Contains("Failed to start SSO IPC server. The shared IPC directory cannot be used: " +
                             std::string(std::strerror(ENOTDIR))))
        << log.Lines().size();
}

TEST_F(SSOServerLife, SecondStartChangesNothing) {
    SSOServer server(Name("Requests"), Name("Events"), "host");
    EXPECT_TRUE(server.Start(0));
    const auto manager = server.imp->requestManager;
    EXPECT_TRUE(server.Start(0));
    EXPECT_EQ(server.imp->requestManager, manager);
    EXPECT_EQ(Core::CallsOf("PxServicesMgr::AddObserver").size(), 1u);
}

TEST_F(SSOServerLife, StartHandsTheHostDispatcherToTheManager) {
    SSOServer server(Name("Requests"), Name("Events"), "host");
    server.hostUiDispatcher = std::make_shared<HostUiDispatcher>();
    EXPECT_TRUE(server.Start(0));
    EXPECT_EQ(server.imp->requestManager->Queue().Dispatcher(), server.hostUiDispatcher);
}

TEST_F(SSOServerLife, IdleWhileNoProductIsConnected) {
    SSOServer server(Name("Requests"), Name("Events"), "host");
    const auto before = static_cast<unsigned int>(PxIpcTest::NowSeconds());
    EXPECT_TRUE(server.Start(0));
    const auto after = static_cast<unsigned int>(PxIpcTest::NowSeconds());
    EXPECT_TRUE(server.IsIdle());
    EXPECT_GE(server.GetIdleStartTime(), before);
    EXPECT_LE(server.GetIdleStartTime(), after);

    // A request clears the idle start; the next IsIdle finds the server idle again from now.
    RequestManager& manager = *server.imp->requestManager;
    manager.Sessions().SetIdleStart(0);
    EXPECT_TRUE(server.IsIdle());
    EXPECT_GE(server.GetIdleStartTime(), before);

    char path[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", path, sizeof path - 1), 0);
    auto client = std::make_shared<ConnectedClient>();
    client->pid = getpid();
    client->executableFile = path;
    client->sessionId = client->identitySessionId = "901";
    manager.Sessions().Clients()["901"] = client;
    EXPECT_FALSE(server.IsIdle());
    EXPECT_EQ(server.GetIdleStartTime(), 0u);

    // A product whose process has gone is dropped by the next IsIdle.
    client->pid = 0x7ffffff0;
    EXPECT_TRUE(server.IsIdle());
    EXPECT_TRUE(log.Contains("[info] Removing dead product: " + std::to_string(0x7ffffff0)));
    EXPECT_GE(server.GetIdleStartTime(), before);

    // A request waiting for the host's UI thread, or running on it, keeps the server busy.
    const auto request = std::make_shared<AsyncRequest>();
    for (const bool queued : {true, false}) {
        manager.Queue().WithState([&](RequestQueue::State& state) {
            if (queued) {
                state.queued.push_back(request);
            } else {
                state.executing = request;
            }
        });
        EXPECT_FALSE(server.IsIdle()) << queued;
        EXPECT_EQ(server.GetIdleStartTime(), 0u) << queued;
        manager.Queue().WithState([](RequestQueue::State& state) {
            state.queued.clear();
            state.executing.reset();
        });
        EXPECT_TRUE(server.IsIdle()) << queued;
        EXPECT_NE(server.GetIdleStartTime(), 0u) << queued;
    }
}

TEST_F(SSOServerLife, RequestStatusFollowsRequestsInFlightAndTheRouter) {
    SSOServer server(Name("Requests"), Name("Events"), "host");
    EXPECT_EQ(server.CheckRequestStatus(), 1u);
    EXPECT_TRUE(server.Start(0));
    EXPECT_EQ(server.CheckRequestStatus(), 0u);

    RequestManager& manager = *server.imp->requestManager;
    manager.InFlight()["GetUserInfo"] = 1;
    Core::ClearCalls();
    EXPECT_EQ(server.CheckRequestStatus(), 1u);
    EXPECT_TRUE(Core::CallsOf("PxServicesRouter::CheckHttpReqStatus").empty());
    manager.FinishRequest("GetUserInfo");

    Core::SetHttpRequestsPending(2);
    EXPECT_EQ(server.CheckRequestStatus(), 1u);
    Core::SetHttpRequestsPending(0);
    Core::SetRouterAvailable(false);
    EXPECT_EQ(server.CheckRequestStatus(), 1u);
    Core::SetRouterAvailable(true);
    EXPECT_EQ(server.CheckRequestStatus(), 0u);
}

TEST_F(SSOServerLife, AutoQuiterBackOnlyFromTheManagerOfTheStart) {
    SSOServer server(Name("Requests"), Name("Events"), "host");
    std::atomic<int> early{0};
    std::atomic<int> late{0};
    server.SetAutoQuiterBackCallback([&early] { ++early; });
    EXPECT_TRUE(server.Start(0));
    RequestManager& manager = *server.imp->requestManager;
    manager.InFlight()["GetUserInfo"] = 1;
    manager.FinishRequest("GetUserInfo");
    EXPECT_EQ(early, 0);

    server.SetAutoQuiterBackCallback([&late] { ++late; });
    manager.InFlight()["GetUserInfo"] = 1;
    manager.FinishRequest("GetUserInfo");
    EXPECT_EQ(late, 1);
    EXPECT_EQ(early, 0);
}

TEST_F(SSOServerLife, PostEventReportsFailureUnlessAProductIsConnected) {
    SSOServer server(Name("Requests"), Name("Events"), "host");
    EXPECT_TRUE(server.PostEvent("Custom", Json::Value()));
    EXPECT_TRUE(server.Start(0));
    const auto port = PxIpcTest::WaitForServerPort(Name("Events"));
    ASSERT_TRUE(port);
    EXPECT_TRUE(server.PostEvent("Custom", Json::Value()));

    PxIpcTest::FrameClient product;
    ASSERT_TRUE(product.Connect(*port));
    ASSERT_TRUE(Eventually([&] { return log.Contains("Client connected. 1 client(s) connected currently."); }));
    EXPECT_FALSE(server.PostEvent("Custom", Json::Value()));
    const auto frame = product.Poll();
    ASSERT_TRUE(frame);
    EXPECT_NE(frame->message.find("\"MessageId\" : \"Custom\""), std::string::npos);
}

}  // namespace
