// The parent side of a fuzzing run: for each target in turn, for its share of
// the time, a loop child (inprocess.h) for the targets that run in one
// process, or else mutated inputs written to a batch folder and run by a child
// process over a fresh copy of the demo installation. A child that ends with
// an exception code is a crash, one that stalls or outlives its time a hang;
// either keeps its input under <out>\crashes\ with a note of how it ended.
//
//   CampaignOptions options;
//   options.seconds = 60;
//   return Campaign(options).Run();   // prints "N inputs, M crashes" last
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "child.h"
#include "mutator.h"

struct CampaignOptions {
    uint32_t seconds = 60;
    uint64_t randomSeed = 1;
    std::wstring demoDir;  // the build's demo folder: shipped\, patch-files\, patch.key
    std::wstring outDir;   // work and crash folders go here
    std::vector<FuzzTarget> targets;
};

// A fresh copy of the demo installation at installDir and an empty batch
// folder, with `input` where the target's child reads it: for restart, both
// caches' files and buffer files; anything else as the batch's one input.
bool PrepareInstall(const CampaignOptions& options, FuzzTarget target, const std::string& input,
                    const std::wstring& installDir, const std::wstring& batchDir);

class Campaign {
public:
    explicit Campaign(const CampaignOptions& options) : options_(options) {}
    // 0 when no input crashed or hung, 1 otherwise (or when no child could run).
    int Run();

private:
    struct Tally {
        uint64_t inputs = 0;
        uint64_t loaded = 0;  // policies only: documents the XML library took
        uint32_t crashes = 0;
        uint32_t hangs = 0;
        bool broken = false;  // the installation never came up
        uint64_t features = 0;  // in-process targets: coverage features reached
        uint32_t corpus = 0;    // in-process targets: inputs kept to mutate
    };

    Tally RunTarget(FuzzTarget target, uint64_t milliseconds,
                    const std::vector<std::string>& savedCaches);
    // An in-process target: loop children, one after another while one crashes.
    Tally RunLoopTarget(FuzzTarget target, uint64_t milliseconds,
                        const std::vector<std::string>& savedCaches);
    // Runs the demo once and keeps the cache files it saved, as cache seeds.
    std::vector<std::string> SaveDemoCaches();
    // A child over installDir and batchDir; its exit code, or -1 when it had to be stopped.
    int RunChildProcess(FuzzTarget target, const std::wstring& installDir,
                        const std::wstring& batchDir, uint32_t timeoutMs) const;
    // A sealed patch around a mutated patch file (seed `pick` of the patch
    // target), or a patch whose zip or seal is itself mutated.
    std::string MakePatchInput(uint32_t pick, const std::string& mutated, Mutator* mutator) const;
    // Keeps the input that ended a child, with a note; the folder's name.
    std::wstring KeepCrash(FuzzTarget target, const std::string& input, const std::string& note);

    std::wstring WorkDir() const { return options_.outDir + L"work\\"; }

    const CampaignOptions options_;
    uint32_t kept_ = 0;  // crash folders made so far
};
