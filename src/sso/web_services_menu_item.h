#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "PxServicesCore/menu_item.h"

namespace Corvanta::PellixServices {

// The server's own copy of a login-button menu entry and its sub-menu. An item owns every
// child that is a WebServicesMenuItem and destroys it with itself; children of any other
// implementation stay with whoever made them. A copied tree is therefore owned by its root.
class WebServicesMenuItem : public IWebServicesMenuItem {
public:
    WebServicesMenuItem() = default;
    // Deep copy of `source` and of its non-null children. Texts longer than 127 characters are
    // cut and end at their first NUL. `source` is only read.
    explicit WebServicesMenuItem(IWebServicesMenuItem& source);
    ~WebServicesMenuItem() override;

    // Children are owned through raw pointers, so a copy would destroy them twice.
    WebServicesMenuItem(const WebServicesMenuItem&) = delete;
    WebServicesMenuItem& operator=(const WebServicesMenuItem&) = delete;

    int GetText(wchar_t* buffer, int capacity) override;
    int GetId(wchar_t* buffer, int capacity) override;
    int GetImageURL(wchar_t* buffer, int capacity) override;
    int GetDescription(wchar_t* buffer, int capacity) override;
    bool IsSeparator() override { return isSeparator; }
    bool IsVisible() override { return isVisible; }
    bool IsEnabled() override { return isEnabled; }
    bool IsCheckable() override { return isCheckable; }
    bool IsChecked() override { return isChecked; }
    bool HasSubMenu() override { return !subMenu.empty(); }
    int GetSubMenuCount() override { return static_cast<int>(subMenu.size()); }
    // Null for an index outside the sub-menu.
    IWebServicesMenuItem* GetSubMenuItem(int index) override;
    // Null is kept as a child (it is left out of the JSON form).
    void AddSubMenuItem(IWebServicesMenuItem* item) override;
    // An index below 0 inserts first, one beyond the count appends.
    void InsertSubMenuItem(int index, IWebServicesMenuItem* item) override;

private:
    friend Json::Value MenuItemToJson(const WebServicesMenuItem& item);

    bool isSeparator = false;
    bool isCheckable = false;
    bool isChecked = false;
    bool isVisible = true;
    bool isEnabled = true;
    std::wstring menuText;
    std::wstring menuId;
    std::wstring imageUrl;
    std::wstring description;
    // No getter of the interface reads it, so every copy leaves it empty.
    std::wstring actionUrl;
    std::vector<IWebServicesMenuItem*> subMenu;
};

// {"IsSeparator", "IsCheckable", "IsChecked", "IsVisible", "IsEnabled", "Text", "Id",
// "ImageURL", "Description", "ActionUrl", "SubMenu"}: texts in UTF-8; "SubMenu" is null when
// no child is a WebServicesMenuItem, else the array of those children, in order.
Json::Value MenuItemToJson(const WebServicesMenuItem& item);

}  // namespace Corvanta::PellixServices
