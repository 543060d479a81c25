#include "PxServicesCore/web_services_ui_private.h"

#include <cwchar>
#include <new>

#include <json/writer.h>

#include "core_state.h"
#include "core_text.h"

namespace Corvanta::PellixServices {

using namespace CoreDetail;
using CoreControl::ModelessLoginAnswer;
using CoreControl::Notification;

namespace {

Json::Value MenuItem(const char* text, const char* id) {
    Json::Value item;
    item["Text"] = text;
    item["Id"] = id;
    return item;
}

// The menu a login button shows for the current sign-in state.
Json::Value DefaultMenu(const std::optional<CoreControl::User>& user) {
    if (!user) {
        return MenuItem("Sign In", "SignIn");
    }
    Json::Value root = MenuItem("", "Account");
    root["Text"] = user->firstName + " " + user->lastName;
    root["SubMenu"].append(MenuItem("Account Settings", "AccountSettings"));
    Json::Value separator;
    separator["IsSeparator"] = true;
    root["SubMenu"].append(separator);
    root["SubMenu"].append(MenuItem("Sign Out", "SignOut"));
    return root;
}

}  // namespace

bool WebServicesUIPrivate::LoginModeless(LoginParams* params) {
    if (params == nullptr) {
        Record("WebServicesUIPrivate::LoginModeless", {});
        return false;
    }
    Json::Value arguments;
    arguments["ParentWindow"] = Json::Int64(params->ParentWindow);
    arguments["LoginMode"] = params->LoginMode;
    arguments["ShowDialogDuringAutoLogin"] = params->ShowDialogDuringAutoLogin;
    arguments["session"] = ToUtf8(params->session);
    arguments["UserName"] = ToUtf8(params->UserName);
    arguments["Password"] = Secret(params->Password);
    arguments["Others"] = ToUtf8(params->Others);
    Record("WebServicesUIPrivate::LoginModeless", arguments);

    CoreState& state = State();
    ModelessLoginAnswer answer;
    std::uint64_t serial = 0;
    bool signedInNow = false;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        answer = state.loginAnswer;
        params->status = answer.status;
        if (!answer.accepted) {
            return false;
        }
        if (answer.status == PxSuccess) {
            // A new login window replaces one still open; the old one's callbacks are dropped.
            serial = ++state.loginSerial;
            state.pendingLogin = PendingLogin{serial, params->session, params->onLoginFinished,
                                              params->onShowErrorDialog, params->onShowWarningDialog};
        } else if (answer.status == PxModelessLoginSucceeded && !state.user) {
            signedInNow = SignInLocked(state, state.loginUser);
        }
    }
    if (signedInNow) {
        DeliverChange(Notification::LoggedIn, PxSuccess);
    }
    if (serial != 0 && answer.finish != ModelessLoginAnswer::Finish::Manually) {
        const auto delay =
            answer.finish == ModelessLoginAnswer::Finish::AfterDelay ? answer.delay : std::chrono::milliseconds(0);
        state.coreThread.Schedule(delay, [serial, answer] {
            FinishLogin(serial, answer.finishCode, answer.finishText1, answer.finishText2);
        });
    }
    return true;
}

bool WebServicesUIPrivate::ExecuteCommand(const std::string& session, const std::wstring& commandId) {
    Json::Value arguments;
    arguments["session"] = session;
    arguments["commandId"] = ToUtf8(commandId);
    Record("WebServicesUIPrivate::ExecuteCommand", arguments);
    return AnswerBool(AnswerFor("WebServicesUIPrivate::ExecuteCommand"), true);
}

IWebServicesMenuItem* WebServicesUIPrivate::GetLoginButtonMenu(const std::string& session) {
    Json::Value arguments;
    arguments["session"] = session;
    Record("WebServicesUIPrivate::GetLoginButtonMenu", arguments);
    const auto answer = AnswerFor("WebServicesUIPrivate::GetLoginButtonMenu");
    CoreState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const Json::Value description = answer ? *answer : DefaultMenu(state.user);
    if (!description.isObject()) {
        return nullptr;
    }
    Json::StreamWriterBuilder writer;
    const std::string key = Json::writeString(writer, description);
    auto& menu = state.menus[key];
    if (!menu) {
        menu = CoreMenuItem::FromJson(description);
    }
    return menu.get();
}

wchar_t* WebServicesUIPrivate::GetSignedExchangeUrlForBrowser(const std::string& session,
                                                              const std::wstring& productLine,
                                                              const std::wstring& release) {
    Json::Value arguments;
    arguments["session"] = session;
    arguments["productLine"] = ToUtf8(productLine);
    arguments["release"] = ToUtf8(release);
    Record("WebServicesUIPrivate::GetSignedExchangeUrlForBrowser", arguments);
    const auto answer = AnswerFor("WebServicesUIPrivate::GetSignedExchangeUrlForBrowser");
    std::optional<std::wstring> url;
    if (answer) {
        if (answer->isString()) {
            url = FromUtf8(answer->asString());
        }
    } else {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.user) {
            url = FromUtf8("https://identity.example.invalid/signed-exchange?productLine=" + ToUtf8(productLine) +
                           "&release=" + ToUtf8(release) + "&user=" + state.user->userId);
        }
    }
    if (!url) {
        return nullptr;
    }
    // Released by the caller with the global operator delete.
    auto* text = static_cast<wchar_t*>(::operator new((url->size() + 1) * sizeof(wchar_t)));
    std::wmemcpy(text, url->c_str(), url->size() + 1);
    return text;
}

}  // namespace Corvanta::PellixServices
