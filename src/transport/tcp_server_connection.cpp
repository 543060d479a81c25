#include "transport/tcp_server_connection.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cstring>
#include <functional>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/format.hpp>
#include <boost/system/system_error.hpp>

#include "foundation/text_utils.h"
#include "platform/win_process.h"
#include "transport/message_log.h"

namespace Corvanta::Ipc {

namespace {

using PXSDKLog::LogLevel;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunkSize = 64 * 1024;
constexpr int64_t kEventWaitMs = 10000;
// A frame, from its first byte to the last byte of its reply, may take this long plus one
// second per MiB of its message and of its reply; a peer that is slower is disconnected. Any
// message of the protocol crosses the loopback in far less.
constexpr auto kFrameTimeLimit = std::chrono::seconds(30);
constexpr uint64_t kFrameBytesPerSecond = 1024 * 1024;
// A message buffer larger than this is released after its frame rather than kept for the next.
constexpr size_t kKeptBufferSize = 64 * 1024;
// Events queued for a connection that does not poll; beyond this the oldest are dropped. A
// product that polls takes each event within moments.
constexpr size_t kMaxQueuedEvents = 128;

const char* const kTryReadingHeader = "Try reading header from socket";
const char* const kNoDataToRead = "No data to read in socket";
const char* const kIdleDisconnect = "Disconnecting client since connection has been idle for %1%";
const char* const kPeerClosed = "Disconnecting client since client closed the connection. Error: %1%: %2%";
const char* const kReadFailed = "Disconnecting client since read failed with error %1%: %2%";
const char* const kHeaderSizeMismatch = "Did not read expected size. Expected to read %1%, but read %2%.";
const char* const kMessageTooLarge = "Disconnecting client since message size %1% exceeds the maximum message size %2%";
const char* const kProcessingSystemError = "Exception in TcpServerConnection::ProcessIfDataAvailable: %1%: %2%";
const char* const kProcessingException = "Exception in TcpServerConnection::ProcessIfDataAvailable: %1%";
const char* const kProcessingUnknownException = "Unknown exception in TcpServerConnection::ProcessIfDataAvailable";
const char* const kRequestFinishedFailed = "Exception in IRequestHandler::RequestFinished: %1%";
const char* const kNoEventBeginWaiting = "No event in event queue. Begin waiting %1% for events.";
const char* const kFinishedWaiting = "Finished waiting for events. %1%.";
const char* const kEventFound = "Event found in queue";
const char* const kNoEventFound = "No event found in queue";
const char* const kWriteFailed = "Failed to write to socket. Error: %1%: %2%";
const char* const kPostingEvent = "Posting event to queue: %1%";
const char* const kDroppingEvents =
    "Dropping the oldest events queued for this connection, which has %1% events waiting for a poll";
const char* const kBudgetExceeded =
    "Disconnecting the clients holding the largest unfinished frames, since the server's unfinished frames "
    "hold more than %2% bytes: %1% client(s) since the last such line";
const char* const kShutdownFailed = "Failed to shutdown socket in TcpServerConnection::Stop. Error: %1%: %2%";
const char* const kUnknownException = "Unknown exception";

const char* const kReadPayloadLine =
    "Read %1% from socket (%2% bytes, sig: %3%). Payload:\nHeader: Header size: %4%, Flag: %5%, "
    "Version: %6%, Message size: %7%\nMessage: %8%";
const char* const kReadShortLine = "Read %1% from socket (%2% bytes, sig: %3%)";
const char* const kWritePayloadLine =
    "Writing %1% to socket (%2% bytes, sig: %3%). Payload:\nHeader: Header size: %4%, Flag: %5%, "
    "Version: %6%, Message size: %7%\nMessage: %8%";
const char* const kWriteShortLine = "Writing %1% to socket (%2% bytes, sig: %3%)";

std::string SystemErrorText(const boost::system::error_code& error) {
    if (!error) {
        return kUnknownException;
    }
    return boost::system::system_error(error).what();
}

bool IsPeerClosed(const boost::system::error_code& error) {
    return error == boost::asio::error::connection_aborted || error == boost::asio::error::connection_reset ||
           error == boost::asio::error::eof;
}

bool IsWouldBlock(const boost::system::error_code& error) {
    return error == boost::asio::error::would_block || error == boost::asio::error::try_again;
}

Clock::duration TransferTime(uint64_t bytes) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(kFrameBytesPerSecond)));
}

std::string VersionText(const MessageHeader& header) {
    return std::string(header.version, strnlen(header.version, sizeof(header.version)));
}

}  // namespace

TcpServerConnection::TcpServerConnection(boost::asio::io_context& context, std::string serverName, uint32_t port,
                                         bool eventServer, std::shared_ptr<IRequestHandler> requestHandler,
                                         int64_t idleTimeMs, std::shared_ptr<PXSDKLog::ILogger> logger,
                                         std::shared_ptr<UnfinishedFrameBudget> frameBudget)
    : serverName_(std::move(serverName)),
      port_(port),
      processId_(static_cast<uint64_t>(GetCurrentProcessId())),
      eventServer_(eventServer),
      strand_(boost::asio::make_strand(context)),
      socket_(context),
      timer_(context),
      lastRequest_(Clock::now().time_since_epoch().count()),
      frameBudget_(std::move(frameBudget)),
      requestHandler_(std::move(requestHandler)),
      idleTimeMs_(idleTimeMs),
      logger_(std::move(logger)) {}

TcpServerConnection::~TcpServerConnection() = default;

void TcpServerConnection::Start(EndedCallback ended) {
    lastRequest_ = Clock::now().time_since_epoch().count();
    boost::asio::post(strand_, [self = shared_from_this(), ended = std::move(ended)]() mutable {
        // A Stop that came first has ended the connection already.
        if (self->phase_ == Phase::Ended) {
            return;
        }
        self->ended_ = std::move(ended);
        self->Guarded([&] {
            self->socket_.non_blocking(true);
            self->SetLimit(Clock::now() + std::chrono::milliseconds(self->idleTimeMs_), Limit::Idle);
            self->WaitForData();
        });
    });
}

// Runs one step of the connection; whatever escapes it ends the connection, since what the
// peer sends next could not be told apart from the rest of the failed frame.
void TcpServerConnection::Guarded(const std::function<void()>& step) {
    assert(strand_.running_in_this_thread());
    std::function<std::string()> line;
    try {
        step();
        return;
    } catch (const boost::system::system_error& e) {
        const boost::system::error_code code = e.code();
        const std::string what = e.what();
        line = [code, what] {
            const std::string codeText = std::string(code.category().name()) + ":" + std::to_string(code.value());
            return boost::str(boost::format(kProcessingSystemError) % codeText % what);
        };
    } catch (const std::exception& e) {
        line = [what = std::string(e.what())] { return boost::str(boost::format(kProcessingException) % what); };
    } catch (...) {
        line = [] { return std::string(kProcessingUnknownException); };
    }
    try {
        Log(line(), LogLevel::Error);
    } catch (...) {
    }
    End();
}

void TcpServerConnection::WaitForData() {
    assert(strand_.running_in_this_thread());
    if (waitingForData_ || phase_ == Phase::Ended) {
        return;
    }
    waitingForData_ = true;
    socket_.async_wait(
        boost::asio::ip::tcp::socket::wait_read,
        boost::asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& error) {
            self->waitingForData_ = false;
            if (self->phase_ == Phase::Ended || error == boost::asio::error::operation_aborted) {
                return;
            }
            self->Guarded([&] {
                if (error) {
                    self->LogReadFailure(error);
                    self->End();
                    return;
                }
                self->ProcessIfDataAvailable();
            });
        }));
}

void TcpServerConnection::ProcessIfDataAvailable() {
    assert(strand_.running_in_this_thread());
    if (stopped_) {
        End();
        return;
    }
    switch (phase_) {
        case Phase::Parked:
            NoticePeerWhileParked();
            return;
        case Phase::Reading:
            break;
        default:
            // The next frame waits until the reply to this one is out.
            return;
    }
    switch (ReadMessage()) {
        case FrameRead::Whole:
            HandleFrame();
            break;
        case FrameRead::Incomplete:
            WaitForData();
            break;
        case FrameRead::Broken:
            End();
            break;
    }
}

// Takes what has arrived of the current frame without waiting.
TcpServerConnection::FrameRead TcpServerConnection::ReadMessage() {
    assert(strand_.running_in_this_thread());
    boost::system::error_code error;
    if (headerBytes_ < kMessageHeaderSize) {
        if (headerBytes_ == 0) {
            Log(kTryReadingHeader, LogLevel::Trace);
        }
        const size_t arrived = socket_.read_some(
            boost::asio::buffer(reinterpret_cast<char*>(&header_) + headerBytes_, kMessageHeaderSize - headerBytes_),
            error);
        if (arrived > 0 && headerBytes_ == 0) {
            frameDeadline_ = Clock::now() + kFrameTimeLimit;
            SetLimit(frameDeadline_, Limit::Frame);
        }
        headerBytes_ += arrived;
        if (headerBytes_ < kMessageHeaderSize) {
            return ReadStopped(error, headerBytes_ == 0);
        }
        if (header_.headerSize != headerBytes_) {
            Log(boost::str(boost::format(kHeaderSizeMismatch) % header_.headerSize % headerBytes_), LogLevel::Error);
            // The bytes that this header announced would be read as the next header.
            return FrameRead::Broken;
        }
        const uint64_t maxMessageSize = eventServer_ ? kMaxEventMessageSize : kMaxMessageSize;
        if (header_.messageSize > maxMessageSize) {
            Log(boost::str(boost::format(kMessageTooLarge) % header_.messageSize % maxMessageSize), LogLevel::Error);
            return FrameRead::Broken;
        }
        frameDeadline_ += TransferTime(header_.messageSize);
        SetLimit(frameDeadline_, Limit::Frame);
    }
    // The message grows as its bytes arrive: a peer that only announces a large one costs nothing.
    while (message_.size() < header_.messageSize) {
        // Dropped by another connection for the frame budget, say: what arrives is not wanted.
        if (stopped_) {
            return FrameRead::Broken;
        }
        const size_t have = message_.size();
        message_.resize(std::min<size_t>(header_.messageSize, have + kReadChunkSize));
        if (!HoldInBudget()) {
            return FrameRead::Broken;
        }
        const size_t arrived =
            socket_.read_some(boost::asio::buffer(message_.data() + have, message_.size() - have), error);
        message_.resize(have + arrived);
        if (error) {
            return ReadStopped(error, false);
        }
    }
    if (budgetHeld_ != 0) {
        frameBudget_->Release(this);
        budgetHeld_ = 0;
    }
    if ((header_.flag & kFlagReplyWanted) != 0) {
        lastRequest_ = Clock::now().time_since_epoch().count();
    }
    LogMessageTransfer(false, header_, message_, headerBytes_ + message_.size());
    return FrameRead::Whole;
}

// Counts the grown message buffer in the server's budget; false when this connection is to be
// dropped for it. Connections dropped besides are stopped from here. A small frame, as most
// requests are, is never dropped and so is not counted: the budget's lock stays off their path.
bool TcpServerConnection::HoldInBudget() {
    assert(strand_.running_in_this_thread());
    if (!frameBudget_ || message_.capacity() <= frameBudget_->SmallFrame() || message_.capacity() == budgetHeld_) {
        return true;
    }
    budgetHeld_ = message_.capacity();
    const auto overrun = frameBudget_->Hold(shared_from_this(), budgetHeld_);
    if (overrun.toWarnOf != 0) {
        Log(boost::str(boost::format(kBudgetExceeded) % overrun.toWarnOf % frameBudget_->Limit()), LogLevel::Warn);
    }
    bool self = false;
    for (const auto& connection : overrun.dropped) {
        if (connection.get() == this) {
            self = true;
        } else {
            connection->Stop();
        }
    }
    return !self;
}

// A read that ended before the frame was whole: the rest may simply not have come yet, or the
// peer has gone.
TcpServerConnection::FrameRead TcpServerConnection::ReadStopped(const boost::system::error_code& error,
                                                                bool nothingArrived) {
    assert(strand_.running_in_this_thread());
    if (!error || IsWouldBlock(error)) {
        if (nothingArrived) {
            Log(kNoDataToRead, LogLevel::Trace);
        }
        return FrameRead::Incomplete;
    }
    LogReadFailure(error);
    return FrameRead::Broken;
}

void TcpServerConnection::LogReadFailure(const boost::system::error_code& error) {
    const char* format = IsPeerClosed(error) ? kPeerClosed : kReadFailed;
    Log(boost::str(boost::format(format) % error.value() % SystemErrorText(error)), LogLevel::Info);
}

void TcpServerConnection::HandleFrame() {
    assert(strand_.running_in_this_thread());
    phase_ = Phase::Handling;
    replyHeader_ = MakeMessageHeader();
    reply_.clear();
    if ((header_.flag & kFlagEventPoll) != 0) {
        std::shared_ptr<IpcEvent> event = PopEvent();
        // The request server never has events: its polls are answered at once.
        if (!event && !requestHandler_) {
            ParkPoll();
            return;
        }
        AnswerPoll(event);
        return;
    }
    // The request handler may wait for the user; that time is not the peer's. No limit is
    // reached meanwhile, since the handler runs on the strand: the time is left out of the
    // frame's deadline when it returns.
    const auto frameTimeLeft = frameDeadline_ - Clock::now();
    // A frame that is not a poll has nothing to do on the event server but its empty reply.
    if (requestHandler_) {
        requestHandler_->HandleRequest(message_, (header_.flag & kFlagReplyWanted) != 0, reply_, requestKey_);
    }
    frameDeadline_ = Clock::now() + frameTimeLeft + TransferTime(reply_.size());
    WriteMessage();
}

void TcpServerConnection::ParkPoll() {
    assert(strand_.running_in_this_thread());
    Log(boost::str(boost::format(kNoEventBeginWaiting) % StdUtil::FormatDuration(kEventWaitMs)), LogLevel::Trace);
    phase_ = Phase::Parked;
    SetLimit(Clock::now() + std::chrono::milliseconds(kEventWaitMs), Limit::Poll);
    // Watching the socket tells when the peer goes away while its poll is parked.
    WaitForData();
}

void TcpServerConnection::AnswerPoll(const std::shared_ptr<IpcEvent>& event) {
    assert(strand_.running_in_this_thread());
    if (phase_ == Phase::Parked) {
        Log(boost::str(boost::format(kFinishedWaiting) % (event ? kEventFound : kNoEventFound)), LogLevel::Trace);
        phase_ = Phase::Handling;
        frameDeadline_ = Clock::now() + kFrameTimeLimit;
    }
    if (event) {
        reply_ = event->message;
    } else {
        replyHeader_.flag = kFlagNoEvent;
    }
    frameDeadline_ += TransferTime(reply_.size());
    WriteMessage();
}

void TcpServerConnection::EventQueued() {
    assert(strand_.running_in_this_thread());
    if (phase_ != Phase::Parked) {
        return;
    }
    if (auto event = PopEvent()) {
        AnswerPoll(event);
    }
}

std::shared_ptr<IpcEvent> TcpServerConnection::PopEvent() {
    std::lock_guard<std::mutex> lock(eventLock_);
    if (events_.empty()) {
        return nullptr;
    }
    std::shared_ptr<IpcEvent> event = std::move(events_.front());
    events_.pop_front();
    // A connection that polls again is warned of again when it next falls behind.
    droppingEvents_ = false;
    return event;
}

void TcpServerConnection::NoticePeerWhileParked() {
    assert(strand_.running_in_this_thread());
    char byte = 0;
    boost::system::error_code error;
    socket_.receive(boost::asio::buffer(&byte, 1), boost::asio::socket_base::message_peek, error);
    if (IsWouldBlock(error)) {
        WaitForData();
    } else if (error) {
        LogReadFailure(error);
        End();
    }
    // A next frame that has come already waits until the poll is answered.
}

void TcpServerConnection::WriteMessage() {
    assert(strand_.running_in_this_thread());
    if ((header_.flag & kFlagReplyWanted) == 0 || stopped_) {
        FinishFrame();
        return;
    }
    replyHeader_.messageSize = reply_.size();
    LogMessageTransfer(true, replyHeader_, reply_, replyHeader_.headerSize + reply_.size());
    phase_ = Phase::Writing;
    replyBytesSent_ = 0;
    SetLimit(frameDeadline_, Limit::Frame);
    ContinueWriting();
}

// Sends what is left of the header and the message, in one call as far as the socket takes
// them without waiting, and waits for room for the rest.
void TcpServerConnection::ContinueWriting() {
    assert(strand_.running_in_this_thread());
    const size_t headerBytes = sizeof(replyHeader_);
    boost::system::error_code error;
    while (!error && replyBytesSent_ < headerBytes + reply_.size()) {
        const size_t headerSent = std::min(replyBytesSent_, headerBytes);
        const size_t replySent = replyBytesSent_ - headerSent;
        const std::array<boost::asio::const_buffer, 2> parts = {
            boost::asio::buffer(reinterpret_cast<const char*>(&replyHeader_) + headerSent, headerBytes - headerSent),
            boost::asio::buffer(reply_.data() + replySent, reply_.size() - replySent)};
        replyBytesSent_ += socket_.send(parts, 0, error);
    }
    if (IsWouldBlock(error)) {
        socket_.async_wait(
            boost::asio::ip::tcp::socket::wait_write,
            boost::asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& waited) {
                if (self->phase_ != Phase::Writing || waited == boost::asio::error::operation_aborted) {
                    return;
                }
                self->Guarded([&] { self->ContinueWriting(); });
            }));
        return;
    }
    if (error) {
        // The connection stays until a read fails; the peer may only have shut down its reading side.
        Log(boost::str(boost::format(kWriteFailed) % error.value() % SystemErrorText(error)), LogLevel::Warn);
    }
    FinishFrame();
}

void TcpServerConnection::FinishFrame() {
    assert(strand_.running_in_this_thread());
    FinishRequest();
    headerBytes_ = 0;
    message_.clear();
    if (message_.capacity() > kKeptBufferSize) {
        std::vector<char>().swap(message_);
    }
    if (reply_.capacity() > kKeptBufferSize) {
        std::vector<char>().swap(reply_);
    }
    if (stopped_) {
        End();
        return;
    }
    phase_ = Phase::Reading;
    SetLimit(Clock::now() + std::chrono::milliseconds(idleTimeMs_), Limit::Idle);
    WaitForData();
}

// Every frame changes the limit a few times; the timer is moved only when the new deadline
// comes sooner, and one that fires early is set again, at most once per limit period.
void TcpServerConnection::SetLimit(Clock::time_point deadline, Limit limit) {
    assert(strand_.running_in_this_thread());
    limit_ = limit;
    limitDeadline_ = deadline;
    if (!timerArmed_ || deadline < timer_.expiry()) {
        ArmTimer(deadline);
    }
}

void TcpServerConnection::ArmTimer(Clock::time_point expiry) {
    assert(strand_.running_in_this_thread());
    timerArmed_ = true;
    timer_.expires_at(expiry);
    timer_.async_wait(
        boost::asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& error) {
            // A timer set again in the meantime has its own wait pending.
            if (error == boost::asio::error::operation_aborted || self->phase_ == Phase::Ended) {
                return;
            }
            self->timerArmed_ = false;
            self->Guarded([&] {
                if (Clock::now() < self->limitDeadline_) {
                    self->ArmTimer(self->limitDeadline_);
                } else {
                    self->LimitReached();
                }
            });
        }));
}

void TcpServerConnection::LimitReached() {
    assert(strand_.running_in_this_thread());
    switch (limit_) {
        case Limit::Idle:
            Log(boost::str(boost::format(kIdleDisconnect) % StdUtil::FormatDuration(idleTimeMs_)), LogLevel::Info);
            break;
        case Limit::Frame: {
            const boost::system::error_code timedOut = boost::asio::error::timed_out;
            if (phase_ == Phase::Writing) {
                Log(boost::str(boost::format(kWriteFailed) % timedOut.value() % SystemErrorText(timedOut)),
                    LogLevel::Warn);
            } else {
                LogReadFailure(timedOut);
            }
            break;
        }
        case Limit::Poll:
            AnswerPoll(nullptr);
            return;
    }
    End();
}

// Counts the request out of the request service once its frame is finished or the connection
// ends: its reply is out, or it wanted none. The transport does this for every request the
// handler gave a key, since only the transport knows when a request has been dealt with.
void TcpServerConnection::FinishRequest() {
    assert(strand_.running_in_this_thread());
    if (requestKey_.empty() || !requestHandler_) {
        return;
    }
    std::string key = std::move(requestKey_);
    requestKey_.clear();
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

bool TcpServerConnection::PostEvent(std::shared_ptr<IpcEvent> event) {
    if (requestHandler_) {
        return false;
    }
    if (logger_ && logger_->IsEnabledFor(LogLevel::Debug)) {
        Log(boost::str(boost::format(kPostingEvent) % PrepareMessageForLog(event->message)), LogLevel::Debug);
    }
    size_t dropped = 0;
    bool warn = false;
    {
        std::lock_guard<std::mutex> lock(eventLock_);
        events_.push_back(event);
        while (events_.size() > kMaxQueuedEvents) {
            events_.pop_front();
            ++dropped;
        }
        warn = dropped != 0 && !droppingEvents_;
        droppingEvents_ = droppingEvents_ || dropped != 0;
    }
    if (warn) {
        Log(boost::str(boost::format(kDroppingEvents) % kMaxQueuedEvents), LogLevel::Warn);
    }
    boost::asio::post(strand_, [self = shared_from_this()] { self->Guarded([&] { self->EventQueued(); }); });
    return true;
}

void TcpServerConnection::Stop() {
    stopped_ = true;
    boost::system::error_code error;
    {
        std::lock_guard<std::mutex> lock(socketLock_);
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    }
    // A socket whose peer has gone, or that is closed already, has nothing left to shut down.
    if (error && error != boost::asio::error::not_connected && error != boost::asio::error::bad_descriptor) {
        Log(boost::str(boost::format(kShutdownFailed) % error.value() % error.message()), LogLevel::Warn);
    }
    boost::asio::post(strand_, [self = shared_from_this()] { self->End(); });
}

void TcpServerConnection::Refuse() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void TcpServerConnection::End() {
    assert(strand_.running_in_this_thread());
    if (phase_ == Phase::Ended) {
        return;
    }
    phase_ = Phase::Ended;
    FinishRequest();
    if (budgetHeld_ != 0) {
        std::vector<char>().swap(message_);
        frameBudget_->Release(this);
        budgetHeld_ = 0;
    }
    boost::system::error_code ignored;
    timer_.cancel(ignored);
    // A finished connection tells its peer at once rather than when the server lets it go.
    {
        std::lock_guard<std::mutex> lock(socketLock_);
        socket_.close(ignored);
    }
    EndedCallback ended = std::move(ended_);
    ended_ = nullptr;
    if (ended) {
        ended(shared_from_this());
    }
}

void TcpServerConnection::LogMessageTransfer(bool write, const MessageHeader& header, const std::vector<char>& message,
                                             size_t byteCount) {
    if (!logger_) {
        return;
    }
    const char* what = write ? (eventServer_ ? "event" : "response") : (eventServer_ ? "event poll" : "message");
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

// Lines of a disabled level are not even formatted: every visit has its trace lines.
void TcpServerConnection::Log(const std::string& text, PXSDKLog::LogLevel level) {
    if (logger_ && logger_->IsEnabledFor(level)) {
        Log(StdUtil::Utf8ToWide(text), level);
    }
}

void TcpServerConnection::Log(const std::wstring& text, PXSDKLog::LogLevel level) {
    if (!logger_ || !logger_->IsEnabledFor(level)) {
        return;
    }
    const std::wstring line = boost::str(boost::wformat(L"%1%: %2%") % LogPrefix() % text);
    logger_->Log(line.c_str(), level);
}

std::wstring TcpServerConnection::LogPrefix() const {
    const std::string prefix =
        boost::str(boost::format("%1%:%2%:%3%:%4%:%5$#x") % (eventServer_ ? "EventServer" : "Server") % serverName_ %
                   processId_ % port_ % reinterpret_cast<uintptr_t>(this));
    return StdUtil::Utf8ToWide(prefix);
}

UnfinishedFrameBudget::Overrun UnfinishedFrameBudget::Hold(const std::shared_ptr<TcpServerConnection>& connection,
                                                           size_t bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    const auto entry = holders_.try_emplace(connection.get(), Holder{connection, 0, false}).first;
    held_ = held_ - entry->second.bytes + bytes;
    entry->second.bytes = bytes;
    Overrun overrun;
    if (held_ <= limit_) {
        return overrun;
    }
    // A dropped connection's bytes count until it has let them go, so that what the server
    // holds stays within the budget while request-handler threads come round to close them.
    size_t kept = 0;
    std::vector<std::pair<size_t, Holder*>> bySize;
    bySize.reserve(holders_.size());
    for (auto& [holder, held] : holders_) {
        if (!held.dropping) {
            kept += held.bytes;
            if (held.bytes > smallFrame_) {
                bySize.emplace_back(held.bytes, &held);
            }
        }
    }
    std::sort(bySize.begin(), bySize.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    size_t droppedNow = 0;
    for (const auto& [bytesHeld, holder] : bySize) {
        if (kept <= limit_ / 2) {
            break;
        }
        holder->dropping = true;
        kept -= bytesHeld;
        droppedNow += bytesHeld;
        if (auto dropping = holder->connection.lock()) {
            overrun.dropped.push_back(std::move(dropping));
        }
    }
    // While connections dropped before wait to let their bytes go, no connection may grow
    // beyond the budget with a frame that is not small: the one that grew is dropped too, and
    // lets go at once.
    if (held_ - droppedNow > limit_ && !entry->second.dropping && bytes > smallFrame_) {
        entry->second.dropping = true;
        overrun.dropped.push_back(connection);
    }
    droppedUnwarned_ += overrun.dropped.size();
    if (const auto now = Clock::now(); droppedUnwarned_ != 0 && now >= nextWarning_) {
        overrun.toWarnOf = std::exchange(droppedUnwarned_, 0);
        nextWarning_ = now + std::chrono::seconds(1);
    }
    return overrun;
}

void UnfinishedFrameBudget::Release(const TcpServerConnection* connection) {
    std::lock_guard<std::mutex> lock(lock_);
    if (auto found = holders_.find(connection); found != holders_.end()) {
        held_ -= found->second.bytes;
        holders_.erase(found);
    }
}

}  // namespace Corvanta::Ipc
