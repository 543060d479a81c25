#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "PxServicesCore/menu_item.h"

namespace Corvanta::PellixServices::CoreDetail {

// The identity core's menu entries. Children built from a description are owned; children
// added through the interface stay with their maker.
class CoreMenuItem final : public IWebServicesMenuItem {
public:
    CoreMenuItem() = default;
    // Builds an item and its sub-menu from a description (see standin_control.h); null
    // entries of "SubMenu" become null children.
    static std::unique_ptr<CoreMenuItem> FromJson(const Json::Value& description);

    int GetText(wchar_t* buffer, int capacity) override;
    int GetId(wchar_t* buffer, int capacity) override;
    int GetImageURL(wchar_t* buffer, int capacity) override;
    int GetDescription(wchar_t* buffer, int capacity) override;
    bool IsSeparator() override { return separator; }
    bool IsVisible() override { return visible; }
    bool IsEnabled() override { return enabled; }
    bool IsCheckable() override { return checkable; }
    bool IsChecked() override { return checked; }
    bool HasSubMenu() override { return !children.empty(); }
    int GetSubMenuCount() override { return static_cast<int>(children.size()); }
    IWebServicesMenuItem* GetSubMenuItem(int index) override;
    void AddSubMenuItem(IWebServicesMenuItem* item) override;
    void InsertSubMenuItem(int index, IWebServicesMenuItem* item) override;

private:
    bool separator = false;
    bool visible = true;
    bool enabled = true;
    bool checkable = false;
    bool checked = false;
    std::wstring text;
    std::wstring id;
    std::wstring imageUrl;
    std::wstring description;
    std::vector<IWebServicesMenuItem*> children;
    std::vector<std::unique_ptr<CoreMenuItem>> owned;
};

}  // namespace Corvanta::PellixServices::CoreDetail
