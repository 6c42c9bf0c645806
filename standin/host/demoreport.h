// The demo host's report: one entry per request (host as requested and the
// key the driver used, path, category and why, the driver's action flags and
// which table gave them, what the module did and why), totals per category
// and action, a legend, and the check that the host's log, audit log and
// prompt log tell the same story.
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
    // The dictionary's name whether or not a rule names the id; empty when none.
    std::wstring DictionaryName(uint8_t id) const;
    bool Named(uint8_t id) const { return named_.count(id) != 0; }

private:
    std::map<uint8_t, std::wstring> dictionary_;
    std::map<uint8_t, std::wstring> custom_;
    std::set<uint8_t> named_;  // ids the policy's enabled rules name
};

// How the module merges its reports, as the policy sets it: an audit message
// or a prompt is left out when one went for the same key within the
// interval. The key is the host when "logmergetype" contains "byhomesite",
// else the full URL; the module takes the settings at a notification with the
// policy on, so with the policy off nothing is merged and the key is the URL.
struct MergeSettings {
    std::wstring type;     // the policy's "logmergetype"
    bool byHost = false;
    uint32_t seconds = 0;  // "logmergetime"

    void Load(const HostSettings& settings);
};

// One request of the driver with its own copy of the texts.
struct DriverView {
    StandinDriverRequest numbers{};  // text pointers not kept
    std::string method, host, hostKey, path, target, version, hostHeader, note;

    static DriverView From(const StandinDriverRequest& request);
};

struct ReportedRequest {
    DriverView driver;
    bool seenByModule = false;  // its marker is in the module's log
    MessageTrail trail;
    std::wstring category;
    std::string categoryWhy;    // why that name
    std::string mergedWith;     // "#12": the request whose audit this one was merged into
};

// The module's three files as they are on disk after the run.
struct HostFiles {
    bool hostLogWritten = false, auditLogWritten = false, promptLogWritten = false;
    std::string hostLog, auditLog, promptLog;  // UTF-8
};

class DemoReport {
public:
    explicit DemoReport(const HostSettings& settings) : settings_(settings) {}

    // Joins the driver's requests with the module's trails by sequence number.
    void Collect(const std::vector<StandinDriverRequest>& requests,
                 const std::map<uint32_t, MessageTrail>& trails);
    // Per-request entries (up to `maxLines`) and the totals of this batch.
    void Print(const char* title, size_t maxLines) const;
    // What the report's words and the driver's flags mean.
    void PrintLegend() const;

    // The first disagreement between the report (all batches) and the
    // module's log in memory, the driver, or the files; empty when none.
    std::string FirstDisagreement(const HostFiles& files) const;

    uint32_t Pages() const { return totalPages_; }
    uint32_t Audits() const { return totalAudits_; }
    uint32_t Prompts() const { return totalPrompts_; }

private:
    void Categorise(ReportedRequest* request) const;
    // What the module merged the request's report by (host or full URL).
    std::wstring MergeKey(const ReportedRequest& request) const;

    const HostSettings& settings_;
    CategoryNames names_;
    MergeSettings merge_;
    std::vector<ReportedRequest> batch_;
    std::vector<ReportedRequest> all_;  // every batch, in order
    std::map<std::wstring, uint32_t> lastReported_;  // merge key -> sequence of its last report
    uint32_t totalPages_ = 0, totalAudits_ = 0, totalPrompts_ = 0;
};

// "0x14 redirect+log"
std::string DescribeAction(uint8_t action);
// Counts the lines of a text file; -1 when it does not exist.
long CountFileLines(const std::wstring& path);
// Why the module finds no URL in a request, from its request line and Host
// header; empty when nothing in them explains it.
std::string NoUrlReason(const DriverView& request);
// A host for a line that must stay short: whole when it fits, else its end
// after "…", since the end names the domain.
std::string ShortHost(const std::string& host, size_t maxChars);
