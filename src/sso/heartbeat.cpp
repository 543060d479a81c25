#include "sso/heartbeat.h"

#include <string>
#include <vector>

#include <boost/format.hpp>

#include "PxServicesCore/px_services_router.h"
#include "foundation/settings.h"
#include "foundation/text_utils.h"
#include "security/binary_signature.h"
#include "sso/service_log.h"

namespace Corvanta::PellixServices {

namespace {

using StdUtil::Utf8ToWide;
using StdUtil::WideToUtf8;
using StdUtil::WideToUtf8String;

constexpr const char* kAcceptedPublishersSetting = "codeSignature.acceptedPublishers";

constexpr const char* kClientBinaryNotSigned =
    "Client binary not signed with valid Corvanta certificate. Client path : %1%";
constexpr const wchar_t* kBinaryChecking = L"******* Binary file: checking: %1%";
constexpr const wchar_t* kBinaryValid = L"Binary file: is valid: %1%";
constexpr const wchar_t* kBinaryNotFoundLine = L"Binary file: not found: %1%";
constexpr const wchar_t* kBinarySignatureInvalid = L"Binary file: signature is invalid: %1%";
constexpr const wchar_t* kBinarySignatureMissing = L"Binary file: signature is missing: %1%";
constexpr const wchar_t* kBinaryNotTrusted = L"Binary file: signature certificate not trusted: %1%";
constexpr const wchar_t* kBinaryUnknownError = L"Binary file: unknown error: %1%";
constexpr const char* kPublisherDetails = "Binary file: File publisher's details: %1%";

// The accepted publisher names, each ended by a NUL. Without the setting nobody is accepted.
std::string AcceptedSignerList() {
    std::vector<std::string> names;
    try {
        names = StdUtil::Settings::Current()->GetStringList(kAcceptedPublishersSetting);
    } catch (const StdUtil::SettingsError&) {
        return {};
    }
    std::string list;
    for (const std::string& name : names) {
        list += name;
        list += '\0';
    }
    return list;
}

void LogWide(PXSDKLog::LogLevel level, const wchar_t* pattern, const std::wstring& path) {
    ServiceLog(level, WideToUtf8(boost::str(boost::wformat(pattern) % path)));
}

}  // namespace

void RouteHeartBeat(RequestContext& context) {
    context.result = HandleHeartBeat(context.services.sessions, context.identitySession);
}

bool HandleHeartBeat(ProductSessions& sessions, std::wstring sessionId) {
    PxServicesRouter* router = PxServicesRouter::GetInstanceEx();
    if (router == nullptr) {
        return false;
    }
    router->HeartBeat(sessionId);
    const std::string path = sessions.TakeBinaryToCheck(WideToUtf8(sessionId));
    if (!path.empty()) {
        std::string description;
        bool accepted = false;
        try {
            accepted = CheckClientBinary(Utf8ToWide(path), description);
        } catch (...) {
            // A check that cannot finish, such as one out of memory, refuses the executable;
            // the heartbeat is answered all the same.
        }
        if (!accepted) {
            ServiceLog(PXSDKLog::LogLevel::Error, FormatLine(kClientBinaryNotSigned, path));
        }
    }
    return true;
}

bool CheckClientBinary(const std::wstring& path, std::string& description) {
    using PXSDKLog::LogLevel;
    LogWide(LogLevel::Info, kBinaryChecking, path);
    if (path.empty()) {
        return true;
    }
    const int32_t code = VerifyBinarySignature(WideToUtf8String(path), AcceptedSignerList(), &description);
    bool accepted = false;
    switch (code) {
        case kBinarySignatureValid:
            LogWide(LogLevel::Info, kBinaryValid, path);
            accepted = true;
            break;
        case kBinaryNotFound:
            LogWide(LogLevel::Error, kBinaryNotFoundLine, path);
            break;
        case kBinaryNotSigned:
            LogWide(LogLevel::Error, kBinarySignatureInvalid, path);
            break;
        case kBinaryNoProviderData:
            LogWide(LogLevel::Error, kBinarySignatureMissing, path);
            break;
        case kBinarySignerNotTrusted:
            LogWide(LogLevel::Error, kBinaryNotTrusted, path);
            break;
        default:
            LogWide(LogLevel::Error, kBinaryUnknownError, path);
            break;
    }
    if (!description.empty()) {
        ServiceLog(LogLevel::Info, kPublisherDetails, description);
    }
    return accepted;
}

}  // namespace Corvanta::PellixServices
