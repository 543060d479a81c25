#include "transport/tcp_server.h"

#include "transport/tcp_server_imp.h"

namespace Corvanta::Ipc {

TcpServer::TcpServer(std::string registryName, std::shared_ptr<PXSDKLog::ILogger> logger)
    : imp_(new TcpServerImp(std::move(registryName), false, std::move(logger))) {}

TcpServer::~TcpServer() {
    delete imp_;
}

bool TcpServer::Start(const std::string& serverName, const std::string& processName,
                      std::shared_ptr<IRequestHandler> requestHandler, int handlerThreads, int64_t idleTimeMs) {
    return imp_->Start(serverName, processName, std::move(requestHandler), handlerThreads, idleTimeMs);
}

bool TcpServer::Stop() {
    return imp_->Stop();
}

bool TcpServer::IsListening() const {
    return imp_->IsListening();
}

void TcpServer::SetQuitCallback(std::function<void()> callback) {
    imp_->SetQuitCallback(std::move(callback));
}

TcpEventServer::TcpEventServer(std::string registryName, std::shared_ptr<PXSDKLog::ILogger> logger)
    : imp_(new TcpServerImp(std::move(registryName), true, std::move(logger))) {}

TcpEventServer::~TcpEventServer() {
    delete imp_;
}

bool TcpEventServer::Start(const std::string& serverName, const std::string& processName,
                           std::shared_ptr<IRequestHandler> requestHandler) {
    return imp_->Start(serverName, processName, std::move(requestHandler), 0, 0);
}

bool TcpEventServer::Stop() {
    return imp_->Stop();
}

int TcpEventServer::PostEvent(const char* text, size_t size) {
    return imp_->PostEvent(text, size);
}

}  // namespace Corvanta::Ipc
