// A product's whole session against the example host running as its own process: found
// through the registry, spoken to over loopback with signed envelopes, as products do.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "foundation/json_text.h"
#include "product_client.h"
#include "request_signer.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_environment.h"

namespace {

using namespace std::chrono_literals;

// pxipc-host started with its output in a file; killed at the end unless it ended before.
class HostProcess {
public:
    // With `addressSpace`, the host's address space is bounded to that many bytes, so that a
    // host that would take far more memory fails to allocate rather than take the machine's.
    HostProcess(const std::vector<std::string>& options, const std::string& outputFile, rlim_t addressSpace = 0) {
        std::vector<std::string> arguments = {PXIPC_BINARY_DIR "/host/pxipc-host"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        pid = fork();
        if (pid == 0) {
            const rlimit limit{addressSpace, addressSpace};
            if (addressSpace != 0 && setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
            const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            std::vector<char*> argv;
            for (auto& argument : arguments) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~HostProcess() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(25ms);
            }
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
};

using PxIpcTest::Eventually;

// One product connection to the request server.
class Product {
public:
    Product(uint16_t port, const PxIpcClient::RequestSigner* signer) : signer(signer) {
        std::string error;
        connected = connection.Connect(port, error);
        EXPECT_TRUE(connected) << error;
        connection.SetReceiveTimeout(30000);
    }

    // The response envelope; null when no frame or an empty one came back.
    Json::Value Ask(const std::string& name, const Json::Value& body = Json::Value()) {
        const std::string request = PxIpcClient::BuildRequest(name, sessionId, body, PxIpcClient::NowSeconds(), signer);
        PxIpcClient::Frame reply;
        std::string error;
        if (!connection.RoundTrip(request, reply, error)) {
            ADD_FAILURE() << name << ": " << error;
            return Json::Value();
        }
        Json::Value envelope;
        if (!reply.message.empty()) {
            EXPECT_TRUE(Corvanta::PellixServices::ParseJson(reply.message, envelope)) << reply.message;
        }
        return envelope;
    }

    // A Handshake as the given product; its session id becomes this product's.
    Json::Value Handshake(const PxIpcClient::ProductIdentity& identity) {
        const Json::Value answer = Ask("Handshake", PxIpcClient::HandshakeBody(identity));
        sessionId = answer["Body"]["SessionId"].asString();
        return answer;
    }

    bool connected = false;
    std::string sessionId;

private:
    const PxIpcClient::RequestSigner* signer;
    PxIpcClient::FrameConnection connection;
};

class ProductSessionFlow : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        signer = PxIpcClient::RequestSigner::FromPemFile(PxIpcClient::RequestSigner::DefaultKeyPath(), error);
        ASSERT_TRUE(signer) << error;

        // Logins finish by themselves shortly after they open, as a user would finish them.
        Json::Value identity;
        identity["modelessLogin"]["finish"] = "afterDelay";
        identity["modelessLogin"]["delayMs"] = 300;
        identity["loginUser"]["userId"] = "u-e2e";
        identity["loginUser"]["userName"] = "someone@example.com";
        identity["loginUser"]["firstName"] = "Some";
        identity["loginUser"]["accessToken"] = "access-e2e";
        identity["loginUser"]["idToken"] = "id-e2e";
        identity["loginUser"]["profileInfo"] = "profile-e2e";
        const std::string identityFile = (environment.Root() / "identity.json").string();
        std::ofstream(identityFile) << Corvanta::PellixServices::JsonToString(identity);

        const std::string suffix = std::to_string(getpid());
        serverName = "PxE2E.Sessions." + suffix;
        eventServerName = "PxE2E.SessionEvents." + suffix;
        hostOutput = (environment.Root() / "host.txt").string();
        // An idle limit makes the host ask IsIdle on its idle ticks, which sweeps dead products.
        host = std::make_unique<HostProcess>(
            std::vector<std::string>{"--server-name", serverName, "--event-server-name", eventServerName, "--identity",
                                     identityFile, "--idle-exit", "3600"},
            hostOutput, hostAddressSpace);

        ASSERT_TRUE(Eventually([&] {
            requests = PxIpcClient::FindServer(serverName);
            events = PxIpcClient::FindServer(eventServerName);
            return requests && events;
        })) << HostOutput();
        EXPECT_EQ(requests->processId, static_cast<uint64_t>(host->pid));
    }

    std::string HostOutput() const {
        std::ifstream in(hostOutput);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The host's "VmHWM" (peak resident set) in kB; -1 when it cannot be read.
    long HostPeakResidentKb() const {
        std::ifstream status("/proc/" + std::to_string(host->pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        }
        return -1;
    }

    PxIpcTest::ScopedTestEnvironment environment;
    rlim_t hostAddressSpace = 0;
    std::unique_ptr<PxIpcClient::RequestSigner> signer;
    std::string serverName;
    std::string eventServerName;
    std::string hostOutput;
    std::unique_ptr<HostProcess> host;
    std::optional<PxIpcClient::ServerRecord> requests;
    std::optional<PxIpcClient::ServerRecord> events;
};

TEST_F(ProductSessionFlow, AProductSessionFromHandshakeToGoodbye) {
    PxIpcClient::FrameConnection eventPoller;
    std::string error;
    ASSERT_TRUE(eventPoller.Connect(static_cast<uint16_t>(events->port), error)) << error;

    Product product(static_cast<uint16_t>(requests->port), signer.get());
    ASSERT_TRUE(product.connected);
    const Json::Value hello = product.Handshake(PxIpcClient::ProductIdentity{});
    ASSERT_EQ(hello["Result"], true) << HostOutput();
    EXPECT_EQ(hello["Body"]["ServerVersion"], "1.16.5.1");
    ASSERT_FALSE(product.sessionId.empty());
    EXPECT_NO_THROW(std::stoll(product.sessionId));

    EXPECT_EQ(product.Ask("IsLoggedIn")["Body"]["IsLoggedIn"], false);

    Json::Value credentials;
    credentials["UserName"] = "someone@example.com";
    credentials["Password"] = "secret";
    const Json::Value login = product.Ask("Login", credentials);
    EXPECT_EQ(login["Result"], true) << login.toStyledString();
    EXPECT_EQ(login["Body"]["status"], 1000);

    bool loggedInEvent = false;
    for (int poll = 0; poll < 5 && !loggedInEvent; ++poll) {
        PxIpcClient::Frame event;
        ASSERT_TRUE(eventPoller.PollEvent(event, error)) << error;
        Json::Value envelope;
        if (Corvanta::PellixServices::ParseJson(event.message, envelope)) {
            loggedInEvent = envelope["Type"] == "event" && envelope["MessageId"] == "LoggedIn";
        }
    }
    EXPECT_TRUE(loggedInEvent);

    // Handled on the request-handler threads, answered from the identity core's login user.
    EXPECT_EQ(product.Ask("IsLoggedIn")["Body"]["IsLoggedIn"], true);
    const Json::Value user = product.Ask("GetUserInfo");
    EXPECT_EQ(user["Result"], true);
    EXPECT_EQ(user["Body"]["UserId"], "u-e2e");
    EXPECT_EQ(user["Body"]["UserName"], "someone@example.com");
    const Json::Value access = product.Ask("GetOAuth2AccessToken");
    EXPECT_EQ(access["Result"], true);
    EXPECT_EQ(access["Body"]["AccessToken"], "access-e2e");
    EXPECT_EQ(product.Ask("GetOAuth2IdToken")["Body"]["IdToken"], "id-e2e");
    EXPECT_EQ(product.Ask("GetProfileInfo")["Body"]["ProfileInfo"], "profile-e2e");

    Json::Value proxy;
    proxy["ProxyServer"] = "proxy.example.com";
    proxy["Port"] = 3128;
    proxy["UserName"] = "proxy-user";
    proxy["Password"] = "proxy-secret";
    const Json::Value setProxy = product.Ask("SetProxyInfo", proxy);
    EXPECT_EQ(setProxy["Result"], true) << setProxy.toStyledString();
    Json::Value proxyQuery;
    proxyQuery["ProxyServer"] = "proxy.example.com";
    proxyQuery["Port"] = 3128;
    const Json::Value getProxy = product.Ask("GetProxyInfo", proxyQuery);
    EXPECT_EQ(getProxy["Result"], true) << getProxy.toStyledString();
    EXPECT_EQ(getProxy["Body"]["UserName"], "proxy-user");
    EXPECT_EQ(getProxy["Body"]["Password"], "proxy-secret");

    const Json::Value logout = product.Ask("Logout");
    EXPECT_EQ(logout["Result"], true);
    EXPECT_EQ(logout["Body"]["status"], 1000);
    EXPECT_EQ(product.Ask("IsLoggedIn")["Body"]["IsLoggedIn"], false);

    Json::Value config;
    config["server"] = 1;
    config["oauth2clientid"] = "client-e2e";
    config["oauth2tokenscope"] = "scope-e2e";
    config["productLineName"] = "Line";
    config["productReleaseId"] = "R1";
    config["productBuildId"] = "B7";
    Json::Value setConfig;
    setConfig["ProductConfig"] = config;
    const Json::Value setAnswer = product.Ask("SetProductConfig", setConfig);
    EXPECT_EQ(setAnswer["Result"], true);
    EXPECT_EQ(setAnswer["Body"]["status"], 1000);
    Json::Value getConfig;
    getConfig["server"] = 1;
    EXPECT_EQ(product.Ask("GetProductConfig", getConfig)["Body"]["ProductConfig"], config);

    EXPECT_EQ(product.Ask("Goodbye")["Result"], true);
    const Json::Value after = product.Ask("IsLoggedIn");
    EXPECT_EQ(after["Result"], false);
    EXPECT_EQ(after["Body"]["ErrorMessage"], "Unknown session id " + product.sessionId);
}

TEST_F(ProductSessionFlow, AProductWhoseProcessDiedIsRemovedAtTheNextIdleSweep) {
    auto child = PxIpcTest::ChildProcess::Spawn({"/bin/sleep", "60"});
    PxIpcClient::ProductIdentity identity;
    identity.productName = "Sleeper";
    identity.executableFile = "/bin/sleep";
    identity.pid = child.Pid();
    Product sleeper(static_cast<uint16_t>(requests->port), signer.get());
    ASSERT_EQ(sleeper.Handshake(identity)["Result"], true) << HostOutput();
    EXPECT_EQ(sleeper.Ask("GetProductInformation")["Result"], true);

    const pid_t pid = child.Pid();
    kill(pid, SIGKILL);
    child.Reap();
    // The host's idle ticks come every half second.
    ASSERT_TRUE(Eventually(
        [&] {
            return sleeper.Ask("GetProductInformation")["Body"]["ErrorMessage"] ==
                   "Unknown session id " + sleeper.sessionId;
        },
        5s))
        << HostOutput();
    EXPECT_NE(HostOutput().find("Removing dead product: " + std::to_string(pid) + " sleep:Sleeper:"), std::string::npos)
        << HostOutput();
}

using PxIpcTest::kSanitized;

// The host's address space is bounded far below what the probe once made it take, so that a
// regression fails the allocation instead of taking the machine's memory.
class HostileExecutable : public ProductSessionFlow {
protected:
    HostileExecutable() {
        if (!kSanitized) hostAddressSpace = rlim_t{3} << 30;
    }
};

// A sparse 4 GiB file whose trailer claims a signature of nearly all of it, named as a
// product's executable: its first heartbeat is answered and the host stays small.
TEST_F(HostileExecutable, AHugeClaimedSignatureIsRefusedWithoutTakingTheHostsMemory) {
    // Named as this process's executable, so that the session stays this live product's.
    const std::string probe = (environment.Root() / PxIpcTest::ThisExecutableName()).string();
    {
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0700);
        ASSERT_GE(fd, 0);
        const std::string marker = "~Module signature appended~\n";
        // id type 2 (PKCS #7), then the claimed length 0xFFFFFF00, big-endian
        std::string tail = {0, 0, 2, 0, 0, 0, 0, 0, '\xff', '\xff', '\xff', 0};
        tail += marker;
        const off_t size = off_t{1} << 32;
        ASSERT_EQ(ftruncate(fd, size - static_cast<off_t>(tail.size())), 0);
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
                  static_cast<ssize_t>(tail.size()));
        close(fd);
    }
    const long residentBefore = HostPeakResidentKb();

    PxIpcClient::ProductIdentity identity;
    identity.executableFile = probe;
    Product product(static_cast<uint16_t>(requests->port), signer.get());
    ASSERT_EQ(product.Handshake(identity)["Result"], true) << HostOutput();
    const auto start = std::chrono::steady_clock::now();
    const Json::Value beat = product.Ask("HeartBeat");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const long residentAfter = HostPeakResidentKb();
    std::printf("HeartBeat answered after %lld ms; host VmHWM %ld kB before, %ld kB after\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                residentBefore, residentAfter);

    EXPECT_EQ(beat["Result"], true) << HostOutput();
    ASSERT_GT(residentBefore, 0);
    EXPECT_LT(residentAfter - residentBefore, 32 * 1024);
    if (!kSanitized) {
        EXPECT_LT(residentAfter, 64 * 1024);
    }
    std::string recorded = probe;
    std::replace(recorded.begin(), recorded.end(), '/', '\\');
    const std::string output = HostOutput();
    EXPECT_NE(output.find("Binary file: signature is invalid: " + recorded), std::string::npos) << output;
    EXPECT_NE(output.find("Client binary not signed with valid Corvanta certificate. Client path : " + recorded),
              std::string::npos)
        << output;
    // The host goes on serving the session.
    EXPECT_EQ(product.Ask("GetProductInformation")["Result"], true) << HostOutput();
}

}  // namespace
