#include "security/process_cryptor.h"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/settings.h"
#include "foundation/text_utils.h"
#include "security/default_key_material.h"
#include "security/safe_cryptor.h"
#include "security/win_cryptor.h"

namespace Corvanta::PellixServices {

namespace {

constexpr size_t kDefaultKeyBits = 2048;
constexpr const wchar_t* kCryptorSetPrefix = L"Cryptor set to ";
constexpr const wchar_t* kCryptorSetSuffix = L" cryptor using SetCryptor";
constexpr const char* kKeyMaterialUnreadable = "Failed to read the default key material: ";
constexpr const wchar_t* kKeyMaterialFailed = L"The default cryptor's key material did not import: ";
constexpr const wchar_t* kKeyPairMismatch = L"The default cryptor's public key does not belong to its private key: ";
constexpr std::string_view kPairCheckText = "the default cryptor's key pair";

struct ProcessCryptorState {
    std::mutex mutex;
    std::shared_ptr<ICryptor> installed;
    std::shared_ptr<ICryptor> fallback;
    std::shared_ptr<PXSDKLog::ILogger> logger;
};

ProcessCryptorState& State() {
    static ProcessCryptorState state;
    return state;
}

// Whether the public key verifies what the private key signs.
bool HalvesBelongTogether(WinCryptor& cryptor) {
    const auto* text = reinterpret_cast<const uint8_t*>(kPairCheckText.data());
    std::vector<uint8_t> signature(cryptor.GetKeySize());
    size_t length = 0;
    return cryptor.SignMessage(text, kPairCheckText.size(), signature.data(), signature.size(), &length) &&
           cryptor.VerifyMessage(text, kPairCheckText.size(), signature.data(), length, 0);
}

// Never fails: key material that cannot be read or imported leaves a cryptor whose
// operations fail with the import's texts. problems receives why the key material does not
// work, a text for each failing step.
std::shared_ptr<ICryptor> CreateDefaultCryptor(std::vector<std::wstring>& problems) {
    DefaultKeyMaterial material;
    try {
        material = DecodeKeyMaterial(ReadStoredKeyMaterial(*StdUtil::Settings::Current()));
    } catch (const StdUtil::SettingsError& e) {
        problems.push_back(StdUtil::Utf8ToWide(kKeyMaterialUnreadable + std::string(e.what())));
    }
    auto inner = std::make_shared<WinCryptor>(material.privateKey, material.publicKey, material.aesKey, material.aesIv,
                                              kDefaultKeyBits, true);
    for (const std::wstring& failure : inner->ConstructionFailures()) problems.push_back(kKeyMaterialFailed + failure);
    if (inner->HasKeyPair() && !HalvesBelongTogether(*inner)) {
        problems.push_back(kKeyPairMismatch + StdUtil::Utf8ToWide(inner->GetLastErrorText()));
    }
    return std::make_shared<SafeCryptor>(std::move(inner));
}

}  // namespace

std::shared_ptr<ICryptor> GetCryptor() {
    ProcessCryptorState& state = State();
    std::vector<std::wstring> problems;
    std::shared_ptr<ICryptor> cryptor;
    std::shared_ptr<PXSDKLog::ILogger> logger;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.installed) return state.installed;
        if (!state.fallback) {
            state.fallback = CreateDefaultCryptor(problems);
            logger = state.logger;
        }
        cryptor = state.fallback;
    }
    if (logger) {
        for (const std::wstring& problem : problems) logger->LogError(problem.c_str());
    }
    return cryptor;
}

void SetCryptor(std::shared_ptr<ICryptor> cryptor) {
    ProcessCryptorState& state = State();
    std::shared_ptr<PXSDKLog::ILogger> logger;
    bool valid = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (cryptor.get() == state.installed.get()) return;
        state.installed = std::move(cryptor);
        valid = state.installed != nullptr;
        logger = state.logger;
    }
    if (logger) {
        const std::wstring line = std::wstring(kCryptorSetPrefix) + (valid ? L"valid" : L"null") + kCryptorSetSuffix;
        logger->LogInfo(line.c_str());
    }
}

void SetCryptorLogger(std::shared_ptr<PXSDKLog::ILogger> logger) {
    ProcessCryptorState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.logger = std::move(logger);
}

}  // namespace Corvanta::PellixServices
