#include "ipc/tcp_server_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/format.hpp>
#include <boost/system/system_error.hpp>

#include "foundation/text_utils.h"
#include "ipc/message_log.h"
#include "platform/win_process.h"

namespace Corvanta::Ipc {

namespace {

using PXSDKLog::LogLevel;
using Clock = std::chrono::steady_clock;


constexpr size_t kReadChunkSize = 4096;
constexpr int64_t kEventWaitMs = 10000;
// A poll's wait is cut into slices so that an event or a stop whose signal was missed (the
// event stores none) is noticed within one slice.
constexpr int64_t kEventWaitSliceMs = 50;
// Once a header has arrived, the rest of the frame and the reply must make progress within
// this time; a peer that stalls longer is disconnected. Any message of the protocol crosses
// the loopback in far less.
constexpr int kTransferStallLimitMs = 30000;
constexpr int kSocketWaitSliceMs = 100;

const char* const kTryReadingHeader = "Try reading header from socket";
const char* const kNoDataToRead = "No data to read in socket";
const char* const kIdleDisconnect = "Disconnecting client since connection has been idle for %1%";
const char* const kPeerClosed =
    "Disconnecting client since client closed the connection. Error: %1%: %2%";
const char* const kReadFailed = "Disconnecting client since read failed with error %1%: %2%";
const char* const kHeaderSizeMismatch = "Did not read expected size. Expected to read %1%, but read %2%.";
const char* const kMessageTooLarge =
    "Disconnecting client since message size %1% exceeds the maximum message size %2%";
const char* const kProcessingSystemError =
    "Exception in TcpServerConnection::ProcessIfDataAvailable: %1%: %2%";
const char* const kProcessingException = "Exception in TcpServerConnection::ProcessIfDataAvailable: %1%";
const char* const kProcessingUnknownException =
    "Unknown exception in TcpServerConnection::ProcessIfDataAvailable";
const char* const kRequestFinishedFailed = "Exception in IRequestHandler::RequestFinished: %1%";
const char* const kNoEventBeginWaiting = "No event in event queue. Begin waiting %1% for events.";
const char* const kFinishedWaiting = "Finished waiting for events. %1%.";
const char* const kEventFound = "Event found in queue";
const char* const kNoEventFound = "No event found in queue";
const char* const kWriteFailed = "Failed to write to socket. Error: %1%: %2%";
const char* const kWaitForEventsFailed = "TcpServerConnection::WaitForEvents()";
const char* const kPostingEvent = "Posting event to queue: %1%";
const char* const kShutdownFailed =
    "Failed to shutdown socket in TcpServerConnection::Stop. Error: %1%: %2%";
const char* const kUnknownException = "Unknown exception";

const char* const kReadPayloadLine =
    "Read %1% from socket (%2% bytes, sig: %3%). Payload:\nHeader: Header size: %4%, Flag: %5%, "
    "Version: %6%, Message size: %7%\nMessage: %8%";
const char* const kReadShortLine = "Read %1% from socket (%2% bytes, sig: %3%)";
const char* const kWritePayloadLine =
    "Writing %1% to socket (%2% bytes, sig: %3%). Payload:\nHeader: Header size: %4%, Flag: %5%, "
    "Version: %6%, Message size: %7%\nMessage: %8%";
const char* const kWriteShortLine = "Writing %1% to socket (%2% bytes, sig: %3%)";

int64_t SteadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

std::string SystemErrorText(const boost::system::error_code& error)
{
    if (!error) {
        return kUnknownException;
    }
    return boost::system::system_error(error).what();
}

bool IsPeerClosed(const boost::system::error_code& error)
{
    return error == boost::asio::error::connection_aborted ||
           error == boost::asio::error::connection_reset || error == boost::asio::error::eof;
}

bool IsWouldBlock(const boost::system::error_code& error)
{
    return error == boost::asio::error::would_block || error == boost::asio::error::try_again;
}

// Waits until the socket is readable (or writable) for at most the stall limit, looking at
// the stopping flag between slices. Stop's shutdown of the socket also ends the wait.
boost::system::error_code WaitForSocket(int descriptor, short events,
                                        const std::atomic<bool>& stopping)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(kTransferStallLimitMs);
    pollfd entry{descriptor, events, 0};
    while (!stopping) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return boost::asio::error::timed_out;
        }
        entry.revents = 0;
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), kSocketWaitSliceMs)));
        if (ready > 0) {
            return {};
        }
        if (ready < 0 && errno != EINTR) {
            return {errno, boost::system::system_category()};
        }
    }
    return {};
}

std::string VersionText(const MessageHeader& header)
{
    return std::string(header.version, strnlen(header.version, sizeof(header.version)));
}

}  // namespace

TcpServerConnection::TcpServerConnection(std::string serverName, uint32_t port, bool eventServer,
                                         std::shared_ptr<IRequestHandler> requestHandler,
                                         int64_t idleTimeMs,
                                         std::shared_ptr<PXSDKLog::ILogger> logger)
    : serverName_(std::move(serverName)),
      port_(port),
      processId_(static_cast<uint64_t>(GetCurrentProcessId())),
      eventServer_(eventServer),
      socket_(ioContext_),
      eventQueue_(std::make_shared<StdUtil::StdSafeQueue<std::shared_ptr<IpcEvent>>>()),
      requestHandler_(std::move(requestHandler)),
      idleTimeMs_(idleTimeMs),
      logger_(std::move(logger))
{
}

TcpServerConnection::~TcpServerConnection() = default;

void TcpServerConnection::ProcessIfDataAvailable()
{
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true)) {
        return;
    }
    struct VisitEnd {
        TcpServerConnection& connection;
        ~VisitEnd() { connection.EndVisit(); }
    } visitEnd{*this};

    std::string requestKey;
    try {
        MessageHeader header = MakeMessageHeader();
        std::vector<char> message;
        if (ReadMessage(header, message)) {
            MessageHeader replyHeader = MakeMessageHeader();
            std::vector<char> reply;
            HandleMessage(header, message, replyHeader, reply, requestKey);
            if ((header.flag & kFlagReplyWanted) != 0 && !stopping_ && !disconnected_) {
                replyHeader.messageSize = reply.size();
                WriteMessage(replyHeader, reply);
            }
            // Requests without the reply flag are counted out too, so that the request
            // service's set of requests in flight can empty.
            FinishRequest(requestKey);
        }
    } catch (const boost::system::system_error& e) {
        const boost::system::error_code& code = e.code();
        AbandonFrame(requestKey, [&] {
            const std::string codeText = std::string(code.category().name()) + ":" + std::to_string(code.value());
            return boost::str(boost::format(kProcessingSystemError) % codeText % e.what());
        });
    } catch (const std::exception& e) {
        AbandonFrame(requestKey, [&] { return boost::str(boost::format(kProcessingException) % e.what()); });
    } catch (...) {
        AbandonFrame(requestKey, [] { return std::string(kProcessingUnknownException); });
    }
}

// A frame whose processing failed ends the connection: what the peer sends next could not be
// told apart from the rest of the failed frame.
void TcpServerConnection::AbandonFrame(std::string& requestKey, const std::function<std::string()>& line)
{
    disconnected_ = true;
    FinishRequest(requestKey);
    try {
        Log(line(), LogLevel::Error);
    } catch (...) {
    }
}

void TcpServerConnection::EndVisit()
{
    // A finished connection tells its peer at once rather than when the server lets it go.
    if (disconnected_) {
        CloseSocket();
    }
    busy_ = false;
    // Stop leaves closing the socket to the visiting thread while a visit is under way.
    if (stopping_) {
        CloseSocketIfIdle();
    }
}

void TcpServerConnection::FinishRequest(std::string& requestKey)
{
    if (requestKey.empty() || !requestHandler_) {
        return;
    }
    std::string key = std::move(requestKey);
    requestKey.clear();
    try {
        requestHandler_->RequestFinished(std::move(key));
    } catch (const std::exception& e) {
        try {
            Log(boost::str(boost::format(kRequestFinishedFailed) % e.what()), LogLevel::Error);
        } catch (...) {
        }
    } catch (...) {
        try {
            Log(boost::str(boost::format(kRequestFinishedFailed) % kUnknownException), LogLevel::Error);
        } catch (...) {
        }
    }
}

bool TcpServerConnection::ReadMessage(MessageHeader& header, std::vector<char>& message)
{
    try {
        if (!socket_.non_blocking()) {
            socket_.non_blocking(true);
        }
        Log(kTryReadingHeader, LogLevel::Trace);
        boost::system::error_code error;
        auto* headerBytes = reinterpret_cast<char*>(&partialHeader_);
        const size_t arrived = BoundedRead(headerBytes + partialHeaderBytes_,
                                           kMessageHeaderSize - partialHeaderBytes_, false, error);
        partialHeaderBytes_ += arrived;
        if (stopping_) {
            return false;
        }
        if (error) {
            if (IsWouldBlock(error)) {
                Log(kNoDataToRead, LogLevel::Trace);
                if (arrived > 0) {
                    // Part of a header came: the peer is active, the rest follows later.
                    idleClockRunning_ = false;
                    return false;
                }
                if (idleClockRunning_) {
                    const int64_t idleMs = (SteadyNowNs() - idleClockStart_) / 1000000;
                    if (idleMs >= idleTimeMs_) {
                        Log(boost::str(boost::format(kIdleDisconnect) % StdUtil::FormatDuration(idleTimeMs_)), LogLevel::Info);
                        disconnected_ = true;
                        idleClockRunning_ = false;
                    }
                } else {
                    idleClockStart_ = SteadyNowNs();
                    idleClockRunning_ = true;
                }
                return false;
            }
            LogReadFailure(error);
            disconnected_ = true;
            idleClockRunning_ = false;
            return false;
        }

        std::memcpy(&header, &partialHeader_, sizeof(header));
        const size_t headerBytesRead = partialHeaderBytes_;
        partialHeaderBytes_ = 0;
        if (header.headerSize != headerBytesRead) {
            Log(boost::str(boost::format(kHeaderSizeMismatch) % header.headerSize % headerBytesRead), LogLevel::Error);
            // The bytes that this header announced would be read as the next header.
            disconnected_ = true;
            return false;
        }
        idleClockRunning_ = false;
        if (header.messageSize > kMaxMessageSize) {
            Log(boost::str(boost::format(kMessageTooLarge) % header.messageSize % kMaxMessageSize), LogLevel::Error);
            disconnected_ = true;
            return false;
        }

        message.resize(header.messageSize);
        const size_t messageBytesRead = BoundedRead(message.data(), message.size(), true, error);
        if (stopping_) {
            return false;
        }
        if (error) {
            LogReadFailure(error);
            disconnected_ = true;
            return false;
        }
        LogMessageTransfer(false, header, message, headerBytesRead + messageBytesRead);
        return true;
    } catch (const boost::system::system_error& e) {
        Log(boost::str(boost::format(kReadFailed) % e.code().value() % e.what()), LogLevel::Info);
        disconnected_ = true;
        return false;
    }
}

size_t TcpServerConnection::BoundedRead(char* data, size_t size, bool waitForData,
                                        boost::system::error_code& error)
{
    error.clear();
    size_t total = 0;
    while (!error && !stopping_ && total < size) {
        const size_t chunk = std::min(size - total, kReadChunkSize);
        total += socket_.read_some(boost::asio::buffer(data + total, chunk), error);
        if (waitForData && IsWouldBlock(error)) {
            error = WaitForSocket(socket_.native_handle(), POLLIN, stopping_);
        }
    }
    return total;
}

void TcpServerConnection::LogReadFailure(const boost::system::error_code& error)
{
    const char* format = IsPeerClosed(error) ? kPeerClosed : kReadFailed;
    Log(boost::str(boost::format(format) % error.value() % SystemErrorText(error)), LogLevel::Info);
}

bool TcpServerConnection::HandleMessage(const MessageHeader& header,
                                        const std::vector<char>& message,
                                        MessageHeader& replyHeader, std::vector<char>& reply,
                                        std::string& requestKey)
{
    reply.clear();
    if ((header.flag & kFlagEventPoll) != 0) {
        std::shared_ptr<IpcEvent> event;
        eventsSeenByPoll_ = eventsPosted_;
        if (!eventQueue_->TryPop(event)) {
            Log(boost::str(boost::format(kNoEventBeginWaiting) % StdUtil::FormatDuration(kEventWaitMs)), LogLevel::Trace);
            const bool woken = WaitForEvents(kEventWaitMs);
            Log(boost::str(boost::format(kFinishedWaiting) % (woken ? kEventFound : kNoEventFound)), LogLevel::Trace);
            if (woken) {
                eventQueue_->TryPop(event);
            }
        }
        if (event) {
            reply = event->message;
        } else {
            replyHeader.flag = kFlagNoEvent;
        }
        return true;
    }
    if (!requestHandler_) {
        return false;
    }
    requestHandler_->HandleRequest(message, (header.flag & kFlagReplyWanted) != 0, reply, requestKey);
    return true;
}

bool TcpServerConnection::WriteMessage(const MessageHeader& header, const std::vector<char>& message)
{
    const size_t headerBytes = std::min<uint64_t>(header.headerSize, sizeof(header));
    LogMessageTransfer(true, header, message, header.headerSize + message.size());
    boost::system::error_code error;
    size_t sent = SendAll(reinterpret_cast<const char*>(&header), headerBytes, error);
    if (!error) {
        sent += SendAll(message.data(), message.size(), error);
    }
    if (error) {
        Log(boost::str(boost::format(kWriteFailed) % error.value() % SystemErrorText(error)), LogLevel::Warn);
        // A peer that stops reading its replies would hold a handler thread for good.
        if (error == boost::asio::error::timed_out) {
            disconnected_ = true;
        }
        return false;
    }
    return sent >= header.headerSize + message.size();
}

size_t TcpServerConnection::SendAll(const char* data, size_t size, boost::system::error_code& error)
{
    error.clear();
    try {
        if (!socket_.non_blocking()) {
            socket_.non_blocking(true);
        }
    } catch (const boost::system::system_error& e) {
        error = e.code();
        return 0;
    }
    size_t total = 0;
    while (!error && total < size) {
        total += socket_.send(boost::asio::buffer(data + total, size - total), 0, error);
        if (IsWouldBlock(error)) {
            error = WaitForSocket(socket_.native_handle(), POLLOUT, stopping_);
            if (!error && stopping_) {
                error = boost::asio::error::operation_aborted;
            }
        }
    }
    return total;
}

bool TcpServerConnection::WaitForEvents(int64_t milliseconds)
{
    try {
        const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            if (stopping_ || eventsPosted_ != eventsSeenByPoll_) {
                return true;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            event_.Wait(std::min<int64_t>(left.count(), kEventWaitSliceMs));
        }
    } catch (...) {
        Log(kWaitForEventsFailed, LogLevel::Error);
        return false;
    }
}

bool TcpServerConnection::PostEvent(std::shared_ptr<IpcEvent> event)
{
    if (requestHandler_) {
        return false;
    }
    if (logger_ && logger_->IsEnabledFor(LogLevel::Debug)) {
        Log(boost::str(boost::format(kPostingEvent) % PrepareMessageForLog(event->message)), LogLevel::Debug);
    }
    eventQueue_->Push(event);
    ++eventsPosted_;
    event_.Signal();
    return true;
}

void TcpServerConnection::Stop()
{
    stopping_.exchange(true);
    event_.Signal();
    disconnected_ = true;
    boost::system::error_code error;
    {
        std::lock_guard<std::mutex> lock(socketLock_);
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    }
    // A socket whose peer has gone, or that is closed already, has nothing left to shut down.
    if (error && error != boost::asio::error::not_connected &&
        error != boost::asio::error::bad_descriptor) {
        Log(boost::str(boost::format(kShutdownFailed) % error.value() % error.message()), LogLevel::Warn);
    }
    CloseSocketIfIdle();
}

// Closes the socket unless a handler thread is inside a call on it; that thread closes it when
// it leaves, so that the descriptor is never released while a call may still use it.
void TcpServerConnection::CloseSocketIfIdle()
{
    bool expected = false;
    if (busy_.compare_exchange_strong(expected, true)) {
        CloseSocket();
        busy_ = false;
    }
}

void TcpServerConnection::CloseSocket()
{
    std::lock_guard<std::mutex> lock(socketLock_);
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void TcpServerConnection::LogMessageTransfer(bool write, const MessageHeader& header,
                                             const std::vector<char>& message, size_t byteCount)
{
    if (!logger_) {
        return;
    }
    const char* what = write ? (eventServer_ ? "event" : "response")
                             : (eventServer_ ? "event poll" : "message");
    if (logger_->IsEnabledFor(LogLevel::Trace)) {
        Log(boost::str(boost::format(write ? kWritePayloadLine : kReadPayloadLine) % what % byteCount %
                       ComputeCrc32(message) % header.headerSize % header.flag % VersionText(header) %
                       header.messageSize % PrepareMessageForLog(message)),
            LogLevel::Trace);
    } else if (logger_->IsEnabledFor(LogLevel::Debug)) {
        Log(boost::str(boost::format(write ? kWriteShortLine : kReadShortLine) % what % byteCount %
                       ComputeCrc32(message)),
            LogLevel::Debug);
    }
}

// Lines of a disabled level are not even formatted: idle connections are probed every
// millisecond and each probe has its trace lines.
void TcpServerConnection::Log(const std::string& text, PXSDKLog::LogLevel level)
{
    if (logger_ && logger_->IsEnabledFor(level)) {
        Log(StdUtil::Utf8ToWide(text), level);
    }
}

void TcpServerConnection::Log(const std::wstring& text, PXSDKLog::LogLevel level)
{
    if (!logger_ || !logger_->IsEnabledFor(level)) {
        return;
    }
    const std::wstring line = boost::str(boost::wformat(L"%1%: %2%") % LogPrefix() % text);
    logger_->Log(line.c_str(), level);
}

std::wstring TcpServerConnection::LogPrefix() const
{
    const std::string prefix =
        boost::str(boost::format("%1%:%2%:%3%:%4%:%5$#x") % (eventServer_ ? "EventServer" : "Server") %
                   serverName_ % processId_ % port_ % reinterpret_cast<uintptr_t>(this));
    return StdUtil::Utf8ToWide(prefix);
}

}  // namespace Corvanta::Ipc
