#include "transport/tcp_server_imp.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <sys/resource.h>

#include <boost/asio/error.hpp>
#include <boost/format.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/system/system_error.hpp>

#include "foundation/text_utils.h"
#include "platform/tcp_peer_owner.h"
#include "platform/win_process.h"
#include "registry/ipc_server_info_shared_memory.h"
#include "registry/shared_dir.h"

namespace Corvanta::Ipc {

namespace {

using PXSDKLog::LogLevel;
using Clock = std::chrono::steady_clock;

constexpr const char* kLoopbackAddress = "127.0.0.1";
constexpr int32_t kDefaultHandlerThreads = 2;
constexpr int64_t kDefaultIdleTimeMs = 10000;
constexpr int kMaxIoLoopFailures = 5;
constexpr int64_t kIoLoopFailureWindowMs = 3600000;
constexpr auto kQuitCallbackWait = std::chrono::seconds(5);
constexpr auto kQuitCallbackLookInterval = std::chrono::milliseconds(10);
// Accepting that fails (descriptors run out, say) is retried after 1 s, then twice as long
// after each further failure in a row, up to a minute; it is never given up.
constexpr int64_t kAcceptRetryDelayMs = 1000;
constexpr int64_t kAcceptRetryDelayLimitMs = 60000;
// Beyond this many connections a server makes room for a new one by dropping the one that has
// gone longest without a request, well before descriptors run out.
constexpr size_t kMaxConnections = 512;
// Connections dropped to make room keep their descriptor until a request-handler thread closes
// it; while this many wait for that, a new connection waits for them, up to kRoomWait, asking
// again every kRoomPoll, and is refused after that.
constexpr size_t kClosingConnections = 8;
constexpr auto kRoomWait = std::chrono::seconds(3);
constexpr auto kRoomPoll = std::chrono::milliseconds(5);
// Descriptors left to the rest of the process under the soft limit: the listeners, the I/O
// loops, the registry and its lock, the peer-owner queries, /proc reads, logs, the connections
// being closed to make room and the host's own.
constexpr rlim_t kReservedDescriptors = 64;
// Bytes a server holds for frames that have not arrived whole, on all its connections together.
constexpr size_t kUnfinishedFrameBudget = 32 * 1024 * 1024;
// A frame this small is never dropped for the budget: 512 connections hold 8 MiB of them at most.
constexpr size_t kSmallFrame = 16 * 1024;
// Lines for refused connections: at most one per reason in this time.
constexpr auto kRefusalLineInterval = std::chrono::seconds(1);
// A server process runs a request server and an event server, which share what is left.
constexpr rlim_t kServersPerProcess = 2;
// A lowered limit is worth a warning only below this: the usual soft limit of 1,024 open files
// still leaves each server hundreds of connections, more than a desktop runs products.
constexpr size_t kConnectionLimitWarningFloor = 64;

const char* const kSharedDirLine = "Shared dir path used for IPC: %1%";
const char* const kStartingServer = "Starting server with %1% connection threads";
const char* const kListenerStarted = "Connection listener thread started";
const char* const kListenerFailed = "Connection listener thread failed with exception: %1%";
const char* const kListenerFailedUnknown = "Connection listener thread failed with unknown exception";
const char* const kListenerRetryCount = "Connection listener thread retry count %1%";
const char* const kListenerMaxErrors = "Connection listener thread has reached maximum allowed errors, %1%";
const char* const kRestarting = "Restarting CorvPellixManager";
const char* const kRestartFailed = "Failed to gracefully restart CorvPellixManager";
const char* const kListenerStopping = "Connection listener thread is stopping";
const char* const kListenerEnded = "Connection listener thread ended with exception: %1%";
const char* const kResolveError = "Error in HandleResolve. Error: %1%: %2%";
const char* const kStartedListening = "Started listening at %1%:%2%";
const char* const kArmingFirstAccept = "Starting async call to listen for new connection with callback HandleAccept";
const char* const kArmingNextAccept = "Starting async call to listen for new connection";
const char* const kResolveSystemError = "Exception in HandleResolve. Error: system_error: %1%: %2%";
const char* const kResolveInterprocessError = "Exception in HandleResolve. Error: interprocess_exception: %1%: %2%";
const char* const kAcceptFailed = "Failed while listening for new connection. Error: %1%: %2%. Will retry after %3%.";
const char* const kClientConnecting = "Client is connecting";
const char* const kPeerRefused =
    "Refused a connection from 127.0.0.1:%1%, %2%: only this server's user and root may connect";
const char* const kClientConnected = "Client connected. %1% client(s) connected currently.";
const char* const kSystemErrorText = "system_error: %1%: %2%";
const char* const kInterprocessErrorText = "interprocess_exception: %1%: %2%";
const char* const kArmRetry = "Failed to start listening for new connection. Error: %1%. Will retry after %2%.";
const char* const kHandlerStarted = "Request handler thread started";
const char* const kHandlerStopping = "Request handler thread is stopping";
const char* const kHandlerFailed = "Request handler thread caught exception: %1%";
const char* const kClientDisconnected = "Client disconnected. %1% client(s) connected currently.";
const char* const kConnectionRefused =
    "Refusing connection since %1% client(s) are connected, the most this server accepts";
const char* const kMadeRoom =
    "Disconnecting the client that has gone longest without a request, for %1%, to make room for a new one: "
    "%2% client(s) are connected, the most this server accepts";
const char* const kLinesLeftOut = "Left %1% more line(s) like this one out of the log: %2%";
const char* const kConnectionLimitLowered =
    "Accepting at most %1% connections, since the soft limit of open files is %2%";
const char* const kStoppingServer = "Stopping server";
const char* const kWaitingForThreads = "Waiting for worker threads to finish";
const char* const kThreadsFinished = "Worker threads finished";
const char* const kStoppedServer = "Stopped server";
const char* const kDeleteRecordFailed = "Failed to delete the server's registry record: %1%";
const char* const kUnknownException = "Unknown exception";

// The server's share of the soft descriptor limit, at most kMaxConnections and at least one.
size_t ConnectionLimitFor(rlim_t softLimit) {
    if (softLimit == RLIM_INFINITY) {
        return kMaxConnections;
    }
    const rlim_t share = softLimit > kReservedDescriptors ? (softLimit - kReservedDescriptors) / kServersPerProcess : 0;
    return static_cast<size_t>(std::clamp<rlim_t>(share, 1, kMaxConnections));
}

int64_t MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

TcpServerImp::TcpServerImp(std::string registryName, bool eventServer, std::shared_ptr<PXSDKLog::ILogger> logger)
    : registryName_(std::move(registryName)),
      eventServer_(eventServer),
      endpoint_(boost::asio::ip::tcp::v4(), 0),
      acceptor_(listenerContext_),
      processId_(static_cast<uint64_t>(GetCurrentProcessId())),
      handlerThreads_(kDefaultHandlerThreads),
      idleTimeMs_(kDefaultIdleTimeMs),
      retryTimer_(listenerContext_),
      retryDelayMs_(kAcceptRetryDelayMs),
      roomTimer_(listenerContext_),
      logger_(std::move(logger)),
      registryKeeper_([this](const std::string& text, LogLevel level) { Log(text, level); }) {
    frameBudget_ = std::make_shared<UnfinishedFrameBudget>(kUnfinishedFrameBudget, kSmallFrame);
    for (int reason = 0; reason <= static_cast<int>(LimitedLine::MadeRoom); ++reason) {
        limitedLines_.push_back(std::make_unique<RateLimitedLine>(listenerContext_));
    }
    IpcServerInfoSharedMemory::CreateInstance(registryName_, logger_);
}

TcpServerImp::~TcpServerImp() {
    Stop();
}

bool TcpServerImp::Start(const std::string& serverName, const std::string& processName,
                         std::shared_ptr<IRequestHandler> requestHandler, int handlerThreads, int64_t idleTimeMs) {
    if (started_) {
        return true;
    }
    if (!serverName.empty()) {
        serverName_ = serverName;
    }
    if (!processName.empty()) {
        processName_ = processName;
    }
    if (requestHandler) {
        requestHandler_ = std::move(requestHandler);
    }
    if (handlerThreads > 0) {
        handlerThreads_ = handlerThreads;
    }
    if (idleTimeMs > 0) {
        idleTimeMs_ = idleTimeMs;
    }
    // Refused before anything is marked started, so that a later Start with a name works.
    if (serverName_.empty()) {
        return false;
    }
    // Throws when no shared directory can be had: resolved before anything is marked started,
    // so that the server is left startable.
    const std::string sharedDir = GetSharedDirText();
    started_ = true;
    connectionWork_.emplace(connectionContext_.get_executor());
    threads_ = std::make_shared<boost::thread_group>();
    Log(boost::str(boost::format(kSharedDirLine) % sharedDir), LogLevel::Info);
    Log(boost::str(boost::format(kStartingServer) % handlerThreads_), LogLevel::Info);
    rlimit descriptors{};
    maxConnections_ =
        getrlimit(RLIMIT_NOFILE, &descriptors) == 0 ? ConnectionLimitFor(descriptors.rlim_cur) : kMaxConnections;
    if (maxConnections_ < kMaxConnections) {
        Log(boost::str(boost::format(kConnectionLimitLowered) % maxConnections_ % descriptors.rlim_cur),
            maxConnections_ < kConnectionLimitWarningFloor ? LogLevel::Warn : LogLevel::Info);
    }
    registryKeeper_.Start(serverName_, processName_);
    threads_->create_thread([this] { ConnectionListenerThread(); });
    for (int32_t i = 0; i < handlerThreads_; ++i) {
        threads_->create_thread([this] { RequestHandlerThread(); });
    }
    return true;
}

bool TcpServerImp::Stop() {
    if (!started_) {
        return true;
    }
    Log(kStoppingServer, LogLevel::Info);
    stop_.exchange(true);
    listening_ = false;
    {
        std::lock_guard<std::recursive_mutex> lock(connectionsLock_);
        for (const auto& connection : connections_) {
            connection->Stop();
        }
        connections_.clear();
    }
    listenerContext_.stop();
    // The request-handler threads run the connections until each has ended on its strand and
    // nothing of theirs is left to run; then the loop returns and the threads finish.
    connectionWork_.reset();
    if (threads_) {
        Log(kWaitingForThreads, LogLevel::Info);
        threads_->join_all();
        threads_.reset();
        Log(kThreadsFinished, LogLevel::Info);
    }
    registryKeeper_.Stop();
    // Stop runs in the destructor too: a registry failure is logged, never thrown.
    try {
        if (auto registry = IpcServerInfoSharedMemory::GetInstance()) {
            registry->DeleteServerInfo(serverName_, processName_);
        }
    } catch (const std::exception& e) {
        Log(boost::str(boost::format(kDeleteRecordFailed) % e.what()), LogLevel::Error);
    }
    started_ = false;
    Log(kStoppedServer, LogLevel::Info);
    return true;
}

int TcpServerImp::PostEvent(const char* text, size_t size) {
    if (!started_) {
        return 102;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(connectionsLock_);
        if (connections_.empty()) {
            return 103;
        }
    }
    auto event = std::make_shared<IpcEvent>();
    event->message.assign(text, text + size);
    bool refused = false;
    std::lock_guard<std::recursive_mutex> lock(connectionsLock_);
    for (const auto& connection : connections_) {
        if (!connection->PostEvent(event)) {
            refused = true;
        }
    }
    return refused ? 101 : 0;
}

void TcpServerImp::SetQuitCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(quitCallbackLock_);
    quitCallback_ = std::move(callback);
}

void TcpServerImp::ConnectionListenerThread() {
    try {
        Log(kListenerStarted, LogLevel::Info);
        RunListenerLoop();
        Log(kListenerStopping, LogLevel::Info);
    } catch (const std::exception& e) {
        Log(boost::str(boost::format(kListenerEnded) % e.what()), LogLevel::Error);
    } catch (...) {
        Log(boost::str(boost::format(kListenerEnded) % kUnknownException), LogLevel::Error);
    }
}

void TcpServerImp::RunListenerLoop() {
    boost::asio::ip::tcp::resolver resolver(listenerContext_);
    resolver.async_resolve(
        kLoopbackAddress, "",
        [this](const boost::system::error_code& error, const boost::asio::ip::tcp::resolver::results_type& results) {
            HandleResolve(error, results);
        });
    int failures = 0;
    auto windowStart = Clock::now();
    while (failures < kMaxIoLoopFailures) {
        try {
            listenerContext_.run();
            break;
        } catch (const std::exception& e) {
            Log(boost::str(boost::format(kListenerFailed) % e.what()), LogLevel::Error);
        } catch (...) {
            Log(kListenerFailedUnknown, LogLevel::Error);
        }
        if (MillisecondsSince(windowStart) >= kIoLoopFailureWindowMs) {
            failures = 0;
            windowStart = Clock::now();
        }
        Log(boost::str(boost::format(kListenerRetryCount) % failures), LogLevel::Info);
        ++failures;
    }
    if (!stop_ && failures >= kMaxIoLoopFailures) {
        std::function<void()> callback = WaitForQuitCallback();
        if (callback) {
            callback();
        }
        Log(boost::str(boost::format(kListenerMaxErrors) % (callback ? kRestarting : kRestartFailed)), LogLevel::Error);
    }
}

// The host may set the quit callback late; give it a few seconds.
std::function<void()> TcpServerImp::WaitForQuitCallback() {
    const auto deadline = Clock::now() + kQuitCallbackWait;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(quitCallbackLock_);
            if (quitCallback_) {
                return quitCallback_;
            }
        }
        if (stop_ || Clock::now() >= deadline) {
            return {};
        }
        std::this_thread::sleep_for(kQuitCallbackLookInterval);
    }
}

void TcpServerImp::HandleResolve(const boost::system::error_code& error,
                                 const boost::asio::ip::tcp::resolver::results_type& results) {
    if (error || results.empty()) {
        const boost::system::error_code reported = error ? error : boost::asio::error::host_not_found;
        Log(boost::str(boost::format(kResolveError) % reported.value() % reported.message()), LogLevel::Error);
        return;
    }
    endpoint_ = results.begin()->endpoint();
    acceptor_.open(endpoint_.protocol());
    acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint_);
    acceptor_.listen(boost::asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    Log(boost::str(boost::format(kStartedListening) % acceptor_.local_endpoint().address().to_string() % port_),
        LogLevel::Info);
    registryKeeper_.Publish(port_);
    try {
        auto connection = MakeConnection();
        Log(kArmingFirstAccept, LogLevel::Info);
        listening_ = true;
        ArmAccept(connection);
    } catch (const boost::system::system_error& e) {
        Log(boost::str(boost::format(kResolveSystemError) % e.code().value() % e.what()), LogLevel::Warn);
    } catch (const boost::interprocess::interprocess_exception& e) {
        Log(boost::str(boost::format(kResolveInterprocessError) % e.get_error_code() % e.what()), LogLevel::Error);
    }
}

std::shared_ptr<TcpServerConnection> TcpServerImp::MakeConnection() {
    return std::make_shared<TcpServerConnection>(connectionContext_, serverName_, port_, eventServer_, requestHandler_,
                                                 idleTimeMs_, logger_, frameBudget_);
}

void TcpServerImp::ArmAccept(const std::shared_ptr<TcpServerConnection>& connection) {
    acceptor_.async_accept(connection->Socket(), [this, connection](const boost::system::error_code& error) {
        HandleAccept(connection, error);
    });
}

void TcpServerImp::HandleAccept(std::shared_ptr<TcpServerConnection> connection,
                                const boost::system::error_code& error) {
    if (error) {
        Log(boost::str(boost::format(kAcceptFailed) % error.value() % error.message() %
                       StdUtil::FormatDuration(retryDelayMs_)),
            LogLevel::Error);
        RetryLater([this, connection] {
            Log(kArmingFirstAccept, LogLevel::Info);
            ArmAccept(connection);
        });
        return;
    }
    retryDelayMs_ = kAcceptRetryDelayMs;
    // Any local account may reach the loopback port and knows the products' key. The look-up
    // costs one query that the kernel answers at once, and is bounded where it cannot be asked.
    // A peer that has gone already is simply closed: it is nobody's any more.
    const auto owner = Platform::TcpPeerOwner(connection->Socket().native_handle());
    if (owner.state == Platform::TcpOwnerLookup::State::Gone) {
        connection->Refuse();
        ArmNextAccept(false);
        return;
    }
    if (!owner.IsOwned() || !Platform::IsOwnUserOrRoot(owner.uid)) {
        boost::system::error_code ignored;
        RefuseConnection(connection, owner.IsOwned() ? LimitedLine::OtherUser : LimitedLine::OwnerNotFound,
                         boost::str(boost::format(kPeerRefused) % connection->Socket().remote_endpoint(ignored).port() %
                                    (owner.IsOwned() ? "owned by uid " + std::to_string(owner.uid)
                                                     : std::string("whose owner was not found"))));
        return;
    }
    Log(kClientConnecting, LogLevel::Info);
    // A reply that the socket takes only in parts would otherwise wait, with Nagle's algorithm,
    // for the peer's delayed acknowledgement of the first part (tens of milliseconds).
    boost::system::error_code ignored;
    connection->Socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    Admit(connection, Clock::now() + kRoomWait);
}

// On the listener thread: takes the accepted connection into the table and arms the next
// accept, or refuses it when no connection can make room. While too many dropped connections
// still wait to be closed, it asks again a moment later, until `giveUpAt`: accepting pauses
// meanwhile, so the connections behind it wait in the kernel's queue instead of being refused.
void TcpServerImp::Admit(const std::shared_ptr<TcpServerConnection>& connection, Clock::time_point giveUpAt) {
    size_t count = 0;
    Room room = Room::None;
    {
        std::lock_guard<std::recursive_mutex> lock(connectionsLock_);
        // Stop may have ended the connections a moment ago; a client accepted after that
        // would otherwise stay open until the server is destroyed.
        if (!stop_) {
            room = MakeRoomFor(count);
        }
        if (room == Room::Made) {
            connections_.push_back(connection);
            count = connections_.size();
        }
    }
    if (stop_) {
        connection->Refuse();
        return;
    }
    if (room == Room::AfterClosing && Clock::now() < giveUpAt) {
        roomTimer_.expires_after(kRoomPoll);
        roomTimer_.async_wait([this, connection, giveUpAt](const boost::system::error_code& error) {
            if (error) {
                connection->Refuse();
                return;
            }
            Admit(connection, giveUpAt);
        });
        return;
    }
    if (room != Room::Made) {
        RefuseConnection(connection, LimitedLine::Full, boost::str(boost::format(kConnectionRefused) % count));
        return;
    }
    connection->Start([this](const std::shared_ptr<TcpServerConnection>& ended) { ConnectionEnded(ended); });
    Log(boost::str(boost::format(kClientConnected) % count), LogLevel::Info);
    registryKeeper_.ConnectionOpened();
    ArmNextAccept();
}

// Under the connections' lock: whether the table has a place for one more connection, dropping
// the connection that has gone longest without a request when it is full. A connection whose
// request is being handled, or whose poll is parked, keeps its place. A dropped connection
// keeps its descriptor until a request-handler thread has closed it: while too many wait for
// that, the place is there only once they are closed. `count` is the number of connections
// that the table holds.
TcpServerImp::Room TcpServerImp::MakeRoomFor(size_t& count) {
    count = connections_.size();
    size_t closing = 0;
    std::shared_ptr<TcpServerConnection> longestWithoutRequest;
    for (const auto& connection : connections_) {
        if (connection->IsStopped()) {
            ++closing;
        } else if (!connection->IsServingARequest() &&
                   (!longestWithoutRequest ||
                    connection->LastRequestTime() < longestWithoutRequest->LastRequestTime())) {
            longestWithoutRequest = connection;
        }
    }
    if (count - closing < maxConnections_) {
        return count < maxConnections_ || closing < kClosingConnections ? Room::Made : Room::AfterClosing;
    }
    if (!longestWithoutRequest) {
        return Room::None;
    }
    if (closing >= kClosingConnections) {
        return Room::AfterClosing;
    }
    const auto quiet =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - longestWithoutRequest->LastRequestTime());
    LogRateLimited(LimitedLine::MadeRoom,
                   boost::str(boost::format(kMadeRoom) % StdUtil::FormatDuration(quiet.count()) % (count - closing)));
    // It leaves the table when its strand has closed it, as any connection that ends.
    longestWithoutRequest->Stop();
    return Room::Made;
}

void TcpServerImp::RefuseConnection(const std::shared_ptr<TcpServerConnection>& connection, LimitedLine kind,
                                    const std::string& line) {
    LogRateLimited(kind, line);
    connection->Refuse();
    ArmNextAccept(false);
}

// On the listener thread: writes the line unless one of its kind was written within the
// interval; the lines left out are counted, and the count is written when the interval ends.
void TcpServerImp::LogRateLimited(LimitedLine which, const std::string& line) {
    RateLimitedLine& kind = *limitedLines_[static_cast<size_t>(which)];
    const auto now = Clock::now();
    if (now >= kind.quietUntil) {
        Log(line, LogLevel::Warn);
        kind.quietUntil = now + kRefusalLineInterval;
        return;
    }
    kind.lastLeftOut = line;
    if (kind.leftOut++ != 0) {
        return;
    }
    kind.timer.expires_at(kind.quietUntil);
    kind.timer.async_wait([this, &kind](const boost::system::error_code& error) {
        if (error || kind.leftOut == 0) {
            return;
        }
        Log(boost::str(boost::format(kLinesLeftOut) % kind.leftOut % kind.lastLeftOut), LogLevel::Warn);
        kind.leftOut = 0;
        kind.quietUntil = Clock::now() + kRefusalLineInterval;
    });
}

// `announce` is false after a connection that was not taken: a flood of them would write a
// line each.
void TcpServerImp::ArmNextAccept(bool announce) {
    std::string errorText;
    try {
        auto connection = MakeConnection();
        if (announce) {
            Log(kArmingNextAccept, LogLevel::Info);
        }
        ArmAccept(connection);
        return;
    } catch (const boost::system::system_error& e) {
        errorText = boost::str(boost::format(kSystemErrorText) % e.code().value() % e.what());
    } catch (const boost::interprocess::interprocess_exception& e) {
        errorText = boost::str(boost::format(kInterprocessErrorText) % e.get_error_code() % e.what());
    }
    Log(boost::str(boost::format(kArmRetry) % errorText % StdUtil::FormatDuration(retryDelayMs_)), LogLevel::Error);
    RetryLater([this] { ArmNextAccept(); });
}

// Runs `retry` on the listener thread after the current delay and doubles the delay for the
// next failure; a stopping server's I/O loop ends the wait at once.
void TcpServerImp::RetryLater(std::function<void()> retry) {
    retryTimer_.expires_after(std::chrono::milliseconds(retryDelayMs_));
    retryDelayMs_ = std::min(retryDelayMs_ * 2, kAcceptRetryDelayLimitMs);
    retryTimer_.async_wait([this, retry = std::move(retry)](const boost::system::error_code& error) {
        if (!error && !stop_) {
            retry();
        }
    });
}

void TcpServerImp::RequestHandlerThread() {
    Log(kHandlerStarted, LogLevel::Info);
    while (!stop_) {
        try {
            // Returns only once Stop has let go of the work guard and every connection has ended.
            connectionContext_.run();
        } catch (const std::exception& e) {
            Log(boost::str(boost::format(kHandlerFailed) % e.what()), LogLevel::Error);
        } catch (...) {
            Log(boost::str(boost::format(kHandlerFailed) % kUnknownException), LogLevel::Error);
        }
    }
    Log(kHandlerStopping, LogLevel::Info);
}

void TcpServerImp::ConnectionEnded(const std::shared_ptr<TcpServerConnection>& connection) {
    size_t count = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(connectionsLock_);
        auto found = std::find(connections_.begin(), connections_.end(), connection);
        if (found == connections_.end()) {
            // Stop has taken the connections already.
            return;
        }
        connections_.erase(found);
        count = connections_.size();
    }
    registryKeeper_.ConnectionClosed();
    Log(boost::str(boost::format(kClientDisconnected) % count), LogLevel::Info);
}

void TcpServerImp::Log(const std::string& text, PXSDKLog::LogLevel level) {
    if (logger_ && logger_->IsEnabledFor(level)) {
        Log(StdUtil::Utf8ToWide(text), level);
    }
}

void TcpServerImp::Log(const std::wstring& text, PXSDKLog::LogLevel level) {
    if (!logger_ || !logger_->IsEnabledFor(level)) {
        return;
    }
    const std::wstring line = boost::str(boost::wformat(L"%1%: %2%") % LogPrefix() % text);
    logger_->Log(line.c_str(), level);
}

std::wstring TcpServerImp::LogPrefix() const {
    return StdUtil::Utf8ToWide(boost::str(boost::format("%1%:%2%:%3%:%4%") % (eventServer_ ? "EventServer" : "Server") %
                                          serverName_ % processId_ % port_.load()));
}

}  // namespace Corvanta::Ipc
