// The targets whose inputs run in one process, one after another, with no
// restart between them: frames, queries, policies, cache files and library
// files. A loop child mutates inputs for its share of the time, keeps those
// that reach new code (coverage.h) to mutate further, and shows the parent,
// through a file both map, how many inputs it ran and the one it is running,
// so that the parent keeps that input when the child crashes or stalls.
//
//   wa_fuzz.exe loop <target> <work folder> <milliseconds> <seed>
//       the work folder holds "install\" (a copy of the demo installation),
//       "seeds" and "tokens" (records written by WriteRecords), "corpus\"
//       (inputs kept so far, grown by the child) and "shared" (LoopRecord).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "child.h"

// A cache file at capacity (40,960 lines) is about 2 MB.
constexpr uint32_t kMaxLoopInput = 4u << 20;

// The file a loop child and its parent both map.
struct LoopRecord {
    volatile uint64_t inputs;    // inputs finished
    volatile uint64_t features;  // coverage features reached
    volatile uint32_t running;   // 1 while an input runs
    volatile uint32_t length;    // of the input below
    volatile uint32_t corpus;    // inputs kept to mutate
    volatile uint64_t loaded;    // policies: documents the XML library took
    char input[kMaxLoopInput];
};

// The record mapped from its file: the parent creates it (zeroed), the loop
// child opens it. Null when the file cannot be mapped.
class LoopRecordMapping {
public:
    LoopRecordMapping(const std::wstring& path, bool create);
    ~LoopRecordMapping();
    LoopRecordMapping(const LoopRecordMapping&) = delete;
    LoopRecordMapping& operator=(const LoopRecordMapping&) = delete;
    LoopRecord* get() { return record_; }

private:
    void* file_;
    void* mapping_ = nullptr;
    LoopRecord* record_ = nullptr;
};

bool TargetRunsInProcess(FuzzTarget target);

// A list of byte strings in one file: each a 4-byte length, then its bytes.
bool WriteRecords(const std::wstring& path, const std::vector<std::string>& records);
std::vector<std::string> ReadRecords(const std::wstring& path);

// The loop child's body; 0 when its time ran out, kChildSetupFailed when the
// target could not start.
int RunLoop(FuzzTarget target, const std::wstring& workDir, uint64_t milliseconds, uint64_t seed);

// One input run once in this process, over the work folder's installation;
// what replay uses.
int RunInProcessOnce(FuzzTarget target, const std::wstring& workDir, const std::string& input);

// The cache target's inputs: a cache file and, after this separator when it is
// there, the buffer file beside it.
extern const char kBufferFileSeparator[];
