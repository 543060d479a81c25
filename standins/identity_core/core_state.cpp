#include "core_state.h"

#include <algorithm>
#include <chrono>

#include "core_text.h"

namespace Corvanta::PellixServices::CoreDetail {

CoreState& State() {
    static CoreState state;
    return state;
}

void ResetLocked(CoreState& state) {
    state.initialized = true;
    state.routerAvailable = true;
    state.notifyOnChanges = true;
    state.cachedLogin = false;
    state.server = 0;
    state.httpRequestsPending = 0;
    state.user.reset();
    state.loginUser = CoreControl::DefaultLoginUser();
    state.trackedCommands.reset();
    state.answers.clear();
    state.loginAnswer = CoreControl::ModelessLoginAnswer{};
    state.pendingLogin.reset();
    state.products.clear();
    state.productConfigs.clear();
    state.overridingConfig.reset();
    state.proxies.clear();
    state.callLimit = kDefaultCallLimit;
    state.calls.clear();
    state.productEvents.clear();
    state.commandEvents.clear();
    state.menus.clear();
}

void Record(const std::string& operation, Json::Value arguments) {
    CoreState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.callLimit == 0) {
        return;
    }
    if (arguments.isNull()) {
        arguments = Json::Value(Json::objectValue);
    }
    state.calls.push_back(CoreControl::RecordedCall{operation, std::move(arguments)});
    while (state.calls.size() > state.callLimit) {
        state.calls.pop_front();
    }
}

std::string Secret(const std::string& text) {
    return text.empty() ? std::string() : "***";
}
std::string Secret(const std::wstring& text) {
    return text.empty() ? std::string() : "***";
}

std::optional<Json::Value> AnswerFor(const std::string& operation) {
    CoreState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    auto found = state.answers.find(operation);
    if (found == state.answers.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool AnswerBool(const std::optional<Json::Value>& answer, bool fallback) {
    return answer && answer->isBool() ? answer->asBool() : fallback;
}

std::int64_t AnswerInt(const std::optional<Json::Value>& answer, std::int64_t fallback) {
    return answer && answer->isInt64() ? answer->asInt64() : fallback;
}

std::uint64_t AnswerUInt(const std::optional<Json::Value>& answer, std::uint64_t fallback) {
    return answer && answer->isUInt64() ? answer->asUInt64() : fallback;
}

PxErrorCode AnswerStatus(const std::optional<Json::Value>& answer, PxErrorCode fallback) {
    if (!answer) {
        return fallback;
    }
    if (answer->isInt()) {
        return answer->asInt();
    }
    if (answer->isObject() && (*answer)["status"].isInt()) {
        return (*answer)["status"].asInt();
    }
    return fallback;
}

std::string AnswerText(const std::optional<Json::Value>& answer, const char* member, const std::string& fallback) {
    if (!answer || !answer->isObject() || !(*answer)[member].isString()) {
        return fallback;
    }
    return (*answer)[member].asString();
}

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool LoginValid(const CoreControl::User& user) {
    return user.loginExpiryDate == 0 || user.loginExpiryDate > static_cast<std::uint64_t>(NowSeconds());
}

std::size_t Deliver(CoreControl::Notification notification, int status, const wchar_t* text) {
    using CoreControl::Notification;
    CoreState& state = State();
    std::vector<IObserver*> observers;
    const auto self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        observers = state.observers;
    }
    std::size_t delivered = 0;
    for (IObserver* observer : observers) {
        {
            // Skip observers removed meanwhile; the mark makes RemoveObserver wait for us.
            std::lock_guard<std::mutex> guard(state.lock);
            if (std::find(state.observers.begin(), state.observers.end(), observer) == state.observers.end()) {
                continue;
            }
            state.delivering.emplace(observer, self);
        }
        auto* extended = dynamic_cast<IWebServicesSSOObserverPrivate*>(observer);
        const int value = status;
        switch (notification) {
            case Notification::LoggedIn:
                observer->OnLoggedIn(value);
                break;
            case Notification::LoggedOut:
                observer->OnLoggedOut(value);
                break;
            case Notification::TokenRefreshed:
                observer->OnTokenRefreshed(value);
                break;
            case Notification::ServerChanged:
                observer->OnServerChanged(value);
                break;
            case Notification::TokenAvailable:
                observer->OnTokenAvailable(value);
                break;
            case Notification::AccountCreated:
                observer->OnAccountCreated();
                break;
            case Notification::AboutToLogout:
                observer->OnAboutToLogout();
                break;
            case Notification::LoggingOut:
                observer->OnLoggingOut();
                break;
            case Notification::LoginDialogTimeout:
                if (extended) extended->OnLoginDialogTimeout();
                break;
            case Notification::ConsumerTokenAvailable:
                if (extended) extended->OnConsumerTokenAvailable(text, value);
                break;
            case Notification::ConsumerTokenRefreshed:
                if (extended) extended->OnConsumerTokenRefreshed(text, value);
                break;
            case Notification::OtherNotification:
                if (extended) extended->OnOtherNotification(value, text);
                break;
        }
        const bool reached = extended != nullptr || notification < Notification::LoginDialogTimeout;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            state.delivering.erase(state.delivering.find({observer, self}));
        }
        state.deliveryDone.notify_all();
        delivered += reached ? 1 : 0;
    }
    return delivered;
}

void DeliverChange(CoreControl::Notification notification, int status) {
    CoreState& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.notifyOnChanges) {
            return;
        }
    }
    Deliver(notification, status, nullptr);
}

bool SignInLocked(CoreState& state, const CoreControl::User& user) {
    const bool wasSignedOut = !state.user.has_value();
    state.user = user;
    return wasSignedOut;
}

bool FinishLogin(std::uint64_t serial, PxErrorCode code, const std::wstring& text1, const std::wstring& text2) {
    CoreState& state = State();
    PendingLogin login;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.pendingLogin || (serial != 0 && state.pendingLogin->serial != serial)) {
            return false;
        }
        login = std::move(*state.pendingLogin);
        state.pendingLogin.reset();
        if (code == PxSuccess) {
            SignInLocked(state, state.loginUser);
        }
    }
    if (login.onLoginFinished) {
        login.onLoginFinished(code, text1, text2);
    }
    if (code == PxSuccess) {
        DeliverChange(CoreControl::Notification::LoggedIn, PxSuccess);
    }
    return true;
}

Json::Value UserToJson(const CoreControl::User& user) {
    Json::Value out(Json::objectValue);
    out["userId"] = user.userId;
    out["accountName"] = user.accountName;
    out["firstName"] = user.firstName;
    out["lastName"] = user.lastName;
    out["email"] = user.email;
    out["analyticsId"] = user.analyticsId;
    out["userName"] = user.userName;
    out["loginExpiryDate"] = Json::UInt64(user.loginExpiryDate);
    out["accessTokenExpiry"] = Json::Int64(user.accessTokenExpiry);
    return out;
}

bool UserFromJson(const Json::Value& object, CoreControl::User& user, std::string& error) {
    if (!object.isObject()) {
        error = "a user must be an object";
        return false;
    }
    static const std::set<std::string> known = {"userId",
                                                "accountName",
                                                "firstName",
                                                "lastName",
                                                "email",
                                                "analyticsId",
                                                "userName",
                                                "accessToken",
                                                "idToken",
                                                "profileInfo",
                                                "profileLastUpdateTime",
                                                "loginExpiryDate",
                                                "accessTokenExpiry",
                                                "loginExpiresInSeconds",
                                                "accessTokenExpiresInSeconds"};
    for (const std::string& name : object.getMemberNames()) {
        if (known.count(name) == 0) {
            error = "unknown user member \"" + name + "\"";
            return false;
        }
    }
    const std::pair<const char*, std::string CoreControl::User::*> texts[] = {
        {"userId", &CoreControl::User::userId},
        {"accountName", &CoreControl::User::accountName},
        {"firstName", &CoreControl::User::firstName},
        {"lastName", &CoreControl::User::lastName},
        {"email", &CoreControl::User::email},
        {"analyticsId", &CoreControl::User::analyticsId},
        {"userName", &CoreControl::User::userName},
        {"accessToken", &CoreControl::User::accessToken},
        {"idToken", &CoreControl::User::idToken},
        {"profileInfo", &CoreControl::User::profileInfo},
        {"profileLastUpdateTime", &CoreControl::User::profileLastUpdateTime},
    };
    for (const auto& [name, field] : texts) {
        if (!object.isMember(name)) {
            continue;
        }
        if (!object[name].isString()) {
            error = std::string("user member \"") + name + "\" must be a text";
            return false;
        }
        user.*field = object[name].asString();
    }
    const auto readTime = [&](const char* absolute, const char* relative, auto& field) {
        using Field = std::remove_reference_t<decltype(field)>;
        if (object.isMember(absolute)) {
            if (!object[absolute].isUInt64()) {
                error = std::string("user member \"") + absolute + "\" must be a non-negative integer";
                return false;
            }
            field = static_cast<Field>(object[absolute].asUInt64());
        }
        if (object.isMember(relative)) {
            if (!object[relative].isInt64()) {
                error = std::string("user member \"") + relative + "\" must be an integer";
                return false;
            }
            field = static_cast<Field>(NowSeconds() + object[relative].asInt64());
        }
        return true;
    };
    return readTime("loginExpiryDate", "loginExpiresInSeconds", user.loginExpiryDate) &&
           readTime("accessTokenExpiry", "accessTokenExpiresInSeconds", user.accessTokenExpiry);
}

}  // namespace Corvanta::PellixServices::CoreDetail
