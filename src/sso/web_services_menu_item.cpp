#include "sso/web_services_menu_item.h"

#include <algorithm>
#include <cstddef>

#include "foundation/text_utils.h"

namespace Corvanta::PellixServices {

namespace {

using StdUtil::CopyToBuffer;
using StdUtil::WideToUtf8String;

constexpr const char* kIsSeparatorKey = "IsSeparator";
constexpr const char* kIsCheckableKey = "IsCheckable";
constexpr const char* kIsCheckedKey = "IsChecked";
constexpr const char* kIsVisibleKey = "IsVisible";
constexpr const char* kIsEnabledKey = "IsEnabled";
constexpr const char* kTextKey = "Text";
constexpr const char* kIdKey = "Id";
constexpr const char* kImageUrlKey = "ImageURL";
constexpr const char* kDescriptionKey = "Description";
constexpr const char* kActionUrlKey = "ActionUrl";
constexpr const char* kSubMenuKey = "SubMenu";

// The buffer each text of the source is read into.
constexpr int kTextCapacity = 128;

std::wstring ReadText(IWebServicesMenuItem& source, int (IWebServicesMenuItem::*getter)(wchar_t*, int)) {
    wchar_t buffer[kTextCapacity] = {};
    (source.*getter)(buffer, kTextCapacity);
    // A source that fills the whole buffer without a NUL must not make us read past it.
    buffer[kTextCapacity - 1] = L'\0';
    return std::wstring(buffer);
}

}  // namespace

WebServicesMenuItem::WebServicesMenuItem(IWebServicesMenuItem& source) {
    isSeparator = source.IsSeparator();
    isCheckable = source.IsCheckable();
    isChecked = source.IsChecked();
    isVisible = source.IsVisible();
    isEnabled = source.IsEnabled();
    menuText = ReadText(source, &IWebServicesMenuItem::GetText);
    menuId = ReadText(source, &IWebServicesMenuItem::GetId);
    imageUrl = ReadText(source, &IWebServicesMenuItem::GetImageURL);
    description = ReadText(source, &IWebServicesMenuItem::GetDescription);
    const int count = source.GetSubMenuCount();
    for (int index = 0; index < count; ++index) {
        IWebServicesMenuItem* child = source.GetSubMenuItem(index);
        if (child == nullptr) {
            continue;
        }
        subMenu.push_back(new WebServicesMenuItem(*child));
    }
}

WebServicesMenuItem::~WebServicesMenuItem() {
    for (IWebServicesMenuItem* child : subMenu) {
        delete dynamic_cast<WebServicesMenuItem*>(child);
    }
}

int WebServicesMenuItem::GetText(wchar_t* buffer, int capacity) {
    return CopyToBuffer(menuText, buffer, capacity);
}

int WebServicesMenuItem::GetId(wchar_t* buffer, int capacity) {
    return CopyToBuffer(menuId, buffer, capacity);
}

int WebServicesMenuItem::GetImageURL(wchar_t* buffer, int capacity) {
    return CopyToBuffer(imageUrl, buffer, capacity);
}

int WebServicesMenuItem::GetDescription(wchar_t* buffer, int capacity) {
    return CopyToBuffer(description, buffer, capacity);
}

IWebServicesMenuItem* WebServicesMenuItem::GetSubMenuItem(int index) {
    if (index < 0 || index >= GetSubMenuCount()) {
        return nullptr;
    }
    return subMenu[static_cast<std::size_t>(index)];
}

void WebServicesMenuItem::AddSubMenuItem(IWebServicesMenuItem* item) {
    subMenu.push_back(item);
}

void WebServicesMenuItem::InsertSubMenuItem(int index, IWebServicesMenuItem* item) {
    const int position = std::clamp(index, 0, GetSubMenuCount());
    subMenu.insert(subMenu.begin() + position, item);
}

Json::Value MenuItemToJson(const WebServicesMenuItem& item) {
    Json::Value json(Json::objectValue);
    json[kIsSeparatorKey] = item.isSeparator;
    json[kIsCheckableKey] = item.isCheckable;
    json[kIsCheckedKey] = item.isChecked;
    json[kIsVisibleKey] = item.isVisible;
    json[kIsEnabledKey] = item.isEnabled;
    json[kTextKey] = WideToUtf8String(item.menuText);
    json[kIdKey] = WideToUtf8String(item.menuId);
    json[kImageUrlKey] = WideToUtf8String(item.imageUrl);
    json[kDescriptionKey] = WideToUtf8String(item.description);
    json[kActionUrlKey] = WideToUtf8String(item.actionUrl);
    Json::Value subMenu;
    for (const IWebServicesMenuItem* child : item.subMenu) {
        if (const auto* own = dynamic_cast<const WebServicesMenuItem*>(child)) {
            subMenu.append(MenuItemToJson(*own));
        }
    }
    json[kSubMenuKey] = subMenu;
    return json;
}

}  // namespace Corvanta::PellixServices
