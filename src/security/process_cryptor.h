#pragma once

#include <memory>

#include "foundation/ilogger.h"
#include "security/icryptor.h"

namespace Corvanta::PellixServices {

// The process-wide cryptor: the installed one, else a default SafeCryptor over a WinCryptor
// built once from the key material in the settings file. Never empty. Safe to call from any
// thread; callers work on their own copy of the pointer.
std::shared_ptr<ICryptor> GetCryptor();

// Installs a cryptor (an empty pointer uninstalls, so GetCryptor falls back to the default)
// and logs the change through the cryptor logger. Installing the cryptor already installed
// does nothing.
void SetCryptor(std::shared_ptr<ICryptor> cryptor);

// The logger SetCryptor writes to, and where default key material that cannot be read, does
// not import or whose halves do not belong together is reported; an empty pointer silences
// both.
void SetCryptorLogger(std::shared_ptr<PXSDKLog::ILogger> logger);

}  // namespace Corvanta::PellixServices
