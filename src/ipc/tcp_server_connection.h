#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "foundation/ilogger.h"
#include "foundation/std_event.h"
#include "foundation/std_safe_queue.h"
#include "ipc/ipc_event.h"
#include "ipc/message_header.h"
#include "ipc/request_handler_interface.h"

namespace Corvanta::Ipc {

// One accepted socket of a TCP server. The server's request-handler threads visit it in turn;
// each visit reads at most one frame, hands a request to the request handler or answers an
// event poll from the connection's own queue, and writes the reply when one was asked for.
// The socket is used only synchronously; its I/O context is never run.
class TcpServerConnection {
public:
    TcpServerConnection(std::string serverName, uint32_t port, bool eventServer,
                        std::shared_ptr<IRequestHandler> requestHandler, int64_t idleTimeMs,
                        std::shared_ptr<PXSDKLog::ILogger> logger);
    ~TcpServerConnection();
    TcpServerConnection(const TcpServerConnection&) = delete;
    TcpServerConnection& operator=(const TcpServerConnection&) = delete;

    // Reads and handles at most one frame. Returns at once when no frame has begun to arrive
    // or when another thread is already visiting this connection.
    void ProcessIfDataAvailable();

    bool ReadMessage(MessageHeader& header, std::vector<char>& message);
    bool HandleMessage(const MessageHeader& header, const std::vector<char>& message,
                       MessageHeader& replyHeader, std::vector<char>& reply,
                       std::string& requestKey);
    bool WriteMessage(const MessageHeader& header, const std::vector<char>& message);
    bool WaitForEvents(int64_t milliseconds);

    // Queues an event for the next poll. Connections of the request server take no events.
    bool PostEvent(std::shared_ptr<IpcEvent> event);

    // Ends the connection from another thread: a waiting poll returns, a read in progress
    // fails, and no reply is written any more.
    void Stop();

    bool IsDisconnected() const { return disconnected_; }
    boost::asio::ip::tcp::socket& Socket() { return socket_; }

    void Log(const std::string& text, PXSDKLog::LogLevel level);
    void Log(const std::wstring& text, PXSDKLog::LogLevel level);
    std::wstring LogPrefix() const;

private:
    size_t BoundedRead(char* data, size_t size, bool waitForData, boost::system::error_code& error);
    size_t SendAll(const char* data, size_t size, boost::system::error_code& error);
    void LogReadFailure(const boost::system::error_code& error);
    void LogMessageTransfer(bool write, const MessageHeader& header,
                            const std::vector<char>& message, size_t byteCount);
    void FinishRequest(std::string& requestKey);
    void AbandonFrame(std::string& requestKey, const std::function<std::string()>& line);
    void EndVisit();
    void CloseSocketIfIdle();
    void CloseSocket();

    std::string serverName_;
    uint32_t port_;
    uint64_t processId_;
    bool eventServer_;
    boost::asio::io_context ioContext_;
    boost::asio::ip::tcp::socket socket_;
    std::atomic<bool> busy_{false};
    std::shared_ptr<StdUtil::StdSafeQueue<std::shared_ptr<IpcEvent>>> eventQueue_;
    std::atomic<bool> disconnected_{false};
    std::atomic<bool> stopping_{false};
    std::shared_ptr<IRequestHandler> requestHandler_;
    int64_t idleTimeMs_;
    int64_t idleClockStart_ = 0;
    bool idleClockRunning_ = false;
    std::shared_ptr<PXSDKLog::ILogger> logger_;
    StdUtil::StdEvent event_;

    // Keeps Stop's shutdown from meeting a close of the socket by the visiting thread, so
    // that a descriptor number is never shut down after it was released.
    std::mutex socketLock_;
    // A header that has arrived only in part is kept here until its remaining bytes come.
    MessageHeader partialHeader_{};
    size_t partialHeaderBytes_ = 0;
    // Counts queued events, so that a poll notices an event whose signal came just before
    // its wait began (the event remembers no signal).
    std::atomic<uint64_t> eventsPosted_{0};
    uint64_t eventsSeenByPoll_ = 0;
};

}  // namespace Corvanta::Ipc
