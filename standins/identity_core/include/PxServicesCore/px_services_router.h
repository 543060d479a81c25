#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "PxServicesCore/base_config.h"
#include "PxServicesCore/product_config.h"
#include "PxServicesCore/px_records.h"
#include "PxServicesCore/px_services_mgr.h"
#include "PxServicesCore/px_types.h"

namespace Corvanta::PellixServices {

// Per-session operations of the identity core. Every `session` is a product's session id in
// UTF-16. All operations may be called from several threads at once.
class PXSERVICESCORE_API PxServicesRouter : public PxServicesMgr {
public:
    // The router, or null when the identity core has none.
    static PxServicesRouter* GetInstanceEx();

    bool IsLoggedIn(const std::wstring& session);
    bool IsLoginValid(const std::wstring& session);
    bool IsOAuth2TokenExpired(const std::wstring& session);
    bool IsOAuth2TokenAvailable(const std::wstring& session);
    std::uint64_t GetOAuth2AccessTokenExpiryDate(const std::wstring& session);

    PxErrorCode GetUserInfo(const std::wstring& session, UserInformation* info);
    PxErrorCode Logout(const std::wstring& session, pxsdk_logout_flags flags);
    PxErrorCode GetSessionUri(const std::wstring& session, const std::wstring& destinationUri, bool isEncoded,
                              std::wstring& sessionUri);
    PxErrorCode GetProfileInfo(std::wstring& profile, std::string& lastUpdateTime);
    // `maxLength` bounds the token in characters: a longer token is not handed out.
    PxErrorCode GetOAuth2AccessToken(const std::wstring& session, std::wstring& token, int maxLength,
                                     bool waitForValidToken, std::int64_t& expiry);
    PxErrorCode GetOAuth2IdToken(const std::wstring& session, std::wstring& token);
    PxErrorCode RefreshOAuth2Token(const std::wstring& session, bool waitToFinish);
    PxErrorCode ShowAccountSettings(const std::wstring& session, int& result);

    PxErrorCode SetProductConfig(const std::wstring& session, int server, const ProductConfig& config);
    PxErrorCode GetProductConfig(const std::wstring& session, int server, ProductConfig& config);
    PxErrorCode SetOverridingConfig(std::unique_ptr<BaseConfig> config);
    PxErrorCode SetServer(const std::wstring& session, Server server);
    PxErrorCode GenerateVXR(const std::wstring& session, CrashType crashType);

    PxErrorCode HasProxyInfo(const std::string& server, std::uint32_t port);
    PxErrorCode GetProxyInfo(const std::string& server, std::uint32_t port, pxsdk_proxy_info_server& info);
    PxErrorCode SetProxyInfo(const pxsdk_proxy_info_server& info);
    PxErrorCode ClearProxyInfo();

    // Non-zero while HTTP requests of the identity core are under way.
    int CheckHttpReqStatus();
    bool HeartBeat(std::wstring session);
    PxErrorCode SetHostApplicationWindow(const std::wstring& session, std::uint64_t window);

    // Dialog work of a modeless login; run on the host's UI thread.
    PxErrorCode CloseDialog(std::wstring text, PxErrorCode code);
    PxErrorCode ShowErrorDialog();
    PxErrorCode ShowWarningDialog();
    PxErrorCode StartWatchingUri();

private:
    friend class RouterInstance;
    PxServicesRouter() = default;
    ~PxServicesRouter() = default;
};

}  // namespace Corvanta::PellixServices
