#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>

#include "foundation/ilogger.h"
#include "registry/registry_record_keeper.h"
#include "transport/request_handler_interface.h"
#include "transport/tcp_server_connection.h"

namespace Corvanta::Ipc {

// The loopback TCP server behind TcpServer and TcpEventServer. A listener thread runs the
// asynchronous I/O loop of resolve, listen and accept; a pool of request-handler threads runs
// the connections' own I/O loop, so that a thread visits a connection only when it has
// something to read or a time limit of it is due, and sleeps otherwise. The listening port is
// published in the registry of running IPC servers under the server's name.
class TcpServerImp {
public:
    TcpServerImp(std::string registryName, bool eventServer, std::shared_ptr<PXSDKLog::ILogger> logger);
    ~TcpServerImp();
    TcpServerImp(const TcpServerImp&) = delete;
    TcpServerImp& operator=(const TcpServerImp&) = delete;

    // Starts the listener and the request-handler threads; listening follows on the listener
    // thread. False, with nothing started, when no server name is known; throws
    // interprocess_exception, with nothing started, when the shared directory cannot be had.
    bool Start(const std::string& serverName, const std::string& processName,
               std::shared_ptr<IRequestHandler> requestHandler, int handlerThreads, int64_t idleTimeMs);
    // Final: ends every connection and thread and removes the server's registry record.
    bool Stop();

    // Queues a copy of the event for every connection: 0 posted, 101 refused by a connection,
    // 102 not started, 103 no connection.
    int PostEvent(const char* text, size_t size);

    bool IsListening() const { return listening_; }
    uint32_t Port() const { return port_; }
    void SetQuitCallback(std::function<void()> callback);

    // The I/O loop that the listener thread runs; exposed so that tests can put work on it.
    boost::asio::io_context& ListenerContext() { return listenerContext_; }

    void Log(const std::string& text, PXSDKLog::LogLevel level);
    void Log(const std::wstring& text, PXSDKLog::LogLevel level);

private:
    void HandleResolve(const boost::system::error_code& error,
                       const boost::asio::ip::tcp::resolver::results_type& results);
    void HandleAccept(std::shared_ptr<TcpServerConnection> connection, const boost::system::error_code& error);
    void ArmAccept(const std::shared_ptr<TcpServerConnection>& connection);
    void ArmNextAccept(bool announce = true);
    enum class LimitedLine { OtherUser, OwnerNotFound, Full, MadeRoom };
    void RefuseConnection(const std::shared_ptr<TcpServerConnection>& connection, LimitedLine kind,
                          const std::string& line);
    void LogRateLimited(LimitedLine kind, const std::string& line);
    void Admit(const std::shared_ptr<TcpServerConnection>& connection, std::chrono::steady_clock::time_point giveUpAt);
    // Whether a new connection has a place: made now, once dropped connections are closed, or none.
    enum class Room { Made, AfterClosing, None };
    Room MakeRoomFor(size_t& count);
    void RetryLater(std::function<void()> retry);
    void ConnectionListenerThread();
    void RunListenerLoop();
    std::function<void()> WaitForQuitCallback();
    void RequestHandlerThread();
    void ConnectionEnded(const std::shared_ptr<TcpServerConnection>& connection);
    std::shared_ptr<TcpServerConnection> MakeConnection();
    std::wstring LogPrefix() const;

    std::string registryName_;
    std::string serverName_;
    std::string processName_;
    bool eventServer_;
    // The connections' sockets and timers live here; declared before everything that may hold
    // a connection, so that it outlives them.
    boost::asio::io_context connectionContext_;
    // Keeps the request-handler threads in the connections' loop while no connection has work
    // for them; Stop lets go of it, so that the loop returns once every connection has ended.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> connectionWork_;
    // The listener thread's loop: resolving, accepting, and the timers of retries and refusal lines.
    boost::asio::io_context listenerContext_;
    boost::asio::ip::tcp::endpoint endpoint_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<uint32_t> port_{0};
    uint64_t processId_;
    int32_t handlerThreads_ = 2;
    int64_t idleTimeMs_;
    // Set at Start from the soft descriptor limit.
    size_t maxConnections_ = 0;
    std::vector<std::shared_ptr<TcpServerConnection>> connections_;
    std::shared_ptr<UnfinishedFrameBudget> frameBudget_;
    // Lines of refused connections, and of connections dropped to make room: at most one a
    // second of each kind; a timer writes the count of those left out when the second is over.
    struct RateLimitedLine {
        explicit RateLimitedLine(boost::asio::io_context& context) : timer(context) {}
        std::chrono::steady_clock::time_point quietUntil{};
        size_t leftOut = 0;
        std::string lastLeftOut;
        boost::asio::steady_timer timer;
    };
    std::vector<std::unique_ptr<RateLimitedLine>> limitedLines_;
    std::recursive_mutex connectionsLock_;
    std::shared_ptr<boost::thread_group> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> started_{false};
    std::shared_ptr<IRequestHandler> requestHandler_;
    std::atomic<bool> listening_{false};
    // Paces the listener's retries when accepting fails, slower after each failure in a row.
    boost::asio::steady_timer retryTimer_;
    int64_t retryDelayMs_;
    // Asks again for a place for a connection that waits for dropped ones to be closed.
    boost::asio::steady_timer roomTimer_;
    std::shared_ptr<PXSDKLog::ILogger> logger_;
    RegistryRecordKeeper registryKeeper_;
    std::function<void()> quitCallback_;
    std::mutex quitCallbackLock_;
};

}  // namespace Corvanta::Ipc
