#include "hostpolicy/hostcategories.h"

#include <windows.h>

#include "shared/files.h"
#include "shared/text.h"

using standin::Lower;
using standin::Trim;

namespace {

// "category 631002" -> 631002; false for any other section.
bool CategorySection(const std::wstring& section, bool* isCategory, uint32_t* value) {
    const std::wstring lowered = Lower(Trim(section));
    *isCategory = lowered.compare(0, 9, L"category ") == 0;
    if (!*isCategory) return true;
    const std::wstring number = Trim(lowered.substr(9));
    if (number.empty() || number.size() > 10) return false;
    uint64_t parsed = 0;
    for (wchar_t c : number) {
        if (c < L'0' || c > L'9') return false;
        parsed = parsed * 10 + static_cast<uint64_t>(c - L'0');
    }
    if (parsed > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(parsed);
    return true;
}

}  // namespace

void HostCategories::Category::Rebuild() {
    addressRecords.clear();
    groupRecords.clear();
    for (const auto& group : groups) {
        std::vector<WebsiteAddress> records;
        for (std::wstring& address : group->addresses)
            records.push_back({&address[0], nullptr});
        addressRecords.push_back(std::move(records));
    }
    for (size_t i = 0; i < groups.size(); ++i) {
        WebsiteGroup record = {};
        record.name = groups[i]->hasName ? &groups[i]->name[0] : nullptr;
        record.addresses = addressRecords[i].empty() ? nullptr : addressRecords[i].data();
        record.addressCount = static_cast<uint32_t>(addressRecords[i].size());
        groupRecords.push_back(record);
    }
    list.groupCount = static_cast<uint32_t>(groupRecords.size());
    list.groups = groupRecords.empty() ? nullptr : groupRecords.data();
}

void HostCategories::AddGroup(uint32_t value, const wchar_t* name,
                              const std::vector<std::wstring>& addresses) {
    auto group = std::make_unique<Group>();
    group->hasName = name != nullptr;
    group->name = name ? name : L"";
    group->addresses = addresses;
    Category& category = categories_[value];
    category.groups.push_back(std::move(group));
    category.Rebuild();
}

void HostCategories::AddEmptyCategory(uint32_t value) {
    categories_[value].Rebuild();
}

bool HostCategories::LoadIni(const std::wstring& path) {
    std::string bytes;
    if (!standin::ReadWholeFile(path, &bytes, standin::kAnyFileSize)) return false;
    const std::wstring text = standin::DecodeUtf8OrAnsi(bytes);
    bool inCategory = false;
    uint32_t value = 0;
    bool hasName = false;
    std::wstring name;
    std::vector<std::wstring> addresses;
    auto finishSection = [&] {
        if (inCategory) AddGroup(value, hasName ? name.c_str() : nullptr, addresses);
        inCategory = hasName = false;
        name.clear();
        addresses.clear();
    };
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        const std::wstring line = Trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == L';' || line[0] == L'#') continue;
        if (line[0] == L'[' && line.back() == L']') {
            finishSection();
            if (!CategorySection(line.substr(1, line.size() - 2), &inCategory, &value))
                return false;
            continue;
        }
        const size_t equals = line.find(L'=');
        if (!inCategory || equals == std::wstring::npos) continue;
        const std::wstring key = Lower(Trim(line.substr(0, equals)));
        const std::wstring setting = Trim(line.substr(equals + 1));
        if (key == L"name") {
            hasName = true;
            name = setting;
        } else if (key == L"addresses") {
            addresses = standin::SplitCommaList(setting);
        }
    }
    finishSection();
    return true;
}

const WebsiteGroupList* HostCategories::Find(uint32_t value) const {
    auto it = categories_.find(value);
    return it == categories_.end() ? nullptr : &it->second.list;
}
