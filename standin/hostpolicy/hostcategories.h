// The host's custom website categories, answered to the module's
// GetWebsiteGroups as the host's records: each category number (631002 and
// above, as the policy document writes it) has groups, each with a name and
// addresses. The records stay valid, unchanged, while the object lives.
//
//   HostCategories categories;
//   categories.LoadIni(L"C:\\client\\wqhost.ini");   // [category 631002] name=, addresses=
//   const WebsiteGroupList* groups = categories.Find(631002);
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/hostrecords.h"

class HostCategories {
public:
    HostCategories() = default;
    HostCategories(const HostCategories&) = delete;
    HostCategories& operator=(const HostCategories&) = delete;

    // Adds one group to the category; a null name gives a group whose name
    // pointer is null, as hosts may hand over.
    void AddGroup(uint32_t value, const wchar_t* name, const std::vector<std::wstring>& addresses);
    // A category the host knows but with no groups at all.
    void AddEmptyCategory(uint32_t value);

    // Reads every "[category N]" section of an INI-like file (UTF-8, or the
    // ANSI code page when not valid UTF-8) as one group of category N: "name"
    // and "addresses" (comma-separated). Other sections are ignored. False when
    // the file cannot be read or a category section has no valid number.
    bool LoadIni(const std::wstring& path);

    // The records of a category, or null when the host knows no such category.
    const WebsiteGroupList* Find(uint32_t value) const;

private:
    struct Group {
        bool hasName = false;
        std::wstring name;
        std::vector<std::wstring> addresses;
    };
    // One category's groups and the host records that point into them; rebuilt
    // whenever a group is added.
    struct Category {
        std::vector<std::unique_ptr<Group>> groups;
        std::vector<std::vector<WebsiteAddress>> addressRecords;
        std::vector<WebsiteGroup> groupRecords;
        WebsiteGroupList list = {};
        void Rebuild();
    };

    std::map<uint32_t, Category> categories_;
};
