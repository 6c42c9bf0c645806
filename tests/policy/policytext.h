// The policy record as one readable text, so that a test compares the whole
// record at once and a failure shows all of it:
//   on=1 prompt="hi\r\n" redirect="page" log="moreinfo" mergetype="byurl" mergetime=30
//   rule 0x32 [3, 255 "any", 153 "name" {a.com www.a.com}]
#pragma once

#include <string>
#include <vector>

#include "policy/qvlpolicy.h"
#include "support/testsupport.h"

namespace policytext {

inline std::wstring Hex(uint8_t value) {
    wchar_t text[8];
    swprintf(text, 8, L"0x%02X", value);
    return text;
}

inline std::wstring Types(const std::vector<_WEBSITE_TYPE>& types) {
    std::wstring out = L"[";
    for (size_t i = 0; i < types.size(); ++i) {
        if (i) out += L", ";
        out += std::to_wstring(types[i].id);
        if (!types[i].name.empty()) out += L" \"" + types[i].name + L"\"";
        if (!types[i].urls.empty()) {
            out += L" {";
            for (size_t u = 0; u < types[i].urls.size(); ++u)
                out += (u ? L" " : L"") + types[i].urls[u];
            out += L"}";
        }
    }
    return out + L"]";
}

inline std::wstring Describe(const _URL_USER_POLICY* record) {
    if (!record) return L"<no record>";
    using testsupport::ShowLineBreaks;
    std::wstring out = L"on=" + std::to_wstring(record->policyOn) + L" prompt=\"" +
                       ShowLineBreaks(record->promptmsg) + L"\" redirect=\"" +
                       ShowLineBreaks(record->redirect_url_context) + L"\" log=\"" +
                       ShowLineBreaks(record->logcontext) + L"\" mergetype=\"" +
                       ShowLineBreaks(record->logmergetype) +
                       L"\" mergetime=" + std::to_wstring(record->logmergetime);
    for (const _WEBSITE_RULE& rule : record->websiterules) {
        out += L"\nrule " + Hex(rule.action) + L" " + Types(rule.websitetypes);
        if (!rule.enable) out += L" (not enabled!)";
    }
    return out;
}

}  // namespace policytext
