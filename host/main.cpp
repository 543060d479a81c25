// pxipc-host: an example host process for PxIPCServer. It owns the SSOServer, runs the UI
// thread that executes the server's work items, prints where the servers listen, and stops on
// SIGINT, SIGTERM, the server's quit callback or after a chosen idle time.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "PxIPCServer/sso_server.h"
#include "PxServicesCore/standin_control.h"
#include "host_options.h"
#include "server_ports.h"
#include "work_item_delivery.h"

namespace {

using Corvanta::PellixServices::HostMessage;
using Corvanta::PellixServices::HostUiDispatcher;
using Corvanta::PellixServices::HostUiWorkMessage;
using Corvanta::PellixServices::HostWindow;
using Corvanta::PellixServices::SSOServer;
using namespace std::chrono_literals;

// Host-private messages, above the library's.
constexpr unsigned int kRequestsDrained = 0x0400 + 100;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitServerGaveUp = 3;  // the server asked to be restarted

// Waits for SIGINT or SIGTERM (blocked in every thread) and turns it into a quit of the UI
// loop; SIGUSR2 only ends the watcher.
class SignalWatcher {
public:
    SignalWatcher() {
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        // Closing the terminal, or SIGQUIT, stops the host as SIGTERM does, records and all.
        sigaddset(&signals, SIGHUP);
        sigaddset(&signals, SIGQUIT);
        sigaddset(&signals, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    }
    ~SignalWatcher() {
        if (watcher.joinable()) {
            pthread_kill(watcher.native_handle(), SIGUSR2);
            watcher.join();
        }
    }

    void Start(HostWindow& window) {
        watcher = std::thread([this, &window] {
            int received = 0;
            if (sigwait(&signals, &received) == 0 && received != SIGUSR2) {
                caught = received;
                window.PostQuit(kExitOk);
            }
        });
    }
    int Caught() const { return caught; }

private:
    sigset_t signals;
    std::atomic<int> caught{0};
    std::thread watcher;
};

// Each server takes as many connections as its share of the soft limit of open files allows,
// and the usual soft limit of 1,024 is far below the usual hard limit. A host may raise it;
// the library leaves that to its host.
void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return;
    }
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::fprintf(stderr, "pxipc-host: cannot raise the soft limit of open files to %llu\n",
                     static_cast<unsigned long long>(limit.rlim_max));
    }
}

bool IdleLongEnough(const SSOServer& server, unsigned int idleExitSeconds) {
    if (idleExitSeconds == 0 || !server.IsIdle() || server.CheckRequestStatus() != 0) {
        return false;
    }
    const unsigned int since = server.GetIdleStartTime();
    const auto now = static_cast<unsigned int>(std::time(nullptr));
    // Both are whole seconds: one more than asked makes sure a full period has passed.
    return since != 0 && now >= since && now - since > idleExitSeconds;
}

// How long the UI loop may sleep without a message before it looks at the idle time again:
// without --idle-exit for good (a day at a time), else until the idle time would be long
// enough, counted from now while the server is busy; a request that drains the server posts a
// message of its own.
std::chrono::milliseconds NextIdleCheck(const SSOServer& server, unsigned int idleExitSeconds) {
    if (idleExitSeconds == 0) {
        return 24h;
    }
    const unsigned int since = server.GetIdleStartTime();
    const auto now = static_cast<unsigned int>(std::time(nullptr));
    // IdleLongEnough wants one second more than asked, in whole seconds.
    const unsigned int due = (since != 0 && since <= now ? since : now) + idleExitSeconds + 1;
    return std::chrono::seconds(due > now ? due - now : 1);
}

int Run(const PxIpcHost::HostOptions& options) {
    // Declared first so that it is destroyed last: the signal watcher posts to it until the
    // watcher's thread has been joined.
    HostWindow window;
    // Blocks the signals before any thread exists, so only the watcher receives them.
    SignalWatcher signalWatcher;

    if (!options.identityFile.empty()) {
        std::string error;
        if (!Corvanta::PellixServices::CoreControl::LoadFromFile(options.identityFile, error)) {
            std::fprintf(stderr, "pxipc-host: cannot load the identity state: %s\n", error.c_str());
            return kExitFailure;
        }
    }

    RaiseOpenFileLimit();
    auto dispatcher = std::make_shared<HostUiDispatcher>();
    dispatcher->window = &window;
    std::atomic<bool> serverGaveUp{false};

    int exitCode = kExitOk;
    {
        SSOServer server(options.serverName, options.eventServerName, options.processName);
        server.hostUiDispatcher = dispatcher;
        server.SetQuitCallback([&] {
            serverGaveUp = true;
            window.PostQuit(kExitServerGaveUp);
        });
        signalWatcher.Start(window);

        if (!server.Start(options.threads)) {
            std::fprintf(stderr, "pxipc-host: the SSO server did not start\n");
            return kExitFailure;
        }
        // Without --idle-exit nothing looks at the idle time: no request wakes the UI thread.
        if (options.idleExitSeconds != 0) {
            server.SetAutoQuiterBackCallback([&] { window.Post(kRequestsDrained, 0, 0); });
        }

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.readyTimeoutSeconds);
        while (!server.IsReady() && signalWatcher.Caught() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        if (signalWatcher.Caught() == 0) {
            if (!server.IsReady()) {
                std::fprintf(stderr, "pxipc-host: the request server did not listen within %u s\n",
                             options.readyTimeoutSeconds);
                return kExitFailure;
            }
            PxIpcHost::PrintServerPorts(options, deadline);
        }

        // The loop sleeps until a message comes or the idle time may be long enough.
        for (HostMessage message;;) {
            const HostWindow::Wait wait = window.GetMessage(message, NextIdleCheck(server, options.idleExitSeconds));
            if (wait == HostWindow::Wait::Quit) {
                break;
            }
            if (wait == HostWindow::Wait::Message && message.message == HostUiWorkMessage) {
                PxIpcHost::DeliverWorkItems(*dispatcher);
            } else if (IdleLongEnough(server, options.idleExitSeconds)) {
                std::printf("pxipc-host: idle for %u s, stopping\n", options.idleExitSeconds);
                std::fflush(stdout);
                window.PostQuit(kExitOk);
            }
        }
        exitCode = serverGaveUp ? kExitServerGaveUp : kExitOk;
        if (signalWatcher.Caught() != 0) {
            std::printf("pxipc-host: %s received, stopping\n", signalWatcher.Caught() == SIGINT ? "SIGINT" : "SIGTERM");
        } else if (serverGaveUp) {
            std::printf("pxipc-host: the server gave up, stopping\n");
        }
        std::fflush(stdout);
        // Leaving the scope destroys the server on this, the UI thread; items still queued are
        // never delivered.
    }
    std::printf("pxipc-host: stopped\n");
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = PxIpcHost::ParseHostOptions(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "pxipc-host: %s\n%s", error.c_str(), PxIpcHost::kUsage);
        return kExitFailure;
    }
    if (options->help) {
        std::printf("%s", PxIpcHost::kUsage);
        return kExitOk;
    }
    return Run(*options);
}
