#pragma once

#include <string>

#include "CvSSOServices/web_services_types.h"

namespace Corvanta::WebServices {

// How the manager reaches the web service of one environment. A null text is taken as empty.
class CVSSOSERVICES_API WebServicesConfiguration {
public:
    WebServicesConfiguration();
    ~WebServicesConfiguration();

    void SetServer(Server server);
    void SetConsumerKey(const wchar_t* key);
    void SetConsumerSecret(const wchar_t* secret);
    void SetOAuth2ConsumerKey(const wchar_t* key);
    void SetOAuth2ConsumerSecret(const wchar_t* secret);

    Server GetServer() const { return server_; }
    const std::wstring& GetConsumerKey() const { return consumerKey_; }
    const std::wstring& GetConsumerSecret() const { return consumerSecret_; }
    const std::wstring& GetOAuth2ConsumerKey() const { return oauth2ConsumerKey_; }
    const std::wstring& GetOAuth2ConsumerSecret() const { return oauth2ConsumerSecret_; }

private:
    Server server_ = ServerProduction;
    std::wstring consumerKey_;
    std::wstring consumerSecret_;
    std::wstring oauth2ConsumerKey_;
    std::wstring oauth2ConsumerSecret_;
};

}  // namespace Corvanta::WebServices
