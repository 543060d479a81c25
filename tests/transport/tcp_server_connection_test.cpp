#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/test_environment.h"
#include "transport/ipc_event.h"
#include "transport/message_header.h"
#include "transport/tcp_server_connection.h"
#include "transport_test_support.h"

namespace {

using namespace std::chrono_literals;
using Corvanta::PXSDKLog::LogLevel;
using PxIpcTest::Transport::ConnectionHarness;
using PxIpcTest::Transport::EncodeFrame;
using PxIpcTest::Transport::EncodeHeader;
using PxIpcTest::Transport::RecordingLogger;
using PxIpcTest::Transport::TestRequestHandler;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Corvanta::Ipc::IpcEvent> MakeEvent(const std::string& text) {
    auto event = std::make_shared<Corvanta::Ipc::IpcEvent>();
    event->message.assign(text.begin(), text.end());
    return event;
}

uint32_t ZlibCrc(const std::string& bytes) {
    return static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::vector<char> Concat(std::initializer_list<std::vector<char>> parts) {
    std::vector<char> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

class TcpServerConnectionTest : public ::testing::Test {
protected:
    std::unique_ptr<ConnectionHarness> RequestConnection(int64_t idleTimeMs = 10000) {
        return std::make_unique<ConnectionHarness>(false, handler, logger, idleTimeMs);
    }
    std::unique_ptr<ConnectionHarness> EventConnection() {
        return std::make_unique<ConnectionHarness>(true, nullptr, logger);
    }

    PxIpcTest::ScopedTestEnvironment environment;
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<TestRequestHandler> handler = std::make_shared<TestRequestHandler>();
};

TEST_F(TcpServerConnectionTest, RequestWithReplyFlagIsAnsweredWithByteExactHeader) {
    auto harness = RequestConnection();
    harness->client->Send(1, "hello");

    auto reply = harness->client->ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header, EncodeHeader(56, 11, 0));
    EXPECT_EQ(reply->body, "reply:hello");
    ASSERT_EQ(handler->Handled().size(), 1u);
    EXPECT_EQ(handler->Handled()[0].body, "hello");
    EXPECT_TRUE(handler->Handled()[0].replyWanted);
    ASSERT_TRUE(handler->WaitForFinished(1));
    EXPECT_EQ(handler->Finished(), std::vector<std::string>{"key-1"});
}

TEST_F(TcpServerConnectionTest, FramesSentBackToBackAreHandledInOrderAndOnlyReplyFlagIsAnswered) {
    auto harness = RequestConnection();
    harness->client->SendRaw(Concat({EncodeFrame(0, "first"), EncodeFrame(1, "second"), EncodeFrame(1, "")}));

    auto second = harness->client->ReadFrame();
    auto third = harness->client->ReadFrame();
    ASSERT_TRUE(second && third);
    EXPECT_EQ(second->body, "reply:second");
    EXPECT_EQ(third->body, "reply:");
    EXPECT_EQ(third->header, EncodeHeader(56, 6, 0));
    EXPECT_TRUE(harness->client->StaysSilent(200ms));

    const auto handled = handler->Handled();
    ASSERT_EQ(handled.size(), 3u);
    EXPECT_EQ(handled[0].body, "first");
    EXPECT_FALSE(handled[0].replyWanted);
    EXPECT_EQ(handled[1].body, "second");
    EXPECT_EQ(handled[2].body, "");
    // The request without reply flag is counted out as well.
    ASSERT_TRUE(handler->WaitForFinished(3));
    EXPECT_EQ(handler->Finished(), (std::vector<std::string>{"key-1", "key-2", "key-3"}));
}

TEST_F(TcpServerConnectionTest, HeaderArrivingInPiecesIsCompletedAtALaterVisit) {
    auto harness = RequestConnection();
    const std::vector<char> frame = EncodeFrame(1, "pieces");
    const std::vector<size_t> cuts = {0, 7, 30, 55, frame.size()};
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        harness->client->SendRaw({frame.begin() + cuts[i], frame.begin() + cuts[i + 1]});
        std::this_thread::sleep_for(30ms);
    }

    auto reply = harness->client->ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "reply:pieces");
    EXPECT_FALSE(harness->connection->HasEnded());
}

TEST_F(TcpServerConnectionTest, HeaderOfWrongSizeIsRefusedAndTheConnectionClosed) {
    auto harness = RequestConnection();
    harness->client->SendRaw(Concat({EncodeHeader(100, 44, 1), std::vector<char>(44, 'x')}));

    EXPECT_TRUE(harness->client->WaitForClose());
    const auto lines = logger->Matching("Did not read expected size. Expected to read 100, but read 56.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Error);
    EXPECT_TRUE(handler->Handled().empty());
}

constexpr uint64_t kOneMiB = 1024 * 1024;

TEST_F(TcpServerConnectionTest, MessageSizeAboveOneMiBDisconnectsBeforeReadingTheMessage) {
    for (uint64_t size : {kOneMiB + 1, std::numeric_limits<uint64_t>::max()}) {
        SCOPED_TRACE(size);
        logger = std::make_shared<RecordingLogger>();
        auto harness = RequestConnection();
        // Only the header: a connection that went on to read would wait for the message.
        harness->client->SendRaw(EncodeHeader(56, size, 1));

        EXPECT_TRUE(harness->client->WaitForClose(2s));
        const auto lines = logger->Matching("exceeds the maximum message size");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LogLevel::Error);
        EXPECT_NE(lines[0].text.find(std::to_string(size)), std::string::npos) << lines[0].text;
        EXPECT_FALSE(logger->Contains("Exception in"));
        EXPECT_TRUE(handler->Handled().empty());
    }
}

// The event server ignores what its frames carry; a product sends it empty polls.
TEST_F(TcpServerConnectionTest, EventServerTakesMessagesOfFourKiBAtMost) {
    for (const auto& [size, taken] : {std::pair<uint64_t, bool>{4096, true}, {4097, false}, {kOneMiB, false}}) {
        SCOPED_TRACE(size);
        logger = std::make_shared<RecordingLogger>();
        auto harness = EventConnection();
        harness->client->SendRaw(EncodeHeader(56, size, 1));
        if (taken) {
            harness->client->SendRaw(std::vector<char>(size, 'e'));
            auto reply = harness->client->ReadFrame(2s);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->header, EncodeHeader(56, 0, 0));
        } else {
            EXPECT_TRUE(harness->client->WaitForClose(2s));
            EXPECT_TRUE(
                logger->Contains("message size " + std::to_string(size) + " exceeds the maximum message size 4096"));
        }
    }
}

TEST_F(TcpServerConnectionTest, MessageOfOneMiBIsAccepted) {
    handler->replyFor = [](const std::string& body) { return std::to_string(body.size()); };
    auto harness = RequestConnection();
    harness->client->Send(1, std::string(kOneMiB, 'm'));

    auto reply = harness->client->ReadFrame(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, std::to_string(kOneMiB));
}

TEST_F(TcpServerConnectionTest, PeerThatClosesIsDropped) {
    auto harness = RequestConnection();
    harness->client->Close();

    ASSERT_TRUE(harness->WaitUntilDropped());
    const auto lines = logger->Matching("Disconnecting client since client closed the connection. Error: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Info);
}

TEST_F(TcpServerConnectionTest, HandlerExceptionClosesTheConnectionAndCountsTheRequestOut) {
    handler->throwText = "member of unexpected type";
    auto harness = RequestConnection();
    harness->client->Send(1, "{}");

    EXPECT_TRUE(harness->client->WaitForClose());
    ASSERT_TRUE(handler->WaitForFinished(1));
    EXPECT_EQ(handler->Finished(), std::vector<std::string>{"key-1"});
    const auto lines =
        logger->Matching("Exception in TcpServerConnection::ProcessIfDataAvailable: member of unexpected type");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Error);
}

TEST_F(TcpServerConnectionTest, PollWithQueuedEventIsAnsweredAtOnceWithTheEvent) {
    auto harness = EventConnection();
    const std::string text = "{\"MessageId\" : \"LoggedIn\"}";
    ASSERT_TRUE(harness->connection->PostEvent(MakeEvent(text)));
    const auto start = Clock::now();
    harness->client->Send(3, "ignored");

    auto reply = harness->client->ReadFrame(1s);
    ASSERT_TRUE(reply);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(reply->header, EncodeHeader(56, text.size(), 0));
    EXPECT_EQ(reply->body, text);
    // The event server names its frames "event poll" and "event".
    EXPECT_TRUE(logger->Contains("Read event poll from socket ("));
    EXPECT_TRUE(logger->Contains("Writing event to socket ("));
}

// A connection that never polls keeps the newest 128 events; the oldest go, with one warning.
TEST_F(TcpServerConnectionTest, EventsNotPolledForAreBoundedByDroppingTheOldest) {
    auto harness = EventConnection();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(harness->connection->PostEvent(MakeEvent("event " + std::to_string(i))));
    }
    const auto warnings = logger->Matching("Dropping the oldest events queued for this connection");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, LogLevel::Warn);
    for (int i = 1000 - 128; i < 1000; ++i) {
        harness->client->Send(3);
        auto reply = harness->client->ReadFrame(2s);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->body, "event " + std::to_string(i));
    }
    // The queue is empty now: the next poll parks.
    harness->client->Send(3);
    EXPECT_TRUE(harness->client->StaysSilent(200ms));
}

TEST_F(TcpServerConnectionTest, EventArrivingDuringThePollsWaitEndsIt) {
    auto harness = EventConnection();
    harness->client->Send(3);
    ASSERT_TRUE(logger->WaitFor("No event in event queue. Begin waiting 10s for events."));
    std::this_thread::sleep_for(200ms);
    const auto posted = Clock::now();
    ASSERT_TRUE(harness->connection->PostEvent(MakeEvent("late")));

    auto reply = harness->client->ReadFrame(2s);
    ASSERT_TRUE(reply);
    EXPECT_LT(Clock::now() - posted, 1s);
    EXPECT_EQ(reply->flag, 0u);
    EXPECT_EQ(reply->body, "late");
    EXPECT_TRUE(logger->Contains("Finished waiting for events. Event found in queue."));
}

TEST_F(TcpServerConnectionTest, PollWithoutReplyFlagTakesAnEventAndSendsNothing) {
    auto harness = EventConnection();
    ASSERT_TRUE(harness->connection->PostEvent(MakeEvent("first")));
    harness->client->Send(2);
    ASSERT_TRUE(logger->WaitFor("Read event poll from socket"));
    EXPECT_TRUE(harness->client->StaysSilent(200ms));

    ASSERT_TRUE(harness->connection->PostEvent(MakeEvent("second")));
    harness->client->Send(3);
    auto reply = harness->client->ReadFrame(2s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "second");
}

TEST_F(TcpServerConnectionTest, EventServerAnswersARequestWithAnEmptyReplyOnlyWhenAskedTo) {
    auto harness = EventConnection();
    harness->client->Send(1, "request");
    auto reply = harness->client->ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header, EncodeHeader(56, 0, 0));

    // Flag 0 gets nothing: the next frame to arrive is the answer to the poll after it.
    ASSERT_TRUE(harness->connection->PostEvent(MakeEvent("event")));
    harness->client->SendRaw(Concat({EncodeFrame(0, "request"), EncodeFrame(3, "")}));
    reply = harness->client->ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "event");
}

TEST_F(TcpServerConnectionTest, ConnectionOfTheRequestServerRefusesEvents) {
    auto harness = RequestConnection();
    EXPECT_FALSE(harness->connection->PostEvent(MakeEvent("event")));
}

TEST_F(TcpServerConnectionTest, StopEndsAWaitingPollAtOnceWithoutAReply) {
    auto harness = EventConnection();
    harness->client->Send(3);
    ASSERT_TRUE(logger->WaitFor("Begin waiting 10s for events."));
    const auto stopped = Clock::now();
    harness->connection->Stop();

    auto dropped = harness->WaitUntilDropped(2s);
    ASSERT_TRUE(dropped);
    EXPECT_LT(*dropped - stopped, 500ms);
    EXPECT_TRUE(harness->client->WaitForClose(1s));
}

TEST_F(TcpServerConnectionTest, ReplyStillBeingPreparedAtStopIsNotWritten) {
    handler->HoldRequests();
    auto harness = RequestConnection();
    harness->client->Send(1, "slow");
    ASSERT_TRUE(handler->WaitForHandled(1));
    harness->connection->Stop();
    handler->Release();

    ASSERT_TRUE(harness->WaitUntilDropped());
    EXPECT_TRUE(harness->client->WaitForClose(1s));
    EXPECT_FALSE(logger->Contains("Writing response to socket"));
    ASSERT_TRUE(handler->WaitForFinished(1));
    EXPECT_EQ(handler->Finished(), std::vector<std::string>{"key-1"});
}

TEST_F(TcpServerConnectionTest, LogLinesCarryTheConnectionPrefix) {
    auto harness = RequestConnection();
    harness->client->Send(1, "x");
    ASSERT_TRUE(harness->client->ReadFrame());
    const auto lines = logger->Matching("Read message from socket");
    ASSERT_FALSE(lines.empty());
    // "Server:<name>:<pid>:<port>:0x<address>: <text>"
    const std::string& text = lines[0].text;
    const std::string start = "Server:TestServer:" + std::to_string(getpid()) + ":";
    ASSERT_TRUE(text.starts_with(start)) << text;
    const size_t portEnd = text.find_first_not_of("0123456789", start.size());
    ASSERT_NE(portEnd, start.size()) << text;
    ASSERT_EQ(text.compare(portEnd, 3, ":0x"), 0) << text;
    const size_t addressEnd = text.find_first_not_of("0123456789abcdef", portEnd + 3);
    ASSERT_GT(addressEnd, portEnd + 3) << text;
    EXPECT_EQ(text.compare(addressEnd, 15, ": Read message "), 0) << text;
}

struct MessageLogCase {
    const char* name;
    std::set<LogLevel> enabled;
    bool payloadLines;
    bool shortLines;
};

class TcpServerConnectionLogTest : public ::testing::TestWithParam<MessageLogCase> {
protected:
    PxIpcTest::ScopedTestEnvironment environment;
};

TEST_P(TcpServerConnectionLogTest, MessageLinesFollowTheEnabledLevel) {
    const MessageLogCase& c = GetParam();
    auto logger = std::make_shared<RecordingLogger>(c.enabled);
    auto handler = std::make_shared<TestRequestHandler>();
    const std::string answer = R"({"AccessToken" : "token-value-1", "Result" : true})";
    handler->replyFor = [&](const std::string&) { return answer; };
    ConnectionHarness harness(false, handler, logger);
    const std::string request = R"({"Payload" : {"Body" : {"Password" : "password-value-1", "User" : "u"}}})";
    harness.client->Send(1, request);
    auto reply = harness.client->ReadFrame();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->body, answer);

    const std::string readShort = "Read message from socket (" + std::to_string(56 + request.size()) +
                                  " bytes, sig: " + std::to_string(ZlibCrc(request)) + ")";
    const std::string writeShort = "Writing response to socket (" + std::to_string(56 + answer.size()) +
                                   " bytes, sig: " + std::to_string(ZlibCrc(reply->body)) + ")";
    const auto reads = logger->Matching("Read message from socket");
    const auto writes = logger->Matching("Writing response to socket");
    for (const auto& line : logger->Lines()) {
        EXPECT_EQ(line.text.find("-value-1"), std::string::npos) << line.text;
    }
    if (c.payloadLines) {
        ASSERT_EQ(reads.size(), 1u);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(reads[0].level, LogLevel::Trace);
        EXPECT_EQ(writes[0].level, LogLevel::Trace);
        EXPECT_NE(reads[0].text.find(readShort +
                                     ". Payload:\nHeader: Header size: 56, Flag: 1, Version: 1.0, "
                                     "Message size: " +
                                     std::to_string(request.size()) + "\nMessage: {"),
                  std::string::npos)
            << reads[0].text;
        EXPECT_NE(reads[0].text.find("\"User\" : \"u\""), std::string::npos) << reads[0].text;
        EXPECT_NE(reads[0].text.find("\"Password\" : \"*"), std::string::npos) << reads[0].text;
        EXPECT_NE(writes[0].text.find(writeShort +
                                      ". Payload:\nHeader: Header size: 56, Flag: 0, Version: 1.0, "
                                      "Message size: " +
                                      std::to_string(answer.size())),
                  std::string::npos)
            << writes[0].text;
        EXPECT_NE(writes[0].text.find("\"AccessToken\" : \"*"), std::string::npos) << writes[0].text;
    } else if (c.shortLines) {
        ASSERT_EQ(reads.size(), 1u);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(reads[0].level, LogLevel::Debug);
        EXPECT_TRUE(reads[0].text.ends_with(": " + readShort)) << reads[0].text;
        EXPECT_TRUE(writes[0].text.ends_with(": " + writeShort)) << writes[0].text;
    } else {
        EXPECT_TRUE(reads.empty());
        EXPECT_TRUE(writes.empty());
        for (const auto& line : logger->Lines()) {
            EXPECT_TRUE(line.level != LogLevel::Debug && line.level != LogLevel::Trace) << line.text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, TcpServerConnectionLogTest,
    ::testing::Values(
        MessageLogCase{
            "Trace", {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace}, true, false},
        MessageLogCase{"Debug", {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug}, false, true},
        MessageLogCase{"Info", {LogLevel::Error, LogLevel::Warn, LogLevel::Info}, false, false}),
    [](const ::testing::TestParamInfo<MessageLogCase>& info) { return std::string(info.param.name); });

// Connections, as the budget sees them: only their addresses and lives matter.
std::vector<std::shared_ptr<Corvanta::Ipc::TcpServerConnection>> Connections(boost::asio::io_context& context,
                                                                             size_t count) {
    std::vector<std::shared_ptr<Corvanta::Ipc::TcpServerConnection>> made;
    for (size_t i = 0; i < count; ++i) {
        made.push_back(std::make_shared<Corvanta::Ipc::TcpServerConnection>(context, "TestServer", 1, false, nullptr,
                                                                            10000, nullptr));
    }
    return made;
}

// Beyond the budget, the largest holders go until the others hold half of it; while they have
// not let go, a connection that grows beyond it goes too.
TEST(UnfinishedFrameBudget, DropsTheLargestHoldersAndCountsThemUntilTheyLetGo) {
    boost::asio::io_context context;
    auto connections = Connections(context, 5);
    Corvanta::Ipc::UnfinishedFrameBudget budget(100, 0);
    EXPECT_TRUE(budget.Hold(connections[0], 10).dropped.empty());
    EXPECT_TRUE(budget.Hold(connections[1], 40).dropped.empty());
    EXPECT_TRUE(budget.Hold(connections[2], 30).dropped.empty());
    EXPECT_TRUE(budget.Hold(connections[2], 50).dropped.empty());  // grown: 100 held, within

    auto overrun = budget.Hold(connections[3], 20);  // 120: the 50 and the 40 go, 30 are left
    EXPECT_EQ(overrun.dropped, (std::vector{connections[2], connections[1]}));
    EXPECT_EQ(overrun.toWarnOf, 2u);

    // The dropped still hold theirs: growing beyond the budget drops the one that grew.
    overrun = budget.Hold(connections[4], 1);
    EXPECT_EQ(overrun.dropped, std::vector{connections[4]});
    EXPECT_EQ(overrun.toWarnOf, 0u) << "one warning a second at most";
    budget.Release(connections[4].get());
    budget.Release(connections[2].get());
    budget.Release(connections[1].get());
    // 30 held: room again, for the released one too.
    EXPECT_TRUE(budget.Hold(connections[4], 70).dropped.empty());
}

// A product's request is small: while dropped connections still hold their bytes, a frame of
// the small size is never dropped for them, and only a frame beyond it is.
TEST(UnfinishedFrameBudget, NeverDropsASmallFrame) {
    boost::asio::io_context context;
    auto connections = Connections(context, 3);
    Corvanta::Ipc::UnfinishedFrameBudget budget(100, 5);
    EXPECT_EQ(budget.Hold(connections[0], 101).dropped, std::vector{connections[0]});
    EXPECT_TRUE(budget.Hold(connections[1], 5).dropped.empty());
    EXPECT_EQ(budget.Hold(connections[2], 6).dropped, std::vector{connections[2]});
}

TEST(TcpServerConnectionWithoutLogger, ServesRequestsAndPolls) {
    PxIpcTest::ScopedTestEnvironment environment;
    auto handler = std::make_shared<TestRequestHandler>();
    ConnectionHarness requests(false, handler, nullptr);
    requests.client->Send(1, "{\"Password\" : \"p\"}");
    auto reply = requests.client->ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "reply:{\"Password\" : \"p\"}");

    ConnectionHarness events(true, nullptr, nullptr);
    ASSERT_TRUE(events.connection->PostEvent(MakeEvent("e")));
    events.client->Send(3);
    reply = events.client->ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "e");
}

// Tests below wait on the real 10-second idle and poll limits and on the 30-second limit of a
// frame.

TEST(TcpServerConnectionSlow, PollOnAnEmptyQueueIsAnsweredAfterTenSecondsWithFlag4) {
    PxIpcTest::ScopedTestEnvironment environment;
    ConnectionHarness events(true, nullptr, nullptr);
    const auto start = Clock::now();
    events.client->Send(3);

    auto reply = events.client->ReadFrame(12s);
    ASSERT_TRUE(reply);
    EXPECT_GE(Clock::now() - start, 10s);
    EXPECT_LT(Clock::now() - start, 11500ms);
    EXPECT_EQ(reply->header, EncodeHeader(56, 0, 4));
}

TEST(TcpServerConnectionSlow, SilentConnectionIsDroppedTenSecondsAfterItWasFirstFoundIdle) {
    PxIpcTest::ScopedTestEnvironment environment;
    auto silentLog = std::make_shared<RecordingLogger>();
    auto handler = std::make_shared<TestRequestHandler>();
    const auto start = Clock::now();
    ConnectionHarness silent(false, handler, silentLog);
    ConnectionHarness talking(false, handler, nullptr);
    std::this_thread::sleep_for(6s);
    const auto spoke = Clock::now();
    talking.client->Send(0, "still here");

    auto silentDropped = silent.WaitUntilDropped(12s);
    ASSERT_TRUE(silentDropped);
    EXPECT_GE(*silentDropped - start, 10s);
    EXPECT_LT(*silentDropped - start, 10500ms);
    const auto lines = silentLog->Matching("Disconnecting client since connection has been idle for");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Info);
    EXPECT_TRUE(lines[0].text.ends_with("idle for 10s")) << lines[0].text;

    // The frame stopped the idle clock: the second connection lasts 10 s from its next idle visit.
    auto talkingDropped = talking.WaitUntilDropped(12s);
    ASSERT_TRUE(talkingDropped);
    EXPECT_GE(*talkingDropped - spoke, 10s);
    EXPECT_TRUE(handler->Handled().size() == 1 && handler->Handled()[0].body == "still here");
}

TEST(TcpServerConnectionSlow, MessageThatStallsAfterItsHeaderDisconnects) {
    PxIpcTest::ScopedTestEnvironment environment;
    auto logger = std::make_shared<RecordingLogger>();
    auto handler = std::make_shared<TestRequestHandler>();
    ConnectionHarness harness(false, handler, logger);
    harness.client->SendRaw(Concat({EncodeHeader(56, 100, 1), std::vector<char>(10, 'x')}));
    const auto start = Clock::now();

    auto dropped = harness.WaitUntilDropped(45s);
    ASSERT_TRUE(dropped);
    EXPECT_GE(*dropped - start, 29s);
    EXPECT_TRUE(logger->Contains("Disconnecting client since read failed with error 110: "));
    EXPECT_TRUE(handler->Handled().empty());
}

TEST(TcpServerConnectionSlow, ReplyThatThePeerDoesNotReadDisconnects) {
    PxIpcTest::ScopedTestEnvironment environment;
    auto logger =
        std::make_shared<RecordingLogger>(std::set<LogLevel>{LogLevel::Error, LogLevel::Warn, LogLevel::Info});
    auto handler = std::make_shared<TestRequestHandler>();
    // Larger than what the socket buffers of both ends hold.
    handler->replyFor = [](const std::string&) { return std::string(16 * 1024 * 1024, 'r'); };
    ConnectionHarness harness(false, handler, logger);
    harness.client->Send(1, "big");
    ASSERT_TRUE(handler->WaitForHandled(1));
    const auto start = Clock::now();

    auto dropped = harness.WaitUntilDropped(60s);
    ASSERT_TRUE(dropped);
    EXPECT_GE(*dropped - start, 29s);
    const auto lines = logger->Matching("Failed to write to socket. Error: 110: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Warn);
    EXPECT_TRUE(handler->WaitForFinished(1));
}

}  // namespace
