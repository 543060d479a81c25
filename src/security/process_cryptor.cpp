#include "security/process_cryptor.h"

#include <mutex>
#include <string>
#include <utility>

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

// Never fails: key material that cannot be read or imported leaves a cryptor whose
// operations fail with the import's texts. problem receives why the settings were unusable.
std::shared_ptr<ICryptor> CreateDefaultCryptor(std::string& problem) {
    DefaultKeyMaterial material;
    try {
        material = DecodeKeyMaterial(
            ReadStoredKeyMaterial(*StdUtil::Settings::Current()));
    } catch (const StdUtil::SettingsError& e) {
        problem = kKeyMaterialUnreadable;
        problem += e.what();
    }
    auto inner = std::make_shared<WinCryptor>(material.privateKey, material.publicKey,
                                              material.aesKey, material.aesIv,
                                              kDefaultKeyBits, true);
    return std::make_shared<SafeCryptor>(std::move(inner));
}

}  // namespace

std::shared_ptr<ICryptor> GetCryptor() {
    ProcessCryptorState& state = State();
    std::string problem;
    std::shared_ptr<ICryptor> cryptor;
    std::shared_ptr<PXSDKLog::ILogger> logger;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.installed) return state.installed;
        if (!state.fallback) {
            state.fallback = CreateDefaultCryptor(problem);
            logger = state.logger;
        }
        cryptor = state.fallback;
    }
    if (!problem.empty() && logger) logger->LogError(StdUtil::Utf8ToWide(problem).c_str());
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
        const std::wstring line = std::wstring(kCryptorSetPrefix) + (valid ? L"valid" : L"null") +
                                  kCryptorSetSuffix;
        logger->LogInfo(line.c_str());
    }
}

void SetCryptorLogger(std::shared_ptr<PXSDKLog::ILogger> logger) {
    ProcessCryptorState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.logger = std::move(logger);
}

}  // namespace Corvanta::PellixServices
