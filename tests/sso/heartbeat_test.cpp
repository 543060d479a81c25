#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PxServicesCore/standin_control.h"
#include "foundation/json_text.h"
#include "foundation/settings.h"
#include "foundation/text_utils.h"
#include "sso/heartbeat.h"
#include "sso/request_manager.h"
#include "support/code_signing.h"
#include "support/log_capture.h"
#include "support/signed_request.h"
#include "support/test_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace Corvanta::PellixServices;
namespace Core = Corvanta::PellixServices::CoreControl;
using PxIpcTest::CertificateOptions;
using PxIpcTest::TestCertificate;

using PxIpcTest::kSampleExecutable;
constexpr const char* kSession = "7001";
const std::string kPublisher = "Corvanta Test Publisher";

// The path in the form the handshake records it for the check.
std::string RecordedForm(const fs::path& path) {
    std::string text = path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

class HeartBeat : public ::testing::Test {
protected:
    HeartBeat()
        : root_(CertificateOptions("Test Root").Serial("10").Ca(), nullptr),
          signer_(CertificateOptions(kPublisher).Serial("0badc0de").Usage("codeSigning"), &root_) {
        Core::Reset();
        PxIpcTest::UseTrustStore(env_, {&root_});
        PxIpcTest::UseCodeSignatureSettings(env_, Corvanta::StdUtil::Settings::DefaultFilePath(),
                                            {"Another Publisher", kPublisher}, "");
        manager_ = std::make_shared<RequestManager>("Requests", "Events");
        auto client = std::make_shared<ConnectedClient>();
        client->identitySessionId = kSession;
        client->sessionId = kSession;
        client->pid = getpid();
        client->productName = "Tester";
        client->executableFile = "/opt/apps/" + PxIpcTest::ThisExecutableName();
        manager_->Sessions().Clients()[kSession] = client;
    }
    ~HeartBeat() override { Core::Reset(); }

    fs::path Signed(const TestCertificate& signer, const std::string& name = "tester.bin") {
        const fs::path file = env_.Root() / name;
        PxIpcTest::SignCopy(kSampleExecutable, file, signer, {});
        return file;
    }

    // Sends a HeartBeat of the session and checks the answer: the result and an empty body.
    bool Beat() {
        std::vector<char> response;
        std::string key;
        const bool result =
            manager_->HandleRequest(PxIpcTest::RequestBytes("HeartBeat", kSession, Json::Value()), true, response, key);
        Json::Value envelope;
        EXPECT_TRUE(ParseJson(std::string(response.begin(), response.end()), envelope));
        EXPECT_EQ(envelope["Result"], result);
        EXPECT_EQ(envelope["Body"], Json::Value(Json::objectValue));
        EXPECT_TRUE(key.empty());
        return result;
    }

    std::vector<std::string> CheckLines() const {
        std::vector<std::string> lines;
        for (const std::string& line : log_.Lines()) {
            if (line.find("Binary file") != std::string::npos || line.find("Client binary") != std::string::npos) {
                lines.push_back(line.substr(line.find("] [", line.find("] [") + 1) + 2));
            }
        }
        return lines;
    }

    PxIpcTest::ScopedTestEnvironment env_;
    PxIpcTest::ScopedLogCapture log_{"trace"};
    TestCertificate root_;
    TestCertificate signer_;
    std::shared_ptr<RequestManager> manager_;
};

TEST_F(HeartBeat, FirstBeatChecksTheExecutableOnceAndEveryBeatReachesTheCore) {
    const std::string path = RecordedForm(Signed(signer_));
    manager_->Sessions().AddBinaryToCheck(kSession, path);

    EXPECT_TRUE(Beat());
    EXPECT_EQ(CheckLines(), (std::vector<std::string>{
                                "[info] ******* Binary file: checking: " + path,
                                "[info] Binary file: is valid: " + path,
                                "[info] Binary file: File publisher's details: Name of signer: " + kPublisher +
                                    " Serial number: 0badc0de",
                            }));
    EXPECT_TRUE(Beat());
    EXPECT_EQ(CheckLines().size(), 3u);

    const auto calls = Core::CallsOf("PxServicesRouter::HeartBeat");
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) EXPECT_EQ(call.arguments["session"], kSession);
}

TEST_F(HeartBeat, RefusedExecutablesAreOnlyLogged) {
    const TestCertificate stranger(CertificateOptions("Stranger").Serial("05").Usage("codeSigning"), &root_);
    const TestCertificate expired(CertificateOptions(kPublisher).Serial("06").Validity(-9, -1).Usage("codeSigning"),
                                  &root_);
    const fs::path deleted = Signed(signer_, "deleted");
    fs::remove(deleted);
    const struct {
        const char* name;
        fs::path file;
        std::string line;
        std::string details;
    } cases[] = {
        {"deleted", deleted, "[error] Binary file: not found: ", ""},
        {"unsigned", kSampleExecutable, "[error] Binary file: signature is invalid: ", ""},
        {"other signer", Signed(stranger, "stranger"),
         "[error] Binary file: signature certificate not trusted: ", "Name of signer: Stranger Serial number: 05"},
        {"expired", Signed(expired, "expired"),
         "[error] Binary file: unknown error: ", "Name of signer: " + kPublisher + " Serial number: 06"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = CheckLines().size();
        const std::string path = RecordedForm(c.file);
        manager_->Sessions().AddBinaryToCheck(kSession, path);
        EXPECT_TRUE(Beat());
        std::vector<std::string> expected = {"[info] ******* Binary file: checking: " + path, c.line + path};
        if (!c.details.empty()) expected.push_back("[info] Binary file: File publisher's details: " + c.details);
        expected.push_back("[error] Client binary not signed with valid Corvanta certificate. Client path : " + path);
        const std::vector<std::string> lines = CheckLines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()), expected);
        EXPECT_TRUE(manager_->Sessions().Clients().Contains(kSession));
    }
}

TEST_F(HeartBeat, WithoutTheRouterTheBeatFailsAndTheCheckWaits) {
    const std::string path = RecordedForm(Signed(signer_));
    manager_->Sessions().AddBinaryToCheck(kSession, path);
    Core::SetRouterAvailable(false);
    EXPECT_FALSE(Beat());
    EXPECT_TRUE(CheckLines().empty());

    Core::SetRouterAvailable(true);
    EXPECT_TRUE(Beat());
    EXPECT_EQ(CheckLines().size(), 3u);
    EXPECT_EQ(Core::CallsOf("PxServicesRouter::HeartBeat").size(), 1u);
}

TEST_F(HeartBeat, NothingToCheckAndTheCoresAnswerIsIgnored) {
    Core::SetAnswer("PxServicesRouter::HeartBeat", false);
    EXPECT_TRUE(Beat());
    EXPECT_TRUE(CheckLines().empty());

    std::string description = "untouched";
    EXPECT_TRUE(CheckClientBinary(L"", description));
    EXPECT_EQ(CheckLines(), (std::vector<std::string>{"[info] ******* Binary file: checking: "}));
    EXPECT_EQ(description, "untouched");
}

TEST_F(HeartBeat, WithoutThePublisherSettingNobodyIsAccepted) {
    PxIpcTest::ScopedTestEnvironment other;
    const fs::path settings = other.Root() / "settings.json";
    PxIpcTest::WriteFileBytes(settings, R"({"codeSignature": {}})");
    other.Set(Corvanta::StdUtil::Settings::kPathVariable, settings.string());
    std::string description;
    EXPECT_FALSE(CheckClientBinary(Corvanta::StdUtil::Utf8ToWide(Signed(signer_).string()), description));
    EXPECT_EQ(description, "Name of signer: " + kPublisher + " Serial number: 0badc0de");
}

}  // namespace
