#pragma once

#include <string>

#include "sso/cv_sso_wrapper.h"

// The identity session follows the older single-sign-on product. The three reactions run on
// the bridge's worker thread; GetLegacyUserId on any.
namespace Corvanta::PellixServices {

void OnLegacyLogin(const CvSSOWrapper& legacyBridge);
void OnLegacyUserChanged(const CvSSOWrapper& legacyBridge);
void OnLegacyLogout();
// Empty when the older product's user is unknown.
std::wstring GetLegacyUserId(const CvSSOWrapper& legacyBridge);

}  // namespace Corvanta::PellixServices
