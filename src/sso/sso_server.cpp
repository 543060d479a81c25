#include "PxIPCServer/sso_server.h"

#include "sso/sso_server_imp.h"

namespace Corvanta::PellixServices {

SSOServer::SSOServer(const std::string& serverName, const std::string& eventServerName, const std::string& processName)
    : imp(new SSOServerImp(serverName, eventServerName, processName)) {}

SSOServer::~SSOServer() {
    delete imp;
    hostUiDispatcher.reset();
}

bool SSOServer::Start(int threads) {
    imp->hostUiDispatcher = hostUiDispatcher;
    return imp->Start(threads);
}

bool SSOServer::IsReady() const {
    return imp->IsReady();
}

bool SSOServer::PostEvent(const std::string& name, const Json::Value& body) {
    return imp->PostEvent(name, body) != 0;
}

bool SSOServer::IsIdle() const {
    return imp->IsIdle();
}

unsigned int SSOServer::GetIdleStartTime() const {
    return imp->GetIdleStartTime();
}

unsigned int SSOServer::CheckRequestStatus() const {
    return imp->CheckRequestStatus();
}

void SSOServer::SetQuitCallback(std::function<void()> callback) {
    imp->SetQuitCallback(std::move(callback));
}

void SSOServer::SetAutoQuiterBackCallback(std::function<void()> callback) {
    imp->SetAutoQuiterBackCallback(std::move(callback));
}

}  // namespace Corvanta::PellixServices
