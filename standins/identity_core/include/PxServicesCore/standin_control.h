#pragma once

// Control of the identity-core stand-in, for tests and the example host. Nothing here exists
// in the real identity core.
//
// Defaults (after loading the library and after Reset): initialised, router present, nobody
// signed in, server environment 0, no HTTP request pending, no proxy, every command tracked,
// no answer overridden, a modeless login opens its window and stays open until
// FinishModelessLogin. Operations (all but the instance getters) record their calls;
// passwords and the text given to Encrypt are recorded as "***" (or "" when empty).
//
// Answers: SetAnswer(operation, value) fixes what an operation answers until ClearAnswer or
// Reset. `operation` is the qualified name, e.g. "PxServicesRouter::IsLoggedIn". The value is
// the result itself (a boolean, an integer, a text, null for a null pointer) or, for
// operations with out-arguments, an object with "status" and the outputs:
//   GetUserInfo            "status", "user" (a user object as in LoadFromJson)
//   GetSessionUri          "status", "sessionUri"
//   GetProfileInfo         "status", "profile", "lastUpdateTime"
//   GetOAuth2AccessToken   "status", "token", "expiry"
//   GetOAuth2IdToken       "status", "token"
//   ShowAccountSettings    "status", "result"
//   GetProductConfig       "status", "oauth2clientid", "oauth2tokenscope", "productLineName",
//                          "productReleaseId", "productBuildId"
//   GetProxyInfo, GetCurrentProxyInfo  "status", "server", "userName", "password", "port"
//   GetLoginButtonMenu     null, or a menu item object: "Text", "Id", "ImageURL",
//                          "Description", "IsSeparator", "IsVisible", "IsEnabled",
//                          "IsCheckable", "IsChecked", "SubMenu" (array; null entries stay
//                          null children)
// An operation whose answer is overridden changes the core's state only when it answers
// success. A value of the wrong type is ignored (the operation answers from its state).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "PxServicesCore/px_types.h"
#include "PxServicesCore/telm_manager.h"

namespace Corvanta::PellixServices::CoreControl {

// A user of the identity service; texts in UTF-8.
struct PXSERVICESCORE_API User {
    std::string userId;
    std::string accountName;
    std::string firstName;
    std::string lastName;
    std::string email;
    std::string analyticsId;
    std::string userName;
    std::string accessToken;
    std::string idToken;
    std::uint64_t loginExpiryDate = 0;   // seconds since 1970; 0: the login does not expire
    std::int64_t accessTokenExpiry = 0;  // seconds since 1970; 0: the token does not expire
    std::string profileInfo;
    std::string profileLastUpdateTime;
};

// The user a modeless login or a cached login signs in unless SetLoginUser chose another.
PXSERVICESCORE_API User DefaultLoginUser();

PXSERVICESCORE_API void Reset();

// Sign-in state. With `notify` the observers hear OnLoggedIn(1000) or OnLoggingOut and
// OnLoggedOut(1000), on the calling thread.
PXSERVICESCORE_API void SignIn(const User& user, bool notify = false);
PXSERVICESCORE_API void SignOut(bool notify = false);
PXSERVICESCORE_API std::optional<User> SignedInUser();
PXSERVICESCORE_API void SetLoginUser(const User& user);
// Whether InternalHandler::LoadLoginFromCache finds a cached login (it then signs the login
// user in).
PXSERVICESCORE_API void SetCachedLogin(bool available);

PXSERVICESCORE_API void SetInitialized(bool initialized);
PXSERVICESCORE_API void SetRouterAvailable(bool available);
PXSERVICESCORE_API void SetServer(int server);
PXSERVICESCORE_API void SetHttpRequestsPending(int count);
// Command names TELMManager::IsTrackingRequiredIpcCommand accepts; nullopt: every name.
PXSERVICESCORE_API void SetTrackedCommands(std::optional<std::set<std::string>> names);
// Whether the core's own state changes (a finished login, Logout, SetServer, a token refresh,
// a cached login, a login-dialog timeout) notify the observers. On by default.
PXSERVICESCORE_API void SetNotifyOnChanges(bool notify);

PXSERVICESCORE_API void SetAnswer(const std::string& operation, const Json::Value& answer);
PXSERVICESCORE_API void ClearAnswer(const std::string& operation);

// How WebServicesUIPrivate::LoginModeless answers.
struct PXSERVICESCORE_API ModelessLoginAnswer {
    enum class Finish {
        Manually,     // the window stays open until FinishModelessLogin
        Immediately,  // finished at once on the core's thread
        AfterDelay,   // finished on the core's thread after `delay`
    };
    bool accepted = true;              // LoginModeless's result
    PxErrorCode status = PxSuccess;    // left in LoginParams::status
    Finish finish = Finish::Manually;  // only when accepted with PxSuccess
    std::chrono::milliseconds delay{0};
    PxErrorCode finishCode = PxSuccess;
    std::wstring finishText1;
    std::wstring finishText2;
};
PXSERVICESCORE_API void SetModelessLoginAnswer(const ModelessLoginAnswer& answer);
PXSERVICESCORE_API bool IsModelessLoginOpen();
PXSERVICESCORE_API std::wstring ModelessLoginSession();
// Finishes the open modeless login on the calling thread: with PxSuccess the login user is
// signed in, then onLoginFinished(code, text1, text2) runs, then the observers hear
// OnLoggedIn. False when no login is open.
PXSERVICESCORE_API bool FinishModelessLogin(PxErrorCode code, const std::wstring& text1 = L"",
                                            const std::wstring& text2 = L"");
PXSERVICESCORE_API void FinishModelessLoginLater(std::chrono::milliseconds delay, PxErrorCode code,
                                                 const std::wstring& text1 = L"", const std::wstring& text2 = L"");
// Calls the open login's onShowErrorDialog / onShowWarningDialog; false when none is open.
PXSERVICESCORE_API bool ShowModelessLoginErrorDialog();
PXSERVICESCORE_API bool ShowModelessLoginWarningDialog();

// Observer notifications, in the observers' slot order.
enum class Notification {
    LoggedIn,
    LoggedOut,
    TokenRefreshed,
    ServerChanged,
    TokenAvailable,
    AccountCreated,
    AboutToLogout,
    LoggingOut,
    LoginDialogTimeout,
    ConsumerTokenAvailable,
    ConsumerTokenRefreshed,
    OtherNotification,
};
// Delivers a notification to every observer on the calling thread; answers how many
// observers received it. `status` goes to the operations that take one (and is the
// notification number of OtherNotification); `text` is the consumer key (null allowed) or the
// text of OtherNotification.
PXSERVICESCORE_API std::size_t Notify(Notification notification, int status = PxSuccess, const wchar_t* text = nullptr);
// The same, later, on the core's thread.
PXSERVICESCORE_API void NotifyLater(std::chrono::milliseconds delay, Notification notification, int status = PxSuccess,
                                    std::optional<std::wstring> text = std::nullopt);
// Waits until the core's thread has nothing scheduled and is not running anything.
PXSERVICESCORE_API void WaitForCoreThread();
PXSERVICESCORE_API std::size_t ObserverCount();

// Calls received, oldest first. Arguments are a JSON object of the call's inputs in UTF-8
// under their parameter names.
struct PXSERVICESCORE_API RecordedCall {
    std::string operation;
    Json::Value arguments;
};
PXSERVICESCORE_API std::vector<RecordedCall> Calls();
PXSERVICESCORE_API std::vector<RecordedCall> CallsOf(const std::string& operation);
PXSERVICESCORE_API void ClearCalls();
// The record keeps at most this many calls (the oldest go first), and as many product and
// command events each; 500 by default.
PXSERVICESCORE_API void SetCallRecordLimit(std::size_t limit);

struct PXSERVICESCORE_API Product {
    std::wstring session;
    std::int64_t pid = 0;
    std::wstring executableFile;
    std::wstring productName;
};
// Products registered with InternalHandler::AddProduct and not removed, in session order.
PXSERVICESCORE_API std::vector<Product> Products();
PXSERVICESCORE_API std::vector<std::shared_ptr<TelmEventProduct>> ProductEvents();
PXSERVICESCORE_API std::vector<std::shared_ptr<TelmEventCommand>> CommandEvents();
// The configuration last given to SetOverridingConfig: {"configType": n, "config": {...}}.
PXSERVICESCORE_API std::optional<Json::Value> OverridingConfig();

// Loads a state description. Members (all optional):
//   "initialized" bool, "routerAvailable" bool, "server" int, "httpRequestsPending" int,
//   "notifyOnChanges" bool, "cachedLogin" bool,
//   "user": a user object (signed in at once; null signs out),
//   "loginUser": a user object,
//   "trackedCommands": array of names, or "all",
//   "modelessLogin": {"accepted" bool, "status" int, "finish" "manually"|"immediately"|
//                     "afterDelay", "delayMs" int, "finishCode" int, "finishText1",
//                     "finishText2"},
//   "answers": {operation: value, ...} as for SetAnswer.
// Unknown members are refused ("//" may hold a comment). A user object has "userId", "accountName", "firstName",
// "lastName", "email", "analyticsId", "userName", "accessToken", "idToken", "profileInfo", "profileLastUpdateTime"
// (texts), "loginExpiryDate" and "accessTokenExpiry" (seconds since 1970), or "loginExpiresInSeconds" and
// "accessTokenExpiresInSeconds" (from now). On failure nothing is changed and `error` tells why.
PXSERVICESCORE_API bool LoadFromJson(const Json::Value& description, std::string& error);
PXSERVICESCORE_API bool LoadFromFile(const std::string& path, std::string& error);

}  // namespace Corvanta::PellixServices::CoreControl
