// The simulated driver's copy of the four tables the module sends, and the
// decision it takes from them for each request.
//
// How the driver decides (these rules are the simulation's own; the module
// only supplies the tables and relies on nothing else). The host it keys is
// the request's host in lower case without a trailing dot (DriverHostKey):
// "WWW.4399.COM" and "www.4399.com." are the host www.4399.com, as a sound
// driver treats them. The module does no such thing: it keys the text it is
// sent, so the driver sends its queries with the key's text.
//   1. No rule flags received yet, or their policy switch is 0: pass (0x01).
//   2. The host's key (CRC-32, length byte) in the sfdef table: that record's
//      action. A custom category is the policy's own word on that host.
//   3. In the URL-type cache table: that record's action. Like the module,
//      the driver also tries the host without its first label and without its
//      first two (never a form without a dot), so that a host under a domain
//      the module already cached needs no query.
//   4. Otherwise the host is unknown to the driver. If it is neither in the
//      not-in-library table nor was asked about since the rule flags last
//      changed, the driver sends a type-6 query and waits (queryWaitMs) for
//      the key to show in one of the three tables, then tries 2 and 3 again.
//   5. Still in neither: the all-other rule's action when the rule flags say
//      there is one, else pass. (A host the library knows under a category no
//      rule names never enters the URL-type table, so it ends here as well,
//      after one query.)
// A record or rule whose action is 0 is reported as 0: the module, not the
// driver, decides what flags without a verb mean.
// The no-library-rule-first and "moreinfo" bytes are not used by this driver.
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drivermsg.h"
#include "driversim_control.h"

struct DriverDecision {
    uint8_t action = DRIVER_ACTION_PASS;
    uint8_t decidedBy = 0;  // STANDIN_DRIVER_BY_*
    uint8_t categoryId = 0;
    bool queried = false;
};

// Every file of the simulation defines WQNETSERVICE_BUILD before its includes.

// A snapshot of what the module last sent for each code, re-read whenever a
// code's send count moves.
class DriverTables {
public:
    // Reads the tables that changed since the last call.
    void Refresh();
    // Forgets everything; the next Refresh reads every table again.
    void Forget();

    enum class Hit { None, Sfdef, UrlType, NoInLibrary };
    // Where the key stands now (after a Refresh); record filled on a hit.
    Hit Find(uint32_t crc, uint8_t len, DriverUrlRecord* record);
    // The URL-type table alone.
    bool FindUrlType(uint32_t crc, uint8_t len, DriverUrlRecord* record);

    bool HaveRuleFlags();
    DriverRuleFlags RuleFlags();
    // Send count of the rule flags, which moves at every rule rebuild.
    uint32_t RuleFlagsGeneration();

    int32_t RecordCount(uint32_t code);
    uint32_t SendCount(uint32_t code);

private:
    struct Table {
        uint32_t seenSends = 0;
        bool received = false;
        std::vector<unsigned char> bytes;
        std::vector<DriverUrlRecord> records;  // sorted by (crc, len)
    };
    void ReadTable(uint32_t code, Table& table);
    static bool Lookup(const Table& table, uint32_t crc, uint8_t len, DriverUrlRecord* record);

    std::mutex mutex_;
    std::map<uint32_t, Table> tables_;
};

// The decision of rules 1 to 5 above. `sendQuery` is called for rule 4 and
// must deliver the type-6 query; waiting is done here.
class DriverDecider {
public:
    explicit DriverDecider(DriverTables& tables) : tables_(tables) {}

    template <typename SendQuery>
    DriverDecision Decide(const std::string& host, uint32_t queryWaitMs, SendQuery sendQuery);

    // The driver's key of a host text.
    static void KeyOf(const std::string& host, uint32_t* crc, uint8_t* len);

    // Hosts asked about are remembered until the rule flags change.
    void ForgetAsked();

private:
    bool FromTables(const std::string& host, DriverDecision* decision);
    bool MarkAsked(uint32_t crc, uint8_t len);
    bool WaitForKey(uint32_t crc, uint8_t len, uint32_t waitMs);

    DriverTables& tables_;
    std::mutex mutex_;
    std::set<std::pair<uint32_t, uint8_t>> asked_;
    uint32_t askedGeneration_ = 0;
};

template <typename SendQuery>
DriverDecision DriverDecider::Decide(const std::string& host, uint32_t queryWaitMs,
                                     SendQuery sendQuery) {
    DriverDecision decision;
    tables_.Refresh();
    if (!tables_.HaveRuleFlags() || tables_.RuleFlags().policyOn == 0) {
        decision.decidedBy = STANDIN_DRIVER_BY_POLICY_OFF;
        return decision;
    }
    if (FromTables(host, &decision)) return decision;
    uint32_t crc;
    uint8_t len;
    KeyOf(host, &crc, &len);
    if (tables_.Find(crc, len, nullptr) != DriverTables::Hit::NoInLibrary && MarkAsked(crc, len)) {
        sendQuery();
        decision.queried = true;
        if (WaitForKey(crc, len, queryWaitMs) && FromTables(host, &decision)) return decision;
    }
    const DriverRuleFlags flags = tables_.RuleFlags();
    if (flags.hasAllOtherRule) {
        decision.action = flags.allOtherAction;
        decision.decidedBy = STANDIN_DRIVER_BY_ALL_OTHER;
    } else {
        decision.action = DRIVER_ACTION_PASS;
        decision.decidedBy = STANDIN_DRIVER_BY_DEFAULT;
    }
    return decision;
}
