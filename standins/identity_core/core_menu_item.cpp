#include "core_menu_item.h"

#include <algorithm>
#include <cwchar>

#include "core_text.h"

namespace Corvanta::PellixServices::CoreDetail {
namespace {

int CopyOut(const std::wstring& text, wchar_t* buffer, int capacity) {
    const int length = static_cast<int>(text.size());
    if (buffer == nullptr) {
        return length;
    }
    if (capacity < 1) {
        return 0;
    }
    const int copied = std::min(length, capacity - 1);
    std::wmemcpy(buffer, text.data(), static_cast<std::size_t>(copied));
    buffer[copied] = L'\0';
    return copied;
}

std::wstring TextMember(const Json::Value& object, const char* name) {
    const Json::Value& value = object[name];
    return value.isString() ? FromUtf8(value.asString()) : std::wstring();
}

bool FlagMember(const Json::Value& object, const char* name, bool fallback) {
    const Json::Value& value = object[name];
    return value.isBool() ? value.asBool() : fallback;
}

}  // namespace

std::unique_ptr<CoreMenuItem> CoreMenuItem::FromJson(const Json::Value& description) {
    auto item = std::make_unique<CoreMenuItem>();
    if (!description.isObject()) {
        return item;
    }
    item->separator = FlagMember(description, "IsSeparator", false);
    item->visible = FlagMember(description, "IsVisible", true);
    item->enabled = FlagMember(description, "IsEnabled", true);
    item->checkable = FlagMember(description, "IsCheckable", false);
    item->checked = FlagMember(description, "IsChecked", false);
    item->text = TextMember(description, "Text");
    item->id = TextMember(description, "Id");
    item->imageUrl = TextMember(description, "ImageURL");
    item->description = TextMember(description, "Description");
    const Json::Value& subMenu = description["SubMenu"];
    if (subMenu.isArray()) {
        for (const Json::Value& child : subMenu) {
            if (child.isNull()) {
                item->children.push_back(nullptr);
                continue;
            }
            item->owned.push_back(FromJson(child));
            item->children.push_back(item->owned.back().get());
        }
    }
    return item;
}

int CoreMenuItem::GetText(wchar_t* buffer, int capacity) {
    return CopyOut(text, buffer, capacity);
}
int CoreMenuItem::GetId(wchar_t* buffer, int capacity) {
    return CopyOut(id, buffer, capacity);
}
int CoreMenuItem::GetImageURL(wchar_t* buffer, int capacity) {
    return CopyOut(imageUrl, buffer, capacity);
}
int CoreMenuItem::GetDescription(wchar_t* buffer, int capacity) {
    return CopyOut(description, buffer, capacity);
}

IWebServicesMenuItem* CoreMenuItem::GetSubMenuItem(int index) {
    if (index < 0 || index >= static_cast<int>(children.size())) {
        return nullptr;
    }
    return children[static_cast<std::size_t>(index)];
}

void CoreMenuItem::AddSubMenuItem(IWebServicesMenuItem* item) {
    children.push_back(item);
}

void CoreMenuItem::InsertSubMenuItem(int index, IWebServicesMenuItem* item) {
    const auto position = std::clamp(index, 0, static_cast<int>(children.size()));
    children.insert(children.begin() + position, item);
}

}  // namespace Corvanta::PellixServices::CoreDetail
