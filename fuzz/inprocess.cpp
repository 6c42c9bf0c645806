#include "inprocess.h"

#include <windows.h>

#include <WqCommon/wqcommon_control.h>
#include <WqLogger/wqlogger_control.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "coverage.h"
#include "host/netservice.h"
#include "mutator.h"
#include "rig.h"
#include "seeds.h"
#include "support/testsupport.h"
#include "traffic/msgmgr.h"
#include "urllib/cachelib.h"
#include "urllib/filelib.h"
#include "urllib/urlrecord.h"

using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

const char kBufferFileSeparator[] = "\n--buffer file--\n";

bool TargetRunsInProcess(FuzzTarget target) {
    return target == FuzzTarget::Frames || target == FuzzTarget::Query ||
           target == FuzzTarget::Policy || target == FuzzTarget::CacheFile ||
           target == FuzzTarget::LibraryFile;
}

LoopRecordMapping::LoopRecordMapping(const std::wstring& path, bool create)
    : file_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        create ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    if (file_ == INVALID_HANDLE_VALUE) return;
    // A mapping larger than its file extends the file, with zeros.
    mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READWRITE, 0, sizeof(LoopRecord), nullptr);
    if (mapping_)
        record_ = static_cast<LoopRecord*>(
            MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, sizeof(LoopRecord)));
}

LoopRecordMapping::~LoopRecordMapping() {
    if (record_) UnmapViewOfFile(record_);
    if (mapping_) CloseHandle(mapping_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

bool WriteRecords(const std::wstring& path, const std::vector<std::string>& records) {
    std::string bytes;
    for (const std::string& record : records) {
        const uint32_t length = static_cast<uint32_t>(record.size());
        bytes.append(reinterpret_cast<const char*>(&length), 4);
        bytes += record;
    }
    return WriteWholeFile(path, bytes);
}

std::vector<std::string> ReadRecords(const std::wstring& path) {
    const std::string bytes = ReadWholeFile(path);
    std::vector<std::string> records;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        uint32_t length;
        memcpy(&length, bytes.data() + at, 4);
        at += 4;
        if (length > bytes.size() - at) break;
        records.push_back(bytes.substr(at, length));
        at += length;
    }
    return records;
}

namespace {

// Hosts every lookup of a file target asks for: the demo's categorised
// sites, one the library does not hold.
const wchar_t* const kHosts[] = {L"www.betfair.com", L"www.huya.com", L"www.baidu.com",
                                 L"news.sina.com.cn", L"unknown.example"};

class InProcessTarget {
public:
    virtual ~InProcessTarget() = default;
    virtual bool Start(const std::wstring& workDir) = 0;
    // True when the input got past its outer format (policies: the XML library took it).
    virtual bool Run(const std::string& input) = 0;
};

// Driver messages of types 5, 6 and 7, 316 bytes each, through the worker's
// handlers. A closing empty fragment ends every input, so that fragments an
// input left pending do not join the next one's.
class MessageTarget : public InProcessTarget {
public:
    explicit MessageTarget(bool singleQuery) : singleQuery_(singleQuery) {}
    bool Start(const std::wstring& workDir) override { return rig_.Start(workDir + L"install\\"); }
    bool Run(const std::string& input) override {
        unsigned char message[DRIVER_MSG_BYTES];
        if (singleQuery_) {
            memset(message, 0, sizeof message);
            memcpy(message, input.data(), std::min(input.size(), sizeof message));
            const uint32_t type = MSG_URL_QUERY;
            memcpy(message, &type, 4);
            rig_.HandleMessage(message);
            return true;
        }
        for (size_t at = 0; at < input.size(); at += DRIVER_MSG_BYTES) {
            memset(message, 0, sizeof message);
            memcpy(message, input.data() + at, std::min(input.size() - at, sizeof message));
            rig_.HandleMessage(message);
        }
        DriverMsg closing{};
        closing.type = MSG_HTTP_DATA;
        closing.firstFragment = 1;
        closing.lastFragment = 1;
        rig_.HandleMessage(reinterpret_cast<const unsigned char*>(&closing));
        return true;
    }

private:
    const bool singleQuery_;
    ModuleRig rig_;
};

// A policy document, loaded by the XML library, parsed and told to the
// library, the caches and the audit.
class PolicyTarget : public InProcessTarget {
public:
    bool Start(const std::wstring& workDir) override {
        path_ = workDir + L"policy-input.xml";
        return rig_.Start(workDir + L"install\\");
    }
    bool Run(const std::string& input) override {
        return WriteWholeFile(path_, input) && rig_.ApplyPolicyFile(path_);
    }

private:
    std::wstring path_;
    ModuleRig rig_;
};

// A cache whose save finds the disk full at its n-th write (none: n < 0).
class DiskFullCache : public UTCacheLib {
public:
    DiskFullCache(const wchar_t* name, uint32_t ruleDriven, int failingWrite)
        : UTCacheLib(name, MSG_URLTYPE_CACHE, ruleDriven, 1), writesLeft_(failingWrite) {}

protected:
    bool WriteBytes(HANDLE file, const char* data, size_t size) override {
        if (writesLeft_-- == 0) {
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        return UTCacheLib::WriteBytes(file, data, size);
    }

private:
    int writesLeft_;
};

// A cache file and its buffer file, loaded by a cache under the policy's
// rules; lookups and additions (past capacity, when the file is full), the
// deletion list, a send and a save, which now and then finds the disk full;
// then a second cache loads what was saved.
class CacheTarget : public InProcessTarget {
public:
    bool Start(const std::wstring& workDir) override {
        config_ = workDir + L"install\\config\\";
        return rig_.Start(workDir + L"install\\");
    }
    bool Run(const std::string& input) override {
        const size_t split = input.find(kBufferFileSeparator);
        const std::wstring file = config_ + kName;
        const std::wstring buffer = file + L"_buf";
        WriteWholeFile(file, input.substr(0, split));
        if (split == std::string::npos)
            DeleteFileW(buffer.c_str());
        else
            WriteWholeFile(buffer, input.substr(split + strlen(kBufferFileSeparator)));
        // The last byte picks the kind of cache, so that both kinds are reached.
        const uint32_t ruleDriven = input.empty() ? 1 : (input.back() & 1);
        // One save in four fails at one of its first writes.
        const int failingWrite = serial_ % 32 < 24 ? -1 : static_cast<int>(input.size() % 3);
        {
            DiskFullCache cache(kName, ruleDriven, failingWrite);
            const std::shared_ptr<const RuleSet> rules = rig_.Rules();
            for (const wchar_t* host : kHosts) cache.FindUrl(MakeUrlQuery(host));
            // Enough new keys that a full table evicts.
            for (uint32_t i = 0; i < 3; ++i) {
                const UrlQuery query =
                    MakeUrlQuery(L"added" + std::to_wstring(serial_++) + L".example");
                if (i == 0) cache.AddUnknownUrl(query);
                else cache.AddLibUrl(query, static_cast<uint8_t>(serial_ % 160), *rules);
            }
            if (serial_ % 8 == 0) cache.OnLibUpdate(*rules);
            if (serial_ % 4 == 0) cache.OnPolicyUpdate(*rules);
            cache.SendToDriver();
            // A save flushes its file: one input in eight saves, and a second
            // cache loads what it saved.
            if (serial_ % 8 != 1) return true;
            cache.SaveCache();
        }
        UTCacheLib reloaded(kName, MSG_URLTYPE_CACHE, ruleDriven, 1);
        reloaded.FindUrl(MakeUrlQuery(kHosts[0]));
        return true;
    }

private:
    static constexpr const wchar_t* kName = L"fuzzcache.ws";
    std::wstring config_;
    uint64_t serial_ = 0;
    ModuleRig rig_;
};

// A library file opened in place of urltype.ws, whole or in small windows,
// and searched for the demo's hosts and for keys its own records name.
class LibraryTarget : public InProcessTarget {
public:
    bool Start(const std::wstring& workDir) override {
        // An installation of its own: the file is replaced at every input.
        const std::wstring install = workDir + L"library-install\\";
        CreateDirectoryW(install.c_str(), nullptr);
        CreateDirectoryW((install + L"config\\").c_str(), nullptr);
        path_ = install + L"config\\urltype.ws";
        StandinCommon_SetInstallPath(install.c_str());
        return true;
    }
    bool Run(const std::string& input) override {
        if (!WriteWholeFile(path_, input)) return false;
        // The input's size picks the window, so that one file is searched
        // both ways over a campaign.
        LibFileLayout layout;
        const uint32_t shape = static_cast<uint32_t>(input.size() % 4);
        if (shape == 1) layout.loadWindow = 4096;
        if (shape == 2) layout.wholeViewLimit = 0;
        if (shape == 3) {
            layout.loadWindow = 16 * 61 + 5;  // windows that end inside a record
            layout.wholeViewLimit = 16;
        }
        const UTFileLib library(path_, layout);
        if (!library.opened()) return false;
        for (const wchar_t* host : kHosts) library.FindUrl(MakeUrlQuery(host));
        // Keys that eight of its records, spread over the file, name: "%08X
        // %02u" at the front of each.
        const size_t step = input.size() / 8 / 16 * 16 + 16;
        for (size_t at = 0, n = 0; at + 16 <= input.size() && n < 8; at += step, ++n) {
            const std::string text = input.substr(at, 16);
            UrlQuery query;
            query.crc = static_cast<uint32_t>(strtoul(text.substr(0, 8).c_str(), nullptr, 16));
            query.len = static_cast<uint8_t>(strtoul(text.substr(9, 2).c_str(), nullptr, 10));
            query.url = L"k";
            library.FindUrl(query);
        }
        return true;
    }

private:
    std::wstring path_;
};

std::unique_ptr<InProcessTarget> MakeTarget(FuzzTarget target) {
    switch (target) {
        case FuzzTarget::Frames: return std::make_unique<MessageTarget>(false);
        case FuzzTarget::Query: return std::make_unique<MessageTarget>(true);
        case FuzzTarget::Policy: return std::make_unique<PolicyTarget>();
        case FuzzTarget::CacheFile: return std::make_unique<CacheTarget>();
        case FuzzTarget::LibraryFile: return std::make_unique<LibraryTarget>();
        default: return nullptr;
    }
}

// Inputs kept so far, bounded so that a long run's memory stays flat.
constexpr size_t kMaxCorpusBytes = 64u << 20;
constexpr size_t kMaxTokens = 4096;

size_t MaxInputBytes(FuzzTarget target) {
    switch (target) {
        case FuzzTarget::Query: return DRIVER_MSG_BYTES;
        case FuzzTarget::Frames: return 64 * DRIVER_MSG_BYTES;
        case FuzzTarget::CacheFile: return kMaxLoopInput;
        // Enough records for every search path; a larger file only searches
        // longer.
        case FuzzTarget::LibraryFile: return 64 * 1024;
        default: return 1 << 20;
    }
}

}  // namespace

int RunLoop(FuzzTarget target, const std::wstring& workDir, uint64_t milliseconds, uint64_t seed) {
    LoopRecordMapping shared(workDir + L"shared", false);
    LoopRecord* record = shared.get();
    std::unique_ptr<InProcessTarget> runner = MakeTarget(target);
    if (!record || !runner || !runner->Start(workDir)) return kChildSetupFailed;

    std::vector<std::string> corpus = ReadRecords(workDir + L"seeds");
    const std::wstring corpusDir = workDir + L"corpus\\";
    CreateDirectoryW(corpusDir.c_str(), nullptr);
    size_t kept = 0;
    size_t corpusBytes = 0;
    for (;; ++kept) {
        const std::string bytes = ReadWholeFile(corpusDir + std::to_wstring(kept));
        if (bytes.empty()) break;
        corpus.push_back(bytes);
    }
    if (corpus.empty()) corpus.push_back(std::string());
    for (const std::string& input : corpus) corpusBytes += input.size();
    std::vector<std::string> tokens = ReadRecords(workDir + L"tokens");

    Mutator mutator(seed);
    const size_t maxBytes = MaxInputBytes(target);
    const uint64_t deadline = GetTickCount64() + milliseconds;
    // The corpus so far first, whole, so that its coverage is the baseline.
    const size_t baseline = corpus.size();
    for (uint64_t n = 0;; ++n) {
        if ((n & 63) == 0) {
            if (GetTickCount64() >= deadline) break;
            // The stand-ins keep every log line and host call in memory.
            StandinLog_Clear();
            StandinCommon_ClearCalls();
            for (std::string& token : coverage::TakeComparedTokens())
                if (tokens.size() < kMaxTokens) tokens.push_back(std::move(token));
        }
        const std::string& parent = corpus[mutator.Below(corpus.size())];
        // Half the policies stay well-formed, to reach past the XML library.
        const std::string input =
            n < baseline ? corpus[n].substr(0, maxBytes)
            : target == FuzzTarget::Policy && mutator.Below(2)
                ? MutateAttributeValues(parent, &mutator)
                : mutator.Mutate(parent, corpus, tokens, maxBytes);
        record->length = static_cast<uint32_t>(input.size());
        memcpy(record->input, input.data(), input.size());
        record->running = 1;
        coverage::BeginInput();
        if (runner->Run(input)) record->loaded = record->loaded + 1;
        record->running = 0;
        record->inputs = record->inputs + 1;
        if (coverage::NewFeatures() > 0 && n >= baseline &&
            corpusBytes + input.size() <= kMaxCorpusBytes) {
            corpus.push_back(input);
            corpusBytes += input.size();
            // An empty file would end the list at the next start.
            WriteWholeFile(corpusDir + std::to_wstring(kept++),
                           input.empty() ? std::string(1, '\0') : input);
        }
        record->features = coverage::SeenFeatures();
        record->corpus = static_cast<uint32_t>(corpus.size());
    }
    return kChildOk;
}

int RunInProcessOnce(FuzzTarget target, const std::wstring& workDir, const std::string& input) {
    std::unique_ptr<InProcessTarget> runner = MakeTarget(target);
    if (!runner || !runner->Start(workDir)) return kChildSetupFailed;
    runner->Run(input);
    return kChildOk;
}
