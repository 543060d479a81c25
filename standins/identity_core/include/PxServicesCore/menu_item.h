#pragma once

#include "PxServicesCore/px_types.h"

namespace Corvanta::PellixServices {

// One entry of a product's login-button menu, with its sub-menu. The text getters copy into a
// buffer of `capacity` wide characters and return the text's length (the length when the
// buffer is null; 0 when the capacity is below 1).
class PXSERVICESCORE_API IWebServicesMenuItem {
public:
    virtual int GetText(wchar_t* buffer, int capacity) = 0;
    virtual int GetId(wchar_t* buffer, int capacity) = 0;
    virtual int GetImageURL(wchar_t* buffer, int capacity) = 0;
    virtual int GetDescription(wchar_t* buffer, int capacity) = 0;
    virtual bool IsSeparator() = 0;
    virtual bool IsVisible() = 0;
    virtual bool IsEnabled() = 0;
    virtual bool IsCheckable() = 0;
    virtual bool IsChecked() = 0;
    virtual bool HasSubMenu() = 0;
    virtual int GetSubMenuCount() = 0;
    virtual IWebServicesMenuItem* GetSubMenuItem(int index) = 0;
    virtual void AddSubMenuItem(IWebServicesMenuItem* item) = 0;
    virtual void InsertSubMenuItem(int index, IWebServicesMenuItem* item) = 0;
    virtual ~IWebServicesMenuItem() = default;
};

}  // namespace Corvanta::PellixServices
