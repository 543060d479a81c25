#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/ilogger.h"
#include "transport/request_handler_interface.h"

namespace Corvanta::Ipc {

class TcpServerImp;

// The request server: its connections carry requests to the request handler and the answers
// back. Listens on an ephemeral port of 127.0.0.1 published in the registry under its name.
class TcpServer {
public:
    TcpServer(std::string registryName, std::shared_ptr<PXSDKLog::ILogger> logger);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // A thread count or idle time of 0 or less keeps the default (2 threads, 10,000 ms).
    bool Start(const std::string& serverName, const std::string& processName,
               std::shared_ptr<IRequestHandler> requestHandler, int handlerThreads, int64_t idleTimeMs);
    bool Stop();
    bool IsListening() const;
    // Called by the listener thread when the I/O loop keeps failing, so the host can restart.
    void SetQuitCallback(std::function<void()> callback);

private:
    TcpServerImp* imp_;
};

// The event server: its connections poll for the events broadcast with PostEvent.
class TcpEventServer {
public:
    TcpEventServer(std::string registryName, std::shared_ptr<PXSDKLog::ILogger> logger);
    ~TcpEventServer();
    TcpEventServer(const TcpEventServer&) = delete;
    TcpEventServer& operator=(const TcpEventServer&) = delete;

    bool Start(const std::string& serverName, const std::string& processName,
               std::shared_ptr<IRequestHandler> requestHandler);
    bool Stop();
    // 0 posted to every connection, 101 refused by a connection, 102 not started, 103 no
    // connection.
    int PostEvent(const char* text, size_t size);

private:
    TcpServerImp* imp_;
};

}  // namespace Corvanta::Ipc
