#include "PxServicesCore/internal_handler.h"

#include "core_state.h"
#include "core_text.h"

namespace Corvanta::PellixServices {

using namespace CoreDetail;
using CoreControl::Notification;

bool InternalHandler::AddProduct(const std::wstring& session, std::int64_t pid, const std::wstring& executableFile,
                                 const std::wstring& productName) {
    Json::Value arguments;
    arguments["session"] = ToUtf8(session);
    arguments["pid"] = Json::Int64(pid);
    arguments["executableFile"] = ToUtf8(executableFile);
    arguments["productName"] = ToUtf8(productName);
    Record("InternalHandler::AddProduct", arguments);
    const bool added = AnswerBool(AnswerFor("InternalHandler::AddProduct"), !session.empty());
    if (added && !session.empty()) {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        state.products.insert_or_assign(session, CoreControl::Product{session, pid, executableFile, productName});
    }
    return added;
}

bool InternalHandler::RemoveProduct(const std::wstring& session) {
    Json::Value arguments;
    arguments["session"] = ToUtf8(session);
    Record("InternalHandler::RemoveProduct", arguments);
    const auto answer = AnswerFor("InternalHandler::RemoveProduct");
    CoreState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const bool known = state.products.count(session) != 0;
    const bool removed = AnswerBool(answer, known);
    if (removed) {
        state.products.erase(session);
    }
    return removed;
}

unsigned int InternalHandler::GetProductState(const std::wstring& session) {
    Json::Value arguments;
    arguments["session"] = ToUtf8(session);
    Record("InternalHandler::GetProductState", arguments);
    unsigned int productState = 0;
    {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.pendingLogin && state.pendingLogin->session == session) {
            productState = PxServicesConsts::ProductStateLoginInProgress;
        }
    }
    return static_cast<unsigned int>(AnswerUInt(AnswerFor("InternalHandler::GetProductState"), productState));
}

PxErrorCode InternalHandler::RaiseEvent(const std::wstring& session, PxServicesConsts::PxServicesEvent event) {
    Json::Value arguments;
    arguments["session"] = ToUtf8(session);
    arguments["event"] = static_cast<int>(event);
    Record("InternalHandler::RaiseEvent", arguments);
    const PxErrorCode status = AnswerStatus(AnswerFor("InternalHandler::RaiseEvent"), PxSuccess);
    if (status != PxSuccess || event != PxServicesConsts::PxServicesEventLoginDialogTimeout) {
        return status;
    }
    // The server gave up waiting for this product's login: its window closes.
    bool closed = false;
    {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.pendingLogin && state.pendingLogin->session == session) {
            state.pendingLogin.reset();
            closed = true;
        }
    }
    if (closed) {
        DeliverChange(Notification::LoginDialogTimeout);
    }
    return status;
}

std::wstring InternalHandler::Encrypt(const std::wstring& text) {
    Json::Value arguments;
    arguments["text"] = Secret(text);
    Record("InternalHandler::Encrypt", arguments);
    const auto answer = AnswerFor("InternalHandler::Encrypt");
    if (answer && answer->isString()) {
        return FromUtf8(answer->asString());
    }
    // Not encryption: a reversible, recognisable form that tests can predict.
    return L"standin-enc:" + FromUtf8(Hex(ToUtf8(text)));
}

bool InternalHandler::LoadLoginFromCache(const std::wstring& session, bool forceReload) {
    Json::Value arguments;
    arguments["session"] = ToUtf8(session);
    arguments["forceReload"] = forceReload;
    Record("InternalHandler::LoadLoginFromCache", arguments);
    const auto answer = AnswerFor("InternalHandler::LoadLoginFromCache");
    bool signedInNow = false;
    bool loaded;
    {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        const bool available = state.user.has_value() || state.cachedLogin;
        loaded = AnswerBool(answer, available);
        if (loaded && !state.user && state.cachedLogin) {
            signedInNow = SignInLocked(state, state.loginUser);
        }
    }
    if (signedInNow) {
        DeliverChange(Notification::LoggedIn, PxSuccess);
    }
    return loaded;
}

}  // namespace Corvanta::PellixServices
