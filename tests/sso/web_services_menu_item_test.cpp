// The server's copy of a login-button menu and its JSON form, copied from the identity-core
// stand-in's menus.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "PxServicesCore/standin_control.h"
#include "PxServicesCore/web_services_ui_private.h"
#include "foundation/json_text.h"
#include "sso/web_services_menu_item.h"

namespace {

using namespace Corvanta::PellixServices;
namespace Core = Corvanta::PellixServices::CoreControl;

constexpr const char* kMenuOperation = "WebServicesUIPrivate::GetLoginButtonMenu";

Json::Value Parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(ParseJson(text, value)) << text;
    return value;
}

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// A leaf as the JSON form writes it, with the defaults apart from the texts given.
std::string Leaf(const std::string& text, const std::string& id) {
    return R"({"IsSeparator": false, "IsCheckable": false, "IsChecked": false, "IsVisible": true,
        "IsEnabled": true, "Text": ")" +
           text + R"(", "Id": ")" + id + R"(", "ImageURL": "", "Description": "", "ActionUrl": "", "SubMenu": null})";
}

// An entry of another implementation, which a WebServicesMenuItem must never destroy. Its text
// fills the whole buffer and leaves out the NUL, as a careless implementation might.
class ForeignItem final : public IWebServicesMenuItem {
public:
    explicit ForeignItem(bool& destroyed) : destroyed_(destroyed) {}
    ~ForeignItem() override { destroyed_ = true; }
    int GetText(wchar_t* buffer, int capacity) override {
        std::fill(buffer, buffer + capacity, L'z');
        return capacity;
    }
    int GetId(wchar_t*, int) override { return 0; }
    int GetImageURL(wchar_t*, int) override { return 0; }
    int GetDescription(wchar_t*, int) override { return 0; }
    bool IsSeparator() override { return false; }
    bool IsVisible() override { return true; }
    bool IsEnabled() override { return true; }
    bool IsCheckable() override { return false; }
    bool IsChecked() override { return false; }
    bool HasSubMenu() override { return false; }
    int GetSubMenuCount() override { return 0; }
    IWebServicesMenuItem* GetSubMenuItem(int) override { return nullptr; }
    void AddSubMenuItem(IWebServicesMenuItem*) override {}
    void InsertSubMenuItem(int, IWebServicesMenuItem*) override {}

private:
    bool& destroyed_;
};

class WebServicesMenuItemCopy : public ::testing::Test {
protected:
    void SetUp() override { Core::Reset(); }
    void TearDown() override { Core::Reset(); }

    // The identity core's tree for `description` (a menu item object of the stand-in).
    static IWebServicesMenuItem& CoreMenu(const Json::Value& description) {
        Core::SetAnswer(kMenuOperation, description);
        IWebServicesMenuItem* menu = WebServicesUIPrivate::GetLoginButtonMenu("menu-session");
        EXPECT_NE(menu, nullptr);
        return *menu;
    }

    static std::string CopiedJson(const Json::Value& description) {
        const WebServicesMenuItem copy(CoreMenu(description));
        return JsonToString(MenuItemToJson(copy));
    }
};

TEST_F(WebServicesMenuItemCopy, DefaultItemIsAVisibleEnabledLeafWithEmptyTexts) {
    // Compared as text: exact keys, booleans as true/false, the missing sub-menu as null, not [].
    EXPECT_EQ(JsonToString(MenuItemToJson(WebServicesMenuItem())), JsonToString(Parse(Leaf("", ""))));
}

TEST_F(WebServicesMenuItemCopy, CopyKeepsFlagsTextsAndNestingAndDropsNullChildren) {
    const Json::Value description = Parse(R"({
        "Text": "Zoë Ünal 日本 😀", "Id": "Account", "ImageURL": "https://img.example.invalid/a.png",
        "Description": "Signed in",
        "SubMenu": [
            {"Text": "Beta features", "Id": "Beta", "IsCheckable": true, "IsVisible": false},
            null,
            {"IsSeparator": true},
            {"Text": "More", "Id": "More", "IsChecked": true, "IsEnabled": false, "SubMenu": [
                {"Text": "Empty", "Id": "Empty", "SubMenu": []},
                {"Text": "Last", "Id": "Last", "SubMenu": [null]}
            ]}
        ]
    })");
    const Json::Value expected = Parse(R"({
        "IsSeparator": false, "IsCheckable": false, "IsChecked": false, "IsVisible": true, "IsEnabled": true,
        "Text": "Zoë Ünal 日本 😀", "Id": "Account", "ImageURL": "https://img.example.invalid/a.png",
        "Description": "Signed in", "ActionUrl": "",
        "SubMenu": [
            {"IsSeparator": false, "IsCheckable": true, "IsChecked": false, "IsVisible": false,
             "IsEnabled": true, "Text": "Beta features", "Id": "Beta", "ImageURL": "", "Description": "",
             "ActionUrl": "", "SubMenu": null},
            {"IsSeparator": true, "IsCheckable": false, "IsChecked": false, "IsVisible": true,
             "IsEnabled": true, "Text": "", "Id": "", "ImageURL": "", "Description": "", "ActionUrl": "",
             "SubMenu": null},
            {"IsSeparator": false, "IsCheckable": false, "IsChecked": true, "IsVisible": true,
             "IsEnabled": false, "Text": "More", "Id": "More", "ImageURL": "", "Description": "",
             "ActionUrl": "", "SubMenu": [)" +
                                       Leaf("Empty", "Empty") + ", " + Leaf("Last", "Last") + R"(]}
        ]
    })");
    const std::string text = CopiedJson(description);
    EXPECT_EQ(text, JsonToString(expected));
    // Non-ASCII texts are written as raw UTF-8, not as escapes.
    EXPECT_NE(text.find("Zo\xC3\xAB \xC3\x9Cnal \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"), std::string::npos) << text;
}

TEST_F(WebServicesMenuItemCopy, TextsAreCutTo127CharactersAndAtTheirFirstNul) {
    struct Case {
        std::string source;
        std::string copied;
    };
    const std::string long200 = std::string(100, 'a') + std::string(100, 'b');
    const Case cases[] = {
        {std::string(127, 'x'), std::string(127, 'x')},
        {std::string(128, 'x'), std::string(127, 'x')},
        {long200, long200.substr(0, 127)},
        // Two bytes each in UTF-8: the cut counts characters, not bytes.
        {Repeat("é", 130), Repeat("é", 127)},
        {std::string("visible\0hidden", 14), "visible"},
        {std::string("\0hidden", 7), ""},
    };
    for (const Case& c : cases) {
        Json::Value description;
        for (const char* key : {"Text", "Id", "ImageURL", "Description"}) {
            description[key] = c.source;
        }
        const Json::Value json = Parse(CopiedJson(description));
        for (const char* key : {"Text", "Id", "ImageURL", "Description"}) {
            EXPECT_EQ(json[key].asString(), c.copied) << key << " of a source of " << c.source.size() << " bytes";
        }
    }
}

TEST_F(WebServicesMenuItemCopy, TextWithoutNulFromTheSourceIsStillCutTo127Characters) {
    bool destroyed = false;
    ForeignItem source(destroyed);
    const WebServicesMenuItem copy(source);
    EXPECT_EQ(MenuItemToJson(copy)["Text"].asString(), std::string(127, 'z'));
}

TEST_F(WebServicesMenuItemCopy, GettersHandOutTheCopiedTextsAndSubMenu) {
    Json::Value description = Parse(R"({"Text": "Sign Out", "Id": "SignOut", "ImageURL": "img",
        "Description": "Leaves the account", "IsSeparator": true, "IsCheckable": true, "IsChecked": true,
        "IsVisible": false, "IsEnabled": false, "SubMenu": [null, {"Id": "first"}, {"Id": "second"}]})");
    WebServicesMenuItem copy(CoreMenu(description));

    using Getter = int (IWebServicesMenuItem::*)(wchar_t*, int);
    const std::pair<Getter, std::wstring> texts[] = {
        {&IWebServicesMenuItem::GetText, L"Sign Out"},
        {&IWebServicesMenuItem::GetId, L"SignOut"},
        {&IWebServicesMenuItem::GetImageURL, L"img"},
        {&IWebServicesMenuItem::GetDescription, L"Leaves the account"},
    };
    for (const auto& [getter, text] : texts) {
        wchar_t buffer[32];
        EXPECT_EQ((copy.*getter)(buffer, 32), static_cast<int>(text.size()));
        EXPECT_EQ(std::wstring(buffer), text);
        EXPECT_EQ((copy.*getter)(nullptr, 0), static_cast<int>(text.size()));
        buffer[0] = L'#';
        EXPECT_EQ((copy.*getter)(buffer, 0), 0);
        EXPECT_EQ(buffer[0], L'#');
        EXPECT_EQ((copy.*getter)(buffer, 4), 3);
        EXPECT_EQ(std::wstring(buffer), text.substr(0, 3));
    }
    EXPECT_TRUE(copy.IsSeparator());
    EXPECT_TRUE(copy.IsCheckable());
    EXPECT_TRUE(copy.IsChecked());
    EXPECT_FALSE(copy.IsVisible());
    EXPECT_FALSE(copy.IsEnabled());

    // The null child of the source is not copied; the others keep their order.
    ASSERT_TRUE(copy.HasSubMenu());
    ASSERT_EQ(copy.GetSubMenuCount(), 2);
    wchar_t id[16];
    copy.GetSubMenuItem(0)->GetId(id, 16);
    EXPECT_EQ(std::wstring(id), L"first");
    copy.GetSubMenuItem(1)->GetId(id, 16);
    EXPECT_EQ(std::wstring(id), L"second");
    EXPECT_EQ(copy.GetSubMenuItem(-1), nullptr);
    EXPECT_EQ(copy.GetSubMenuItem(2), nullptr);
    EXPECT_FALSE(copy.GetSubMenuItem(0)->HasSubMenu());
}

TEST_F(WebServicesMenuItemCopy, AddAndInsertPlaceChildrenAndOnlyOwnChildrenAreWritten) {
    bool foreignDestroyed = false;
    ForeignItem foreign(foreignDestroyed);
    {
        WebServicesMenuItem root;
        EXPECT_FALSE(root.HasSubMenu());
        root.AddSubMenuItem(&foreign);
        root.AddSubMenuItem(nullptr);
        // Neither a foreign child nor a null one converts, so the sub-menu is still null.
        EXPECT_EQ(MenuItemToJson(root)["SubMenu"], Json::Value());
        EXPECT_TRUE(root.HasSubMenu());
        EXPECT_EQ(root.GetSubMenuCount(), 2);

        auto* first = new WebServicesMenuItem;
        auto* middle = new WebServicesMenuItem(CoreMenu(Parse(R"({"Id": "middle"})")));
        auto* last = new WebServicesMenuItem(CoreMenu(Parse(R"({"Id": "last"})")));
        auto* outOfRangeLow = new WebServicesMenuItem(CoreMenu(Parse(R"({"Id": "low"})")));
        auto* outOfRangeHigh = new WebServicesMenuItem(CoreMenu(Parse(R"({"Id": "high"})")));
        root.InsertSubMenuItem(0, first);
        root.InsertSubMenuItem(2, middle);
        root.InsertSubMenuItem(root.GetSubMenuCount(), last);
        root.InsertSubMenuItem(-3, outOfRangeLow);
        root.InsertSubMenuItem(99, outOfRangeHigh);
        // low, first, foreign, middle, null, last, high
        ASSERT_EQ(root.GetSubMenuCount(), 7);
        EXPECT_EQ(root.GetSubMenuItem(0), outOfRangeLow);
        EXPECT_EQ(root.GetSubMenuItem(1), first);
        EXPECT_EQ(root.GetSubMenuItem(2), &foreign);
        EXPECT_EQ(root.GetSubMenuItem(3), middle);
        EXPECT_EQ(root.GetSubMenuItem(4), nullptr);
        EXPECT_EQ(root.GetSubMenuItem(5), last);
        EXPECT_EQ(root.GetSubMenuItem(6), outOfRangeHigh);

        const Json::Value subMenu = MenuItemToJson(root)["SubMenu"];
        ASSERT_TRUE(subMenu.isArray());
        std::string ids;
        for (const Json::Value& child : subMenu) {
            ids += "[" + child["Id"].asString() + "]";
        }
        EXPECT_EQ(ids, "[low][][middle][last][high]");
    }
    // The root destroyed its own children (the sanitizer build sees a leak otherwise) and left
    // the foreign one alone.
    EXPECT_FALSE(foreignDestroyed);
}

TEST_F(WebServicesMenuItemCopy, CopyingLeavesTheIdentityCoresTreeAliveAndUnchanged) {
    IWebServicesMenuItem& menu =
        CoreMenu(Parse(R"({"Text": "Root", "SubMenu": [{"Text": "Child", "SubMenu": [{"Text": "Grandchild"}]}]})"));
    {
        const WebServicesMenuItem copy(menu);
        EXPECT_EQ(MenuItemToJson(copy)["SubMenu"][0]["SubMenu"][0]["Text"], "Grandchild");
    }
    ASSERT_EQ(menu.GetSubMenuCount(), 1);
    IWebServicesMenuItem* grandchild = menu.GetSubMenuItem(0)->GetSubMenuItem(0);
    ASSERT_NE(grandchild, nullptr);
    wchar_t text[16];
    EXPECT_EQ(grandchild->GetText(text, 16), 10);
    EXPECT_EQ(std::wstring(text), L"Grandchild");
}

}  // namespace
