#pragma once

// The in-memory state of the identity core and the helpers its operations share. One mutex
// guards all of it; observers and login callbacks are always called with it released.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/value.h>

#include "PxServicesCore/base_config.h"
#include "PxServicesCore/observer.h"
#include "PxServicesCore/product_config.h"
#include "PxServicesCore/px_records.h"
#include "PxServicesCore/standin_control.h"
#include "PxServicesCore/telm_manager.h"
#include "core_menu_item.h"
#include "core_thread.h"

namespace Corvanta::PellixServices::CoreDetail {

struct PendingLogin {
    std::uint64_t serial = 0;
    std::wstring session;
    std::function<void(PxErrorCode, std::wstring, std::wstring)> onLoginFinished;
    std::function<void(bool)> onShowErrorDialog;
    std::function<void(bool)> onShowWarningDialog;
};

// How many recorded calls, and product and command events each, are kept unless a test asks for
// another number.
inline constexpr std::size_t kDefaultCallLimit = 500;

struct CoreState {
    std::mutex lock;

    bool initialized = true;
    bool routerAvailable = true;
    bool notifyOnChanges = true;
    bool cachedLogin = false;
    int server = 0;
    int httpRequestsPending = 0;
    std::optional<CoreControl::User> user;
    CoreControl::User loginUser = CoreControl::DefaultLoginUser();
    std::optional<std::set<std::string>> trackedCommands;
    std::map<std::string, Json::Value> answers;

    CoreControl::ModelessLoginAnswer loginAnswer;
    std::optional<PendingLogin> pendingLogin;
    std::uint64_t loginSerial = 0;

    std::map<std::wstring, CoreControl::Product> products;
    std::map<std::pair<std::wstring, int>, ProductConfig> productConfigs;
    std::unique_ptr<BaseConfig> overridingConfig;
    std::vector<pxsdk_proxy_info_server> proxies;  // the last one is the proxy in force

    // A long-running host makes calls without end: only the latest are kept.
    std::size_t callLimit = kDefaultCallLimit;
    std::deque<CoreControl::RecordedCall> calls;
    std::deque<std::shared_ptr<TelmEventProduct>> productEvents;
    std::deque<std::shared_ptr<TelmEventCommand>> commandEvents;

    // Menus handed out stay alive until Reset: a caller may still be copying one.
    std::map<std::string, std::unique_ptr<CoreMenuItem>> menus;

    std::vector<IObserver*> observers;
    std::multiset<std::pair<IObserver*, std::thread::id>> delivering;
    std::condition_variable deliveryDone;

    // Declared last: destroyed first, so scheduled work never sees a destroyed state.
    CoreThread coreThread;
};

CoreState& State();

// Resets everything but the observers and the core thread.
void ResetLocked(CoreState& state);

void Record(const std::string& operation, Json::Value arguments);
// "***" for a non-empty secret, "" for an empty one.
std::string Secret(const std::string& text);
std::string Secret(const std::wstring& text);

// The overridden answer of an operation, if any.
std::optional<Json::Value> AnswerFor(const std::string& operation);
// Readers of an answer that fall back to `fallback` when the value has another type. A
// status is an integer answer, or the member "status" of an object answer.
bool AnswerBool(const std::optional<Json::Value>& answer, bool fallback);
std::int64_t AnswerInt(const std::optional<Json::Value>& answer, std::int64_t fallback);
std::uint64_t AnswerUInt(const std::optional<Json::Value>& answer, std::uint64_t fallback);
PxErrorCode AnswerStatus(const std::optional<Json::Value>& answer, PxErrorCode fallback);
std::string AnswerText(const std::optional<Json::Value>& answer, const char* member, const std::string& fallback);

std::int64_t NowSeconds();
bool LoginValid(const CoreControl::User& user);

// Delivers a notification to every observer on the calling thread (state lock not held).
std::size_t Deliver(CoreControl::Notification notification, int status, const wchar_t* text);
// Delivers only when the core's own changes notify.
void DeliverChange(CoreControl::Notification notification, int status = PxSuccess);

// Signs `user` in; answers whether nobody was signed in before. Caller holds the lock.
bool SignInLocked(CoreState& state, const CoreControl::User& user);

// Finishes the open login when its serial matches (0 matches any).
bool FinishLogin(std::uint64_t serial, PxErrorCode code, const std::wstring& text1, const std::wstring& text2);

Json::Value UserToJson(const CoreControl::User& user);
// Fills `user` from a user object; false with `error` when a member has a wrong type.
bool UserFromJson(const Json::Value& object, CoreControl::User& user, std::string& error);

}  // namespace Corvanta::PellixServices::CoreDetail
