/*
 * Fills a configuration with a server and two key-and-secret pairs, copying each text, so the
 * caller's buffer need not outlive the call.
 */
#include "CvSSOServices/web_services_configuration.h"

namespace Corvanta::WebServices {

namespace {

// Building a std::wstring from a null pointer is undefined behaviour, so null becomes an empty
// string and the two look alike afterwards.
std::wstring Text(const wchar_t* text) {
    return text == nullptr ? std::wstring() : std::wstring(text);
}

}  // namespace

WebServicesConfiguration::WebServicesConfiguration() = default;
WebServicesConfiguration::~WebServicesConfiguration() = default;

void WebServicesConfiguration::SetServer(Server server) {
    server_ = server;
}
void WebServicesConfiguration::SetConsumerKey(const wchar_t* key) {
    consumerKey_ = Text(key);
}
void WebServicesConfiguration::SetConsumerSecret(const wchar_t* secret) {
    consumerSecret_ = Text(secret);
}
void WebServicesConfiguration::SetOAuth2ConsumerKey(const wchar_t* key) {
    oauth2ConsumerKey_ = Text(key);
}
void WebServicesConfiguration::SetOAuth2ConsumerSecret(const wchar_t* secret) {
    oauth2ConsumerSecret_ = Text(secret);
}

}  // namespace Corvanta::WebServices
