#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "foundation/ilogger.h"
#include "transport/ipc_event.h"
#include "transport/message_header.h"
#include "transport/request_handler_interface.h"

namespace Corvanta::Ipc {

class TcpServerConnection;

// The bytes that the connections of one server hold for frames that have not arrived whole. A
// peer may announce a frame of the largest size and send all of it but the last byte, on every
// connection it may open; beyond the budget the connections holding the largest unfinished
// frames are dropped, until the others hold at most half the budget. A frame of at most
// `smallFrame` bytes is never dropped, and its connection need not count it: a product's
// request is small, and what such frames hold is bounded by the connection limit.
class UnfinishedFrameBudget {
public:
    UnfinishedFrameBudget(size_t limit, size_t smallFrame) : limit_(limit), smallFrame_(smallFrame) {}

    struct Overrun {
        // The connections to drop, which may include the one that grew.
        std::vector<std::shared_ptr<TcpServerConnection>> dropped;
        // Connections dropped since the last warning, when one is due now (one a second at
        // most); else 0.
        size_t toWarnOf = 0;
    };

    // Records that `connection` holds `bytes` for its unfinished frame.
    Overrun Hold(const std::shared_ptr<TcpServerConnection>& connection, size_t bytes);
    void Release(const TcpServerConnection* connection);
    size_t Limit() const { return limit_; }
    size_t SmallFrame() const { return smallFrame_; }

private:
    struct Holder {
        std::weak_ptr<TcpServerConnection> connection;
        size_t bytes;
        bool dropping;
    };
    const size_t limit_;
    const size_t smallFrame_;
    std::mutex lock_;
    size_t held_ = 0;
    size_t droppedUnwarned_ = 0;
    std::chrono::steady_clock::time_point nextWarning_{};
    std::unordered_map<const TcpServerConnection*, Holder> holders_;
};

// One accepted socket of a TCP server. The server's request-handler threads run the I/O context
// that the socket lives on, and a thread visits the connection only when the socket is readable
// or one of its time limits is due. A visit takes what has arrived of the current frame; a
// whole frame goes to the request handler, or is an event poll answered from the connection's
// own queue, and its reply is written before the next frame is read. A poll that finds no
// event is parked on the connection, not in a thread, until an event is queued or 10 s pass.
// The connection waits for the socket to be readable and then reads what has come without
// blocking, rather than keeping a read of the whole frame pending, so that the message buffer
// grows only with the bytes that arrived and a peer that merely announces a large frame holds
// neither memory nor a thread. A request being handled holds one request-handler thread for as
// long as the handler takes, which may be as long as the user takes to answer.
// Everything a connection does runs on its strand, so frames are handled one at a time, in
// order. A connection ends in End, on the strand, and only there; it is gone once its last
// handler has returned and the last shared_ptr to it is released.
// Thread rules: Stop, Refuse, PostEvent, Log and the accessors from any thread; the rest strand
// only.
class TcpServerConnection : public std::enable_shared_from_this<TcpServerConnection> {
public:
    using EndedCallback = std::function<void(const std::shared_ptr<TcpServerConnection>&)>;

    TcpServerConnection(boost::asio::io_context& context, std::string serverName, uint32_t port, bool eventServer,
                        std::shared_ptr<IRequestHandler> requestHandler, int64_t idleTimeMs,
                        std::shared_ptr<PXSDKLog::ILogger> logger,
                        std::shared_ptr<UnfinishedFrameBudget> frameBudget = nullptr);
    ~TcpServerConnection();
    TcpServerConnection(const TcpServerConnection&) = delete;
    TcpServerConnection& operator=(const TcpServerConnection&) = delete;

    // Begins serving the accepted socket. `ended` runs once, on a thread of the I/O context,
    // when the connection is finished.
    void Start(EndedCallback ended);

    // Queues an event for the next poll, or answers the poll that is parked. Connections of the
    // request server take no events.
    bool PostEvent(std::shared_ptr<IpcEvent> event);

    // Ends the connection from any thread: the peer sees the socket shut down at once, a parked
    // poll ends without a reply, no reply is written any more, and End follows on the strand.
    void Stop();
    // Closes the socket of an accepted connection that was never started, on the calling
    // thread: nothing of it waits on the strand, so its descriptor need not wait for a
    // request-handler thread.
    void Refuse();

    // Whether Stop was called; the connection may not have ended yet.
    bool IsStopped() const { return stopped_; }
    bool HasEnded() const { return phase_ == Phase::Ended; }
    // Whether a request of the connection is being handled or answered, or its poll is parked.
    bool IsServingARequest() const {
        const Phase phase = phase_;
        return phase == Phase::Handling || phase == Phase::Parked || phase == Phase::Writing;
    }
    // When the connection last sent a request that wanted an answer; at first, when it started.
    std::chrono::steady_clock::time_point LastRequestTime() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastRequest_.load()));
    }
    boost::asio::ip::tcp::socket& Socket() { return socket_; }

    void Log(const std::string& text, PXSDKLog::LogLevel level);
    void Log(const std::wstring& text, PXSDKLog::LogLevel level);
    std::wstring LogPrefix() const;

private:
    // Reading  -> Handling  a frame has arrived whole
    // Handling -> Writing   its reply is written
    // Handling -> Parked    it is an event poll that finds no event
    // Parked   -> Handling  an event is queued, or the poll's 10 s are over
    // Handling, Writing -> Reading  the frame is finished: its reply is out, or none is wanted
    // any      -> Ended     End: the peer has gone, a limit is reached, a frame is refused, a
    //                       step threw, or Stop was called
    enum class Phase { Reading, Handling, Parked, Writing, Ended };
    enum class Limit { Idle, Frame, Poll };
    // What a visit made of the current frame. Broken ends the connection; its line is written.
    enum class FrameRead { Incomplete, Whole, Broken };
    using Clock = std::chrono::steady_clock;

    void WaitForData();
    void ProcessIfDataAvailable();
    FrameRead ReadMessage();
    FrameRead ReadStopped(const boost::system::error_code& error, bool nothingArrived);
    void HandleFrame();
    void ParkPoll();
    void AnswerPoll(const std::shared_ptr<IpcEvent>& event);
    void EventQueued();
    void NoticePeerWhileParked();
    void WriteMessage();
    void ContinueWriting();
    void FinishFrame();
    void SetLimit(Clock::time_point deadline, Limit limit);
    void ArmTimer(Clock::time_point expiry);
    void LimitReached();
    void End();
    void Guarded(const std::function<void()>& step);
    void LogReadFailure(const boost::system::error_code& error);
    void LogMessageTransfer(bool write, const MessageHeader& header, const std::vector<char>& message,
                            size_t byteCount);
    void FinishRequest();
    bool HoldInBudget();
    std::shared_ptr<IpcEvent> PopEvent();

    std::string serverName_;
    uint32_t port_;
    uint64_t processId_;
    bool eventServer_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    // Guards the events queued for the next poll, so that trimming them to the bound is one
    // step with the push.
    std::mutex eventLock_;
    std::deque<std::shared_ptr<IpcEvent>> events_;
    bool droppingEvents_ = false;
    std::atomic<bool> stopped_{false};
    // Changed only on the strand; read by the server from other threads.
    std::atomic<Phase> phase_{Phase::Reading};
    std::atomic<std::chrono::steady_clock::rep> lastRequest_;
    std::shared_ptr<UnfinishedFrameBudget> frameBudget_;
    std::shared_ptr<IRequestHandler> requestHandler_;
    int64_t idleTimeMs_;
    std::shared_ptr<PXSDKLog::ILogger> logger_;
    EndedCallback ended_;

    // Keeps Stop's shutdown from meeting the close of the socket on the strand, so that a
    // descriptor number is never shut down after it was released.
    std::mutex socketLock_;

    // The fields below are touched only on the strand.
    bool waitingForData_ = false;
    // The limit now in force.
    Limit limit_ = Limit::Idle;
    Clock::time_point limitDeadline_ = Clock::time_point::max();
    bool timerArmed_ = false;
    // One deadline covers a frame from its first byte to the last byte of its reply; it is
    // held while the request handler works.
    Clock::time_point frameDeadline_;
    MessageHeader header_{};
    size_t headerBytes_ = 0;
    std::vector<char> message_;
    // What the frame budget counts for this connection: the message buffer while it fills.
    size_t budgetHeld_ = 0;
    std::string requestKey_;
    MessageHeader replyHeader_{};
    std::vector<char> reply_;
    size_t replyBytesSent_ = 0;
};

}  // namespace Corvanta::Ipc
