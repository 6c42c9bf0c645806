// The demo host's report: one line per request (host and path, category, the
// driver's action flags, what the module did), then totals per category and
// action, the driver's tables and where the files are.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <WqNetService/driversim_control.h>

#include "hostsettings.h"
#include "modulelog.h"

// The names the module gives categories: the dictionary's for library ids the
// policy names, the host's own for custom ids, "其他" otherwise.
class CategoryNames {
public:
    void Load(const HostSettings& settings);
    std::wstring NameFor(uint8_t id) const;

private:
    std::map<uint8_t, std::wstring> dictionary_;
    std::map<uint8_t, std::wstring> custom_;
    std::set<uint8_t> named_;  // ids the policy's enabled rules name
};

struct ReportedRequest {
    StandinDriverRequest driver;
    ModuleHandling module;
    ModuleHandling query;  // the module's answer to the driver's query, when it asked first
    bool queryAnswered = false;
    bool seenByModule = false;
    std::wstring category;
};

class DemoReport {
public:
    explicit DemoReport(const HostSettings& settings) : settings_(settings) {}

    // Joins the driver's requests with the module's handlings.
    void Collect(const std::vector<StandinDriverRequest>& requests,
                 const std::vector<ModuleHandling>& handlings);
    // Per-request lines (up to `maxLines`) and the totals of this batch.
    void Print(const char* title, size_t maxLines) const;
    // Totals over every batch, to compare with the files.
    uint32_t Pages() const { return totalPages_; }
    uint32_t Audits() const { return totalAudits_; }
    uint32_t Prompts() const { return totalPrompts_; }

private:
    std::wstring CategoryOf(const ReportedRequest& request) const;

    const HostSettings& settings_;
    CategoryNames names_;
    std::vector<ReportedRequest> batch_;
    uint32_t totalPages_ = 0, totalAudits_ = 0, totalPrompts_ = 0;
};

// "0x14 redirect+log"
std::string DescribeAction(uint8_t action);
// Counts the lines of a text file; -1 when it does not exist.
long CountFileLines(const std::wstring& path);
