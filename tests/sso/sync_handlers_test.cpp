// Requests answered on the request-handler thread, sent through RequestManager::HandleRequest
// against the identity-core stand-in.

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "PxServicesCore/product_config.h"
#include "PxServicesCore/px_services_router.h"
#include "PxServicesCore/standin_control.h"
#include "foundation/json_text.h"
#include "sso/request_manager.h"
#include "support/log_capture.h"
#include "support/signed_request.h"
#include "transport/message_log.h"

namespace {

using namespace Corvanta::PellixServices;
namespace Core = Corvanta::PellixServices::CoreControl;

constexpr const char* kSessionId = "601";
// Deliberately unlike the session id, so a route that passes the wrong one shows.
constexpr const char* kIdentitySession = "{identity-601}";

struct Answer {
    bool result = false;
    Json::Value body;
};

Json::Value Parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJson(text, value)) << text;
    return value;
}

Core::User TestUser() {
    Core::User user;
    user.userId = "u-17";
    user.accountName = "account";
    user.firstName = "Zoë";
    user.lastName = "Example";
    user.email = "zoe@example.invalid";
    user.analyticsId = "a-17";
    user.userName = "zoe";
    user.accessToken = "access-token-17";
    user.idToken = "id-token-17";
    user.loginExpiryDate = 4102444800;  // 2100-01-01, beyond 32 bits
    user.accessTokenExpiry = 4102444800;
    user.profileInfo = "{\"plan\": \"team\"}";
    user.profileLastUpdateTime = "2026-12-31T10:00:00Z";
    return user;
}

class SyncHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        Core::Reset();
        manager = std::make_shared<RequestManager>("Requests", "Events");
        auto client = std::make_shared<ConnectedClient>();
        client->identitySessionId = kIdentitySession;
        client->pid = getpid();
        client->productName = "Tester";
        client->executableFile = "/opt/apps/" + PxIpcTest::ThisExecutableName();
        client->pluginVersion = "1.2.3";
        client->sessionId = kSessionId;
        manager->Sessions().Clients()[kSessionId] = client;
        Core::ClearCalls();
    }

    Answer Send(const std::string& name, const Json::Value& body = Json::Value()) {
        std::vector<char> response;
        std::string key;
        Answer answer;
        answer.result = manager->HandleRequest(PxIpcTest::RequestBytes(name, kSessionId, body), true, response, key);
        const Json::Value envelope = Parse(std::string(response.begin(), response.end()));
        EXPECT_EQ(envelope["Result"].asBool(), answer.result) << name;
        answer.body = envelope["Body"];
        if (!key.empty()) {
            manager->FinishRequest(key);
        }
        return answer;
    }

    // The arguments of the only call of `operation` since the last ClearCalls.
    static Json::Value OnlyCall(const std::string& operation) {
        const auto calls = Core::CallsOf(operation);
        EXPECT_EQ(calls.size(), 1u) << operation;
        return calls.empty() ? Json::Value() : calls.front().arguments;
    }

    PxIpcTest::ScopedLogCapture log{"info"};
    std::shared_ptr<RequestManager> manager;
};

TEST_F(SyncHandlers, StateQueriesAnswerTheIdentityCoreAndAlwaysSucceed) {
    struct Query {
        const char* name;
        const char* member;
    };
    const Query queries[] = {
        {"IsLoggedIn", "IsLoggedIn"},
        {"IsLoginValid", "IsLoginValid"},
        {"IsOAuth2TokenExpired", "IsOAuth2TokenExpired"},
        {"GetServer", "Server"},
        {"GetLoginExpiryDate", "LoginExpiryDate"},
        {"IsLoginExpired", "IsLoginExpired"},
        {"GetOAuth2AccessTokenExpiryDate", "OAuth2TokenExpiryDate"},
        {"IsOAuth2TokenAvailable", "IsOAuth2TokenAvailable"},
        {"IsLoginInProgress", "IsLoginInProgress"},
    };
    const Json::Value signedOut = Parse(R"({"IsLoggedIn": false, "IsLoginValid": false,
        "IsOAuth2TokenExpired": true, "Server": 0, "LoginExpiryDate": 0, "IsLoginExpired": false,
        "OAuth2TokenExpiryDate": 0, "IsOAuth2TokenAvailable": false, "IsLoginInProgress": true})");
    const Json::Value signedIn = Parse(R"({"IsLoggedIn": true, "IsLoginValid": true,
        "IsOAuth2TokenExpired": false, "Server": 2, "LoginExpiryDate": 4102444800, "IsLoginExpired": false,
        "OAuth2TokenExpiryDate": 4102444800, "IsOAuth2TokenAvailable": true, "IsLoginInProgress": true})");

    for (const Json::Value* expected : {&signedOut, &signedIn}) {
        if (expected == &signedIn) {
            Core::SignIn(TestUser());
            Core::SetServer(2);
        }
        for (const Query& query : queries) {
            const Answer answer = Send(query.name);
            EXPECT_TRUE(answer.result) << query.name;
            ASSERT_EQ(answer.body.size(), 1u) << query.name;
            // Compared as text, so that a flag written as 1 or a date cut to 32 bits shows.
            EXPECT_EQ(JsonToString(answer.body[query.member]), JsonToString((*expected)[query.member])) << query.name;
        }
    }
    // The identity core is asked for the product's session, not for the session id.
    for (const auto& call : Core::CallsOf("PxServicesRouter::IsLoggedIn")) {
        EXPECT_EQ(call.arguments["session"], kIdentitySession);
    }
}

TEST_F(SyncHandlers, StatusOperationsPassTheirBodyOnAndSucceedOnlyWith1000) {
    struct Case {
        const char* name;
        const char* body;
        const char* operation;
        const char* arguments;
    };
    const Case cases[] = {
        {"SetServer", R"({"Server": 1})", "PxServicesRouter::SetServer",
         R"({"session": "{identity-601}", "server": 1})"},
        {"GenerateVXR", R"({"CrashType": 2})", "PxServicesRouter::GenerateVXR",
         R"({"session": "{identity-601}", "crashType": 2})"},
        {"SetProxyInfo", R"({"ProxyServer": "proxy.local", "UserName": "pu", "Password": "pw", "Port": 3128})",
         "PxServicesRouter::SetProxyInfo",
         R"({"server": "proxy.local", "userName": "pu", "password": "***", "port": 3128})"},
        {"HasProxyInfo", R"({"ProxyServer": "proxy.local", "Port": 3128})", "PxServicesRouter::HasProxyInfo",
         R"({"server": "proxy.local", "port": 3128})"},
        {"ClearProxyInfo", "null", "PxServicesRouter::ClearProxyInfo", "{}"},
        {"RefreshOAuth2Token", R"({"WaitToFinish": true})", "PxServicesRouter::RefreshOAuth2Token",
         R"({"session": "{identity-601}", "waitToFinish": true})"},
    };
    Core::SignIn(TestUser());
    for (const Case& c : cases) {
        Core::ClearCalls();
        const Answer answer = Send(c.name, Parse(c.body));
        EXPECT_TRUE(answer.result) << c.name;
        EXPECT_EQ(answer.body, Parse(R"({"status": 1000})")) << c.name;
        EXPECT_EQ(JsonToString(OnlyCall(c.operation)), JsonToString(Parse(c.arguments))) << c.name;

        Core::SetAnswer(c.operation, 3016);
        const Answer refused = Send(c.name, Parse(c.body));
        EXPECT_FALSE(refused.result) << c.name;
        EXPECT_EQ(refused.body, Parse(R"({"status": 3016})")) << c.name;
        Core::ClearAnswer(c.operation);
    }
    // The table set the proxy, found it, then cleared it.
    EXPECT_EQ(Send("HasProxyInfo", Parse(R"({"ProxyServer": "proxy.local", "Port": 3128})")).body["status"], 3004);
}

TEST_F(SyncHandlers, GetUserInfoAnswersTheUserOnSuccessAndOnlyTheStatusOtherwise) {
    const Answer signedOut = Send("GetUserInfo");
    EXPECT_FALSE(signedOut.result);
    EXPECT_EQ(signedOut.body, Parse(R"({"status": 3016})"));

    Core::SignIn(TestUser());
    const Answer answer = Send("GetUserInfo");
    EXPECT_TRUE(answer.result);
    EXPECT_EQ(JsonToString(answer.body), JsonToString(Parse(R"({"status": 1000, "IsLoggedIn": true,
        "UserId": "u-17", "UserFirstName": "Zoë", "UserLastName": "Example",
        "UserEmail": "zoe@example.invalid", "AnalyticsId": "a-17", "UserName": "zoe",
        "LoginExpiryDate": 4102444800})")));

    Core::SetAnswer("PxServicesRouter::GetUserInfo", Parse(R"({"status": 3004})"));
    EXPECT_EQ(Send("GetUserInfo").body, Parse(R"({"status": 3004})"));
}

TEST_F(SyncHandlers, GetProxyInfoAnswersTheStoredProxyOrOnlyTheStatus) {
    const Json::Value query = Parse(R"({"ProxyServer": "proxy.local", "Port": 8080})");
    const Answer missing = Send("GetProxyInfo", query);
    EXPECT_FALSE(missing.result);
    EXPECT_EQ(missing.body, Parse(R"({"status": 3004})"));

    ASSERT_TRUE(Send("SetProxyInfo", Parse(R"({"ProxyServer": "proxy.local", "UserName": "pu",
        "Password": "pw", "Port": 8080})"))
                    .result);
    const Answer found = Send("GetProxyInfo", query);
    EXPECT_TRUE(found.result);
    EXPECT_EQ(JsonToString(found.body), JsonToString(Parse(R"({"status": 1000, "ProxyServer": "proxy.local",
        "UserName": "pu", "Password": "pw", "ProxyPort": 8080})")));
}

TEST_F(SyncHandlers, TokenAndUriTextsAreWrittenWhateverTheStatus) {
    // Signed out: the core gives no text and a failure, and the member is still there.
    EXPECT_EQ(Send("GetOAuth2IdToken").body, Parse(R"({"IdToken": "", "status": 3016})"));
    EXPECT_EQ(Send("GetSessionUri", Parse(R"({"DestinationUri": "https://x.invalid/", "IsEncoded": true})")).body,
              Parse(R"({"SessionUri": "", "status": 3016})"));

    Core::SetAnswer("PxServicesRouter::GetOAuth2IdToken", Parse(R"({"status": 3004, "token": "partial"})"));
    Core::SetAnswer("PxServicesRouter::GetSessionUri", Parse(R"({"status": 3004, "sessionUri": "half"})"));
    const Answer idToken = Send("GetOAuth2IdToken");
    EXPECT_FALSE(idToken.result);
    EXPECT_EQ(idToken.body, Parse(R"({"IdToken": "partial", "status": 3004})"));
    const Answer uri = Send("GetSessionUri");
    EXPECT_FALSE(uri.result);
    EXPECT_EQ(uri.body, Parse(R"({"SessionUri": "half", "status": 3004})"));
    Core::ClearAnswer("PxServicesRouter::GetOAuth2IdToken");
    Core::ClearAnswer("PxServicesRouter::GetSessionUri");

    Core::SignIn(TestUser());
    Core::ClearCalls();
    const Answer signedIn = Send("GetOAuth2IdToken");
    EXPECT_TRUE(signedIn.result);
    EXPECT_EQ(signedIn.body, Parse(R"({"IdToken": "id-token-17", "status": 1000})"));
    EXPECT_TRUE(Send("GetSessionUri", Parse(R"({"DestinationUri": "https://x.invalid/é", "IsEncoded": true})")).result);
    EXPECT_EQ(JsonToString(OnlyCall("PxServicesRouter::GetSessionUri")),
              JsonToString(Parse(R"({"session": "{identity-601}", "destinationUri": "https://x.invalid/é",
                  "isEncoded": true})")));
}

TEST_F(SyncHandlers, GetOAuth2AccessTokenAnswersTokenExpiryAndStatus) {
    Core::SignIn(TestUser());
    const Answer answer = Send("GetOAuth2AccessToken", Parse(R"({"WaitToGetValidToken": true})"));
    EXPECT_TRUE(answer.result);
    EXPECT_EQ(JsonToString(answer.body),
              JsonToString(Parse(R"({"AccessToken": "access-token-17", "expiry": 4102444800, "status": 1000})")));
    const Json::Value arguments = OnlyCall("PxServicesRouter::GetOAuth2AccessToken");
    EXPECT_EQ(arguments["maxLength"], 4096);
    EXPECT_EQ(arguments["waitForValidToken"], true);

    Core::SignOut();
    const Answer signedOut = Send("GetOAuth2AccessToken");
    EXPECT_FALSE(signedOut.result);
    EXPECT_EQ(signedOut.body, Parse(R"({"AccessToken": "", "expiry": 0, "status": 3016})"));
}

TEST_F(SyncHandlers, GetProfileInfoSucceedsEvenWhenTheCoreFails) {
    const Answer signedOut = Send("GetProfileInfo");
    EXPECT_TRUE(signedOut.result);
    EXPECT_EQ(signedOut.body, Parse(R"({"ProfileInfo": "", "ProfileLastUpdateTime": "", "status": 3016})"));

    Core::SignIn(TestUser());
    EXPECT_EQ(Send("GetProfileInfo").body, Parse(R"({"ProfileInfo": "{\"plan\": \"team\"}",
        "ProfileLastUpdateTime": "2026-12-31T10:00:00Z", "status": 1000})"));
}

TEST_F(SyncHandlers, ShowAccountSettingsNeedsAValidLoginAndFlagsAFailedDialog) {
    const Answer notLoggedIn = Send("ShowAccountSettings");
    EXPECT_FALSE(notLoggedIn.result);
    EXPECT_EQ(notLoggedIn.body, Parse(R"({"status": 3016})"));
    EXPECT_TRUE(Core::CallsOf("PxServicesRouter::ShowAccountSettings").empty());

    Core::SignIn(TestUser());
    const Answer shown = Send("ShowAccountSettings");
    EXPECT_TRUE(shown.result);
    EXPECT_EQ(shown.body, Parse(R"({"status": 1000})"));
    EXPECT_EQ(OnlyCall("PxServicesRouter::ShowAccountSettings")["session"], kIdentitySession);

    Core::SetAnswer("PxServicesRouter::ShowAccountSettings", Parse(R"({"status": 3004})"));
    const Answer failed = Send("ShowAccountSettings");
    EXPECT_FALSE(failed.result);
    EXPECT_EQ(failed.body, Parse(R"({"status": 3004, "ErrorMessage": true})"));
    EXPECT_EQ(failed.body["ErrorMessage"].type(), Json::booleanValue);
}

TEST_F(SyncHandlers, SetOverridingConfigHandsOverARecordOrAnswers3004) {
    for (const char* body : {"null", R"({"Other": 1})", R"({"SetOverridingConfig": {"configType": 4}})",
                             R"({"SetOverridingConfig": {"configType": 3, "port": -1}})"}) {
        const Answer answer = Send("SetOverridingConfig", Parse(body));
        EXPECT_FALSE(answer.result) << body;
        EXPECT_EQ(answer.body, Parse(R"({"status": 3004})")) << body;
    }
    EXPECT_TRUE(Core::CallsOf("PxServicesRouter::SetOverridingConfig").empty());

    const Answer answer = Send("SetOverridingConfig", Parse(R"({"SetOverridingConfig": {"configType": 3,
        "proxyConfigType": 1, "server": "p.local", "userName": "u", "password": "pw", "port": 81,
        "storeInDB": true}})"));
    EXPECT_TRUE(answer.result);
    EXPECT_EQ(answer.body, Parse(R"({"status": 1000})"));
    const auto held = Core::OverridingConfig();
    ASSERT_TRUE(held);
    EXPECT_EQ(JsonToString(*held), JsonToString(Parse(R"({"configType": 3, "config": {"proxyConfigType": 1,
        "server": "p.local", "userName": "u", "password": "pw", "port": 81, "storeInDB": true}})")));

    Core::SetAnswer("PxServicesRouter::SetOverridingConfig", 3016);
    const Answer refused = Send("SetOverridingConfig", Parse(R"({"SetOverridingConfig": {"configType": 1}})"));
    EXPECT_FALSE(refused.result);
    EXPECT_EQ(refused.body, Parse(R"({"status": 3016})"));
}

TEST_F(SyncHandlers, GetProductConfigAnswersTheRegisteredConfigurationOrDefaults) {
    ProductConfig config;
    config.SetOAuth2ClientID("client-1");
    config.SetProductLineName("Line");
    config.SetProductBuildId("b9");
    PxServicesRouter::GetInstanceEx()->SetProductConfig(L"{identity-601}", 1, config);

    const Answer registered = Send("GetProductConfig", Parse(R"({"server": 1})"));
    EXPECT_TRUE(registered.result);
    EXPECT_EQ(registered.body, Parse(R"({"ProductConfig": {"server": 1, "oauth2clientid": "client-1",
        "oauth2tokenscope": "", "productLineName": "Line", "productReleaseId": "", "productBuildId": "b9"}})"));

    const Answer unknown = Send("GetProductConfig", Parse(R"({"server": 2})"));
    EXPECT_TRUE(unknown.result);
    EXPECT_EQ(unknown.body, Parse(R"({"ProductConfig": {"server": 2, "oauth2clientid": "",
        "oauth2tokenscope": "", "productLineName": "", "productReleaseId": "", "productBuildId": ""}})"));
}

TEST_F(SyncHandlers, ServerOwnAnswers) {
    const Answer ping = Send("PingSSOServer", Parse(R"({"ClientPid": 999999})"));
    EXPECT_TRUE(ping.result);
    EXPECT_EQ(ping.body, Parse(R"({"ServerPid": )" + std::to_string(getpid()) +
                               R"(, "ServerName": "Requests", "EventServerName": "Events"})"));

    const Answer state = Send("GetSessionState");
    EXPECT_TRUE(state.result);
    EXPECT_EQ(JsonToString(state.body), JsonToString(Parse(R"({"SessionState": null})")));
}

TEST_F(SyncHandlers, EncryptRaiseEventAndCommandsReachTheIdentityCore) {
    const Answer encrypted = Send("Encrypt", Parse(R"({"Text": "hé"})"));
    EXPECT_TRUE(encrypted.result);
    // The stand-in's encryption is the hex of the UTF-8 text behind a marker.
    EXPECT_EQ(JsonToString(encrypted.body), JsonToString(Parse(R"({"EncryptedText": "standin-enc:68C3A9"})")));

    const Answer raised = Send("RaiseEvent", Parse(R"({"PxServicesEvent": 19})"));
    EXPECT_TRUE(raised.result);
    EXPECT_EQ(JsonToString(raised.body), "{}");
    EXPECT_EQ(JsonToString(OnlyCall("InternalHandler::RaiseEvent")),
              JsonToString(Parse(R"({"session": "{identity-601}", "event": 19})")));

    const Answer command = Send("ExecuteApplicationFrameCommand", Parse(R"({"CommandId": "open.help"})"));
    EXPECT_TRUE(command.result);
    EXPECT_EQ(JsonToString(command.body), "{}");
    EXPECT_EQ(JsonToString(OnlyCall("WebServicesUIPrivate::ExecuteCommand")),
              JsonToString(Parse(R"({"session": "{identity-601}", "commandId": "open.help"})")));
}

TEST_F(SyncHandlers, SignedExchangeUrlAndLoginButtonMenuFailWithAnEmptyBodyWithoutAnAnswer) {
    Core::SignIn(TestUser());
    const Answer url = Send("GetSignedExchangeUrlForBrowser", Parse(R"({"ProductLine": "PL", "Release": "R1"})"));
    EXPECT_TRUE(url.result);
    EXPECT_EQ(url.body, Parse(R"({"SignedUrl":
        "https://identity.example.invalid/signed-exchange?productLine=PL&release=R1&user=u-17"})"));

    Core::SetAnswer("WebServicesUIPrivate::GetSignedExchangeUrlForBrowser", Json::Value());
    Core::SetAnswer("WebServicesUIPrivate::GetLoginButtonMenu", Json::Value());
    for (const char* name : {"GetSignedExchangeUrlForBrowser", "GetLoginButtonMenu"}) {
        const Answer answer = Send(name);
        EXPECT_FALSE(answer.result) << name;
        EXPECT_EQ(JsonToString(answer.body), "{}") << name;
    }
    EXPECT_EQ(OnlyCall("WebServicesUIPrivate::GetLoginButtonMenu")["session"], kIdentitySession);
}

TEST_F(SyncHandlers, GetLoginButtonMenuAnswersACopyOfTheMenuForTheSignInState) {
    const Answer signedOut = Send("GetLoginButtonMenu");
    EXPECT_TRUE(signedOut.result);
    EXPECT_EQ(JsonToString(signedOut.body), JsonToString(Parse(R"({"LoginButtonMenu": {
        "IsSeparator": false, "IsCheckable": false, "IsChecked": false, "IsVisible": true, "IsEnabled": true,
        "Text": "Sign In", "Id": "SignIn", "ImageURL": "", "Description": "", "ActionUrl": "", "SubMenu": null}})")));
    EXPECT_EQ(OnlyCall("WebServicesUIPrivate::GetLoginButtonMenu")["session"], kIdentitySession);

    Core::SignIn(TestUser());
    // Twice: the identity core hands out the same tree again, so a server that released it
    // after the first copy would read freed memory the second time.
    for (int round = 0; round < 2; ++round) {
        std::vector<char> response;
        std::string key;
        ASSERT_TRUE(
            manager->HandleRequest(PxIpcTest::RequestBytes("GetLoginButtonMenu", kSessionId), true, response, key));
        manager->FinishRequest(key);
        const std::string text(response.begin(), response.end());
        EXPECT_NE(text.find("\"Zo\xC3\xAB Example\""), std::string::npos) << text;
        const Json::Value menu = Parse(text)["Body"]["LoginButtonMenu"];
        EXPECT_EQ(menu["Id"], "Account");
        ASSERT_EQ(menu["SubMenu"].size(), 3u);
        const char* const ids[] = {"AccountSettings", "", "SignOut"};
        for (Json::ArrayIndex i = 0; i < 3; ++i) {
            EXPECT_EQ(menu["SubMenu"][i]["Id"], ids[i]);
            EXPECT_EQ(menu["SubMenu"][i]["IsSeparator"], i == 1);
            EXPECT_TRUE(menu["SubMenu"][i]["SubMenu"].isNull());
        }
    }
}

TEST_F(SyncHandlers, AnswersThatSignTheUserInAreMaskedInMessageLogs) {
    Core::SignIn(TestUser());
    for (const char* name :
         {"GetSessionUri", "GetSignedExchangeUrlForBrowser", "GetOAuth2AccessToken", "GetOAuth2IdToken"}) {
        std::vector<char> response;
        std::string key;
        ASSERT_TRUE(manager->HandleRequest(PxIpcTest::RequestBytes(name, kSessionId), true, response, key)) << name;
        manager->FinishRequest(key);
        const std::string logged = Corvanta::Ipc::PrepareMessageForLog(response);
        EXPECT_NE(logged.find("********"), std::string::npos) << name << ": " << logged;
        for (const char* secret : {"https://", "token-17"}) {
            EXPECT_EQ(logged.find(secret), std::string::npos) << name << ": " << logged;
        }
    }
}

TEST_F(SyncHandlers, WithheldRouterFailsTheRequestInsteadOfCrashing) {
    Core::SetRouterAvailable(false);
    for (const char* name : {"IsLoggedIn", "GetUserInfo", "GetProfileInfo", "ShowAccountSettings", "ClearProxyInfo"}) {
        const Answer answer = Send(name);
        EXPECT_FALSE(answer.result) << name;
        EXPECT_EQ(answer.body, Parse(R"({"status": 3004})")) << name;
    }
}

// A bad argument must be told apart from a dead server: it is answered, not dropped.
TEST_F(SyncHandlers, MemberOfTheWrongTypeIsAnsweredWithTheGeneralFailure) {
    const char* const cases[][2] = {
        {"GetProxyInfo", R"({"ProxyServer": "p", "Port": [8080]})"},
        {"GetSessionUri", R"({"DestinationUri": {}})"},
        {"SetServer", R"({"Server": "1"})"},
        {"RefreshOAuth2Token", R"({"WaitToFinish": "yes"})"},
        {"PingSSOServer", R"({"ClientPid": "me"})"},
        {"GetProductConfig", R"({"server": "x"})"},
        {"SetProxyInfo", R"({"ProxyServer": "p", "Port": -1})"},
        {"Encrypt", R"(["Text"])"},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        std::vector<char> response;
        std::string key;
        EXPECT_FALSE(
            manager->HandleRequest(PxIpcTest::RequestBytes(name, kSessionId, Parse(body)), true, response, key));
        Json::Value envelope = Parse(std::string(response.begin(), response.end()));
        EXPECT_EQ(envelope["Result"], false);
        EXPECT_EQ(envelope["Body"], Parse(R"({"status": 3004})"));
        EXPECT_EQ(key, name);
        manager->FinishRequest(key);
    }
    EXPECT_TRUE(manager->InFlight().IsEmpty());
    for (const char* operation : {"PxServicesRouter::GetProxyInfo", "PxServicesRouter::GetSessionUri",
                                  "PxServicesRouter::SetProxyInfo", "PxServicesRouter::GetProductConfig"}) {
        EXPECT_TRUE(Core::CallsOf(operation).empty()) << operation;
    }
}

}  // namespace
