#pragma once

// The exported interface of PxIPCServer: the single-sign-on server a host process owns, and
// the dispatcher through which the server hands work to the host's UI thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "PxIPCServer/host_window.h"

#define PXIPCSERVER_API __attribute__((visibility("default")))

namespace Corvanta::PellixServices {

// Base of the objects that receive work on the host's UI thread. Before each call of
// HandleMainThreadMessage the host stores the work item's code in messageCode.
class PXSKObject {
public:
    virtual ~PXSKObject() = default;
    virtual void HandleMainThreadMessage(const std::wstring& text, bool flag) = 0;

    std::int32_t messageCode = 0;
};

// One unit of work for the host's UI thread.
struct HostUiWorkItem {
    std::wstring text;
    bool flag = false;
    PXSKObject* target = nullptr;
    std::uint32_t code = 0;
};

// The message the library posts to `window` once for every item it appends to `queue`.
inline constexpr unsigned int HostUiWorkMessage = 0x414;  // WM_USER + 20

// Owned by the host and shared with the server. The library only appends to `queue` while
// holding `lock`, then posts HostUiWorkMessage to `window`. On that message the host takes
// the waiting items under `lock`, releases it, and for each item in order stores `code` in
// the target's messageCode and calls its HandleMainThreadMessage(text, flag).
struct HostUiDispatcher {
    std::deque<HostUiWorkItem> queue;
    std::mutex lock;
    void* hostData = nullptr;  // the host's own; the library never touches it
    HWND window = nullptr;
};

class SSOServerImp;

class PXIPCSERVER_API SSOServer {
public:
    SSOServer(const std::string& serverName, const std::string& eventServerName, const std::string& processName);
    ~SSOServer();
    SSOServer(const SSOServer&) = delete;
    SSOServer& operator=(const SSOServer&) = delete;

    // True when both the request server and the event server started their threads.
    bool Start(int threads);
    // Whether the request server listens.
    bool IsReady() const;
    // Broadcasts an event to the products; note the sense: true means the broadcast failed.
    bool PostEvent(const std::string& name, const Json::Value& body);
    bool IsIdle() const;
    // Seconds since 1970 since which the server has been idle, or 0.
    unsigned int GetIdleStartTime() const;
    // 1 while requests or identity-core HTTP calls are under way, else 0.
    unsigned int CheckRequestStatus() const;
    // Called on the request server's listener thread when it gives up; may be set before Start.
    void SetQuitCallback(std::function<void()> callback);
    // Called each time no request is in flight any more; only effective after Start.
    void SetAutoQuiterBackCallback(std::function<void()> callback);

    SSOServerImp* imp;
    // Assigned by the host before Start.
    std::shared_ptr<HostUiDispatcher> hostUiDispatcher;
};

}  // namespace Corvanta::PellixServices
