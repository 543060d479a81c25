#include "PxServicesCore/standin_control.h"

#include <fstream>
#include <sstream>

#include <json/reader.h>

#include "core_state.h"
#include "core_text.h"

namespace Corvanta::PellixServices::CoreControl {

using namespace CoreDetail;

namespace {

template <typename Change>
void Locked(Change change) {
    CoreState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    change(state);
}

bool ParseModelessLogin(const Json::Value& object, ModelessLoginAnswer& answer, std::string& error) {
    if (!object.isObject()) {
        error = "\"modelessLogin\" must be an object";
        return false;
    }
    if (object.isMember("accepted")) {
        if (!object["accepted"].isBool()) return error = "\"modelessLogin.accepted\" must be a boolean", false;
        answer.accepted = object["accepted"].asBool();
    }
    if (object.isMember("status")) {
        if (!object["status"].isInt()) return error = "\"modelessLogin.status\" must be an integer", false;
        answer.status = object["status"].asInt();
    }
    if (object.isMember("finish")) {
        const std::string finish = object["finish"].isString() ? object["finish"].asString() : "";
        if (finish == "manually") {
            answer.finish = ModelessLoginAnswer::Finish::Manually;
        } else if (finish == "immediately") {
            answer.finish = ModelessLoginAnswer::Finish::Immediately;
        } else if (finish == "afterDelay") {
            answer.finish = ModelessLoginAnswer::Finish::AfterDelay;
        } else {
            error = "\"modelessLogin.finish\" must be \"manually\", \"immediately\" or \"afterDelay\"";
            return false;
        }
    }
    if (object.isMember("delayMs")) {
        if (!object["delayMs"].isUInt())
            return error = "\"modelessLogin.delayMs\" must be a non-negative integer", false;
        answer.delay = std::chrono::milliseconds(object["delayMs"].asUInt());
    }
    if (object.isMember("finishCode")) {
        if (!object["finishCode"].isInt()) return error = "\"modelessLogin.finishCode\" must be an integer", false;
        answer.finishCode = object["finishCode"].asInt();
    }
    for (const auto& [name, field] : {std::pair{"finishText1", &ModelessLoginAnswer::finishText1},
                                      std::pair{"finishText2", &ModelessLoginAnswer::finishText2}}) {
        if (object.isMember(name)) {
            if (!object[name].isString())
                return error = std::string("\"modelessLogin.") + name + "\" must be a text", false;
            answer.*field = FromUtf8(object[name].asString());
        }
    }
    return true;
}

}  // namespace

User DefaultLoginUser() {
    User user;
    user.userId = "standin-user-0001";
    user.accountName = "alex.morgan";
    user.firstName = "Alex";
    user.lastName = "Morgan";
    user.email = "alex.morgan@example.invalid";
    user.analyticsId = "standin-analytics-0001";
    user.userName = "alex.morgan@example.invalid";
    user.accessToken = "standin-access-token-0001";
    user.idToken = "standin-id-token-0001";
    user.profileInfo = "{\"firstName\":\"Alex\",\"lastName\":\"Morgan\"}";
    user.profileLastUpdateTime = "2026-01-01T00:00:00Z";
    return user;
}

void Reset() {
    CoreState& state = State();
    state.coreThread.Cancel();
    state.coreThread.WaitIdle();
    std::lock_guard<std::mutex> guard(state.lock);
    ResetLocked(state);
}

void SignIn(const User& user, bool notify) {
    Locked([&](CoreState& state) { state.user = user; });
    if (notify) {
        Deliver(Notification::LoggedIn, PxSuccess, nullptr);
    }
}

void SignOut(bool notify) {
    if (notify) {
        Deliver(Notification::LoggingOut, PxSuccess, nullptr);
    }
    Locked([&](CoreState& state) { state.user.reset(); });
    if (notify) {
        Deliver(Notification::LoggedOut, PxSuccess, nullptr);
    }
}

std::optional<User> SignedInUser() {
    std::optional<User> user;
    Locked([&](CoreState& state) { user = state.user; });
    return user;
}

void SetLoginUser(const User& user) {
    Locked([&](CoreState& state) { state.loginUser = user; });
}
void SetCachedLogin(bool available) {
    Locked([&](CoreState& state) { state.cachedLogin = available; });
}
void SetInitialized(bool initialized) {
    Locked([&](CoreState& state) { state.initialized = initialized; });
}
void SetRouterAvailable(bool available) {
    Locked([&](CoreState& state) { state.routerAvailable = available; });
}
void SetServer(int server) {
    Locked([&](CoreState& state) { state.server = server; });
}
void SetHttpRequestsPending(int count) {
    Locked([&](CoreState& state) { state.httpRequestsPending = count; });
}
void SetTrackedCommands(std::optional<std::set<std::string>> names) {
    Locked([&](CoreState& state) { state.trackedCommands = std::move(names); });
}
void SetNotifyOnChanges(bool notify) {
    Locked([&](CoreState& state) { state.notifyOnChanges = notify; });
}
void SetAnswer(const std::string& operation, const Json::Value& answer) {
    Locked([&](CoreState& state) { state.answers[operation] = answer; });
}
void ClearAnswer(const std::string& operation) {
    Locked([&](CoreState& state) { state.answers.erase(operation); });
}
void SetModelessLoginAnswer(const ModelessLoginAnswer& answer) {
    Locked([&](CoreState& state) { state.loginAnswer = answer; });
}

bool IsModelessLoginOpen() {
    bool open = false;
    Locked([&](CoreState& state) { open = state.pendingLogin.has_value(); });
    return open;
}

std::wstring ModelessLoginSession() {
    std::wstring session;
    Locked([&](CoreState& state) {
        if (state.pendingLogin) {
            session = state.pendingLogin->session;
        }
    });
    return session;
}

bool FinishModelessLogin(PxErrorCode code, const std::wstring& text1, const std::wstring& text2) {
    return FinishLogin(0, code, text1, text2);
}

void FinishModelessLoginLater(std::chrono::milliseconds delay, PxErrorCode code, const std::wstring& text1,
                              const std::wstring& text2) {
    State().coreThread.Schedule(delay, [code, text1, text2] { FinishLogin(0, code, text1, text2); });
}

namespace {

bool ShowDialog(bool error) {
    std::function<void(bool)> callback;
    bool open = false;
    Locked([&](CoreState& state) {
        if (state.pendingLogin) {
            open = true;
            callback = error ? state.pendingLogin->onShowErrorDialog : state.pendingLogin->onShowWarningDialog;
        }
    });
    if (callback) {
        callback(true);
    }
    return open;
}

}  // namespace

bool ShowModelessLoginErrorDialog() {
    return ShowDialog(true);
}
bool ShowModelessLoginWarningDialog() {
    return ShowDialog(false);
}

std::size_t Notify(Notification notification, int status, const wchar_t* text) {
    return Deliver(notification, status, text);
}

void NotifyLater(std::chrono::milliseconds delay, Notification notification, int status,
                 std::optional<std::wstring> text) {
    State().coreThread.Schedule(
        delay, [notification, status, text] { Deliver(notification, status, text ? text->c_str() : nullptr); });
}

void WaitForCoreThread() {
    State().coreThread.WaitIdle();
}

std::size_t ObserverCount() {
    std::size_t count = 0;
    Locked([&](CoreState& state) { count = state.observers.size(); });
    return count;
}

std::vector<RecordedCall> Calls() {
    std::vector<RecordedCall> calls;
    Locked([&](CoreState& state) { calls.assign(state.calls.begin(), state.calls.end()); });
    return calls;
}

std::vector<RecordedCall> CallsOf(const std::string& operation) {
    std::vector<RecordedCall> calls;
    Locked([&](CoreState& state) {
        for (const auto& call : state.calls) {
            if (call.operation == operation) {
                calls.push_back(call);
            }
        }
    });
    return calls;
}

void ClearCalls() {
    Locked([](CoreState& state) { state.calls.clear(); });
}

void SetCallRecordLimit(std::size_t limit) {
    Locked([&](CoreState& state) {
        state.callLimit = limit;
        while (state.calls.size() > limit) {
            state.calls.pop_front();
        }
    });
}

std::vector<Product> Products() {
    std::vector<Product> products;
    Locked([&](CoreState& state) {
        for (const auto& entry : state.products) {
            products.push_back(entry.second);
        }
    });
    return products;
}

std::vector<std::shared_ptr<TelmEventProduct>> ProductEvents() {
    std::vector<std::shared_ptr<TelmEventProduct>> events;
    Locked([&](CoreState& state) { events.assign(state.productEvents.begin(), state.productEvents.end()); });
    return events;
}

std::vector<std::shared_ptr<TelmEventCommand>> CommandEvents() {
    std::vector<std::shared_ptr<TelmEventCommand>> events;
    Locked([&](CoreState& state) { events.assign(state.commandEvents.begin(), state.commandEvents.end()); });
    return events;
}

std::optional<Json::Value> OverridingConfig() {
    std::optional<Json::Value> config;
    Locked([&](CoreState& state) {
        if (state.overridingConfig) {
            Json::Value out;
            out["configType"] = state.overridingConfig->GetConfigType();
            out["config"] = state.overridingConfig->ToJson();
            config = out;
        }
    });
    return config;
}

bool LoadFromJson(const Json::Value& description, std::string& error) {
    if (!description.isObject()) {
        error = "the description must be a JSON object";
        return false;
    }
    static const std::set<std::string> known = {
        "//",   "initialized", "routerAvailable", "notifyOnChanges", "cachedLogin", "server", "httpRequestsPending",
        "user", "loginUser",   "trackedCommands", "modelessLogin",   "answers"};
    for (const std::string& name : description.getMemberNames()) {
        if (known.count(name) == 0) {
            error = "unknown member \"" + name + "\"";
            return false;
        }
    }
    // Everything is read into a copy first, so a faulty description changes nothing.
    struct Loaded {
        std::optional<bool> initialized, routerAvailable, notifyOnChanges, cachedLogin;
        std::optional<int> server, httpRequestsPending;
        bool userGiven = false;
        std::optional<User> user;
        std::optional<User> loginUser;
        bool trackedGiven = false;
        std::optional<std::set<std::string>> tracked;
        std::optional<ModelessLoginAnswer> login;
        std::map<std::string, Json::Value> answers;
    } loaded;

    for (const auto& [name, field] :
         {std::pair{"initialized", &Loaded::initialized}, std::pair{"routerAvailable", &Loaded::routerAvailable},
          std::pair{"notifyOnChanges", &Loaded::notifyOnChanges}, std::pair{"cachedLogin", &Loaded::cachedLogin}}) {
        if (description.isMember(name)) {
            if (!description[name].isBool()) return error = std::string("\"") + name + "\" must be a boolean", false;
            loaded.*field = description[name].asBool();
        }
    }
    for (const auto& [name, field] :
         {std::pair{"server", &Loaded::server}, std::pair{"httpRequestsPending", &Loaded::httpRequestsPending}}) {
        if (description.isMember(name)) {
            if (!description[name].isInt()) return error = std::string("\"") + name + "\" must be an integer", false;
            loaded.*field = description[name].asInt();
        }
    }
    if (description.isMember("user")) {
        loaded.userGiven = true;
        if (!description["user"].isNull()) {
            User user;
            if (!UserFromJson(description["user"], user, error)) return false;
            loaded.user = user;
        }
    }
    if (description.isMember("loginUser")) {
        User user;
        if (!UserFromJson(description["loginUser"], user, error)) return false;
        loaded.loginUser = user;
    }
    if (description.isMember("trackedCommands")) {
        loaded.trackedGiven = true;
        const Json::Value& tracked = description["trackedCommands"];
        if (tracked.isString() && tracked.asString() == "all") {
            loaded.tracked.reset();
        } else if (tracked.isArray()) {
            loaded.tracked.emplace();
            for (const Json::Value& name : tracked) {
                if (!name.isString()) return error = "\"trackedCommands\" must hold texts", false;
                loaded.tracked->insert(name.asString());
            }
        } else {
            error = "\"trackedCommands\" must be an array of names or \"all\"";
            return false;
        }
    }
    if (description.isMember("modelessLogin")) {
        ModelessLoginAnswer answer;
        if (!ParseModelessLogin(description["modelessLogin"], answer, error)) return false;
        loaded.login = answer;
    }
    if (description.isMember("answers")) {
        const Json::Value& answers = description["answers"];
        if (!answers.isObject()) return error = "\"answers\" must be an object", false;
        for (const std::string& name : answers.getMemberNames()) {
            loaded.answers[name] = answers[name];
        }
    }

    Locked([&](CoreState& state) {
        if (loaded.initialized) state.initialized = *loaded.initialized;
        if (loaded.routerAvailable) state.routerAvailable = *loaded.routerAvailable;
        if (loaded.notifyOnChanges) state.notifyOnChanges = *loaded.notifyOnChanges;
        if (loaded.cachedLogin) state.cachedLogin = *loaded.cachedLogin;
        if (loaded.server) state.server = *loaded.server;
        if (loaded.httpRequestsPending) state.httpRequestsPending = *loaded.httpRequestsPending;
        if (loaded.userGiven) state.user = loaded.user;
        if (loaded.loginUser) state.loginUser = *loaded.loginUser;
        if (loaded.trackedGiven) state.trackedCommands = loaded.tracked;
        if (loaded.login) state.loginAnswer = *loaded.login;
        for (auto& [name, value] : loaded.answers) {
            state.answers[name] = value;
        }
    });
    return true;
}

bool LoadFromFile(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    Json::Value description;
    std::string parseErrors;
    if (!Json::parseFromStream(builder, file, &description, &parseErrors)) {
        error = path + ": " + parseErrors;
        return false;
    }
    if (!LoadFromJson(description, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace Corvanta::PellixServices::CoreControl
