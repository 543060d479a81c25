// The least a host does: it owns an SSOServer, with a dispatcher for the server's work items.
#include <cstdio>
#include <memory>

#include "PxIPCServer/sso_server.h"

int main() {
    using Corvanta::PellixServices::HostUiDispatcher;
    using Corvanta::PellixServices::HostWindow;
    using Corvanta::PellixServices::SSOServer;

    HostWindow window;
    SSOServer server("TinyHostRequests", "TinyHostEvents", "tiny-host");
    server.hostUiDispatcher = std::make_shared<HostUiDispatcher>();
    server.hostUiDispatcher->window = &window;
    // Not started: nothing listens yet.
    std::printf("tiny host: ready %d\n", server.IsReady() ? 1 : 0);
    return server.IsReady() ? 1 : 0;
}
