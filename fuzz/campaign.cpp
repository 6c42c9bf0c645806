#include "campaign.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "inprocess.h"
#include "mutator.h"
#include "seeds.h"
#include "support/patchfixture.h"
#include "support/testsupport.h"

using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

namespace {

uint64_t NowMs() { return GetTickCount64(); }

void MakeDirs(const std::wstring& path) {
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    CreateDirectoryW(path.c_str(), nullptr);
}

bool CopyTree(const std::wstring& from, const std::wstring& to) {
    MakeDirs(to);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((from + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ok = CopyTree(from + name + L"\\", to + name + L"\\") && ok;
        else
            ok = CopyFileW((from + name).c_str(), (to + name).c_str(), FALSE) && ok;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return ok;
}

std::string Narrow(const std::wstring& text) { return testsupport::ToUtf8(text); }

// An exit code as the note and the summary show it: exception codes in hex.
std::string DescribeExit(int code) {
    char text[64];
    if (code == -1) return "stopped after its time ran out (a hang)";
    if (code == kChildStalled) return "an input was never finished (a hang)";
    if (code == 3) return "exit code 3 (abort: a failed library assertion)";
    snprintf(text, sizeof text, "exit code 0x%08X", static_cast<unsigned>(code));
    return text;
}


}  // namespace

int Campaign::Run() {
    testsupport::RemoveTree(WorkDir());
    MakeDirs(WorkDir());
    const uint64_t started = NowMs();
    const std::vector<std::string> caches = SaveDemoCaches();
    const uint64_t budget = static_cast<uint64_t>(options_.seconds) * 1000;
    Tally total;
    for (size_t i = 0; i < options_.targets.size(); ++i) {
        // What is left is shared by the targets still to come, so that a target
        // that ran over its share shortens the others, not the run.
        const uint64_t spent = NowMs() - started;
        const uint64_t left = budget > spent ? budget - spent : 0;
        const uint64_t share = left / (options_.targets.size() - i);
        const Tally tally = RunTarget(options_.targets[i], share, caches);
        const FuzzTarget target = options_.targets[i];
        const std::string loaded =
            target == FuzzTarget::Policy
                ? " (" + std::to_string(tally.loaded) + " loaded by the XML library)"
                : std::string();
        const std::string reached =
            TargetRunsInProcess(target)
                ? " (in process: " + std::to_string(tally.features) + " coverage features, " +
                      std::to_string(tally.corpus) + " inputs kept)"
                : std::string();
        printf("%ls: %llu inputs%s%s, %u crashes, %u hangs%s\n", TargetName(target),
               static_cast<unsigned long long>(tally.inputs), loaded.c_str(), reached.c_str(),
               tally.crashes, tally.hangs,
               tally.broken ? " (the installation did not come up)" : "");
        fflush(stdout);
        total.inputs += tally.inputs;
        total.crashes += tally.crashes + tally.hangs;
        total.broken = total.broken || tally.broken;
    }
    testsupport::RemoveTree(WorkDir());
    if (total.crashes) printf("kept in %ls\n", (options_.outDir + L"crashes").c_str());
    printf("%llu inputs, %u crashes\n", static_cast<unsigned long long>(total.inputs),
           total.crashes);
    fflush(stdout);
    return total.crashes || total.broken ? 1 : 0;
}

bool PrepareInstall(const CampaignOptions& options, FuzzTarget target, const std::string& input,
                    const std::wstring& installDir, const std::wstring& batchDir) {
    testsupport::RemoveTree(installDir);
    testsupport::RemoveTree(batchDir);
    MakeDirs(batchDir);
    if (!CopyTree(options.demoDir + L"shipped\\", installDir) ||
        !CopyFileW((options.demoDir + L"patch.key").c_str(), (installDir + L"patch.key").c_str(),
                   FALSE))
        return false;
    const std::wstring config = installDir + L"config\\";
    if (target == FuzzTarget::Restart) {
        // Both caches from the cache file's part; the buffer files from the
        // part after the separator, when there is one.
        const size_t split = input.find(kBufferFileSeparator);
        const std::string buffer =
            split == std::string::npos ? std::string()
                                       : input.substr(split + strlen(kBufferFileSeparator));
        for (const wchar_t* name : {L"urltypecache.ws", L"noinurltypecache.ws"}) {
            if (!WriteWholeFile(config + name, input.substr(0, split))) return false;
            if (split != std::string::npos && !WriteWholeFile(config + name + L"_buf", buffer))
                return false;
        }
        return true;
    }
    return WriteWholeFile(InputPath(batchDir, 0), input);
}

std::vector<std::string> Campaign::SaveDemoCaches() {
    const std::wstring install = WorkDir() + L"seed-install\\";
    const std::wstring batch = WorkDir() + L"seed-batch\\";
    std::vector<std::string> caches;
    if (!PrepareInstall(options_, FuzzTarget::Patch, std::string(), install, batch)) return caches;
    // The lookups of a restart child fill both caches; its exit saves them.
    RunChildProcess(FuzzTarget::Restart, install, batch, 120000);
    for (const wchar_t* name : {L"urltypecache.ws", L"noinurltypecache.ws"}) {
        const std::string bytes = ReadWholeFile(install + L"config\\" + name);
        if (!bytes.empty()) caches.push_back(bytes);
    }
    return caches;
}

int Campaign::RunChildProcess(FuzzTarget target, const std::wstring& installDir,
                              const std::wstring& batchDir, uint32_t timeoutMs) const {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = testsupport::Quote(self) + L" child " + TargetName(target) + L" " +
                               testsupport::Quote(installDir) + L" " +
                               testsupport::Quote(batchDir);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // A crashing child must not stop for a debugger or a dialog.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return kChildSetupFailed;
    int result;
    if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_TIMEOUT) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        result = -1;
    } else {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result = static_cast<int>(code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

std::string Campaign::MakePatchInput(uint32_t pick, const std::string& mutated,
                                     Mutator* mutator) const {
    static const wchar_t* const kFiles[] = {L"urltype.ws", L"urlclass.xml", L"urltypedel.ws"};
    const std::wstring patchDir = options_.demoDir + L"patch-files\\";
    const std::wstring key = options_.demoDir + L"patch.key";
    const std::wstring sealed = WorkDir() + L"patch.dat";
    const std::string demoPatch = ReadWholeFile(options_.demoDir + L"urltypepatch.dat");
    const uint32_t mode = mutator->Below(5);
    if (mode == 0) return mutator->Mutate(demoPatch, {}, {});  // the seal itself
    std::vector<std::pair<std::string, std::string>> entries;
    for (uint32_t i = 0; i < 3; ++i)
        entries.emplace_back(Narrow(kFiles[i]), i == pick % 3 ? mutated : ReadWholeFile(patchDir + kFiles[i]));
    int packed;
    if (mode == 1) {  // the archive, sealed as it is
        const std::wstring zip = WorkDir() + L"patch.zip";
        WriteWholeFile(zip, mutator->Mutate(patchfixture::StoredZip(entries), {}, {}));
        packed = patchfixture::SealFile(zip, sealed, key);
    } else {
        const std::wstring folder = WorkDir() + L"patch-files\\";
        testsupport::RemoveTree(folder);
        MakeDirs(folder);
        for (const auto& entry : entries)
            WriteWholeFile(folder + testsupport::FromUtf8(entry.first), entry.second);
        packed = patchfixture::PackPatch(folder, sealed, key);
    }
    const std::string bytes = packed == 0 ? ReadWholeFile(sealed) : std::string();
    return bytes.empty() ? mutator->Mutate(demoPatch, {}, {}) : bytes;
}

std::wstring Campaign::KeepCrash(FuzzTarget target, const std::string& input,
                                 const std::string& note) {
    const std::wstring folder = options_.outDir + L"crashes\\" + TargetName(target) + L"-" +
                                std::to_wstring(++kept_) + L"-" +
                                std::to_wstring(options_.randomSeed) + L"\\";
    MakeDirs(folder);
    WriteWholeFile(folder + L"input", input);
    WriteWholeFile(folder + L"note.txt",
                   note + "\nreplay: wa_fuzz.exe replay " + Narrow(TargetName(target)) +
                       " <this folder>\\input\n");
    return folder;
}

namespace {

// A child process watched while it runs.
class WatchedChild {
public:
    explicit WatchedChild(std::wstring commandLine) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started_ = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &startup, &process_) != 0;
    }
    ~WatchedChild() {
        if (!started_) return;
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
    }
    WatchedChild(const WatchedChild&) = delete;
    WatchedChild& operator=(const WatchedChild&) = delete;

    bool started() const { return started_; }
    // True once it ended, within `milliseconds`.
    bool Wait(uint32_t milliseconds) {
        return WaitForSingleObject(process_.hProcess, milliseconds) != WAIT_TIMEOUT;
    }
    void Stop() {
        TerminateProcess(process_.hProcess, 1);
        WaitForSingleObject(process_.hProcess, INFINITE);
    }
    int ExitCode() const {
        DWORD code = 0;
        GetExitCodeProcess(process_.hProcess, &code);
        return static_cast<int>(code);
    }

private:
    PROCESS_INFORMATION process_{};
    bool started_ = false;
};

// An input that makes no progress for this long is a hang.
constexpr uint64_t kLoopStallMs = 20000;

}  // namespace

Campaign::Tally Campaign::RunLoopTarget(FuzzTarget target, uint64_t milliseconds,
                                        const std::vector<std::string>& savedCaches) {
    Tally tally;
    // In memory when the system has a tmpfs (Wine's Z: is its root): the
    // file targets write and map a file at every input, and a save flushes.
    const std::wstring memoryDir = L"Z:\\dev\\shm\\";
    const DWORD attributes = GetFileAttributesW(memoryDir.c_str());
    const std::wstring work =
        (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
             ? memoryDir + L"wa-fuzz-" + std::to_wstring(GetCurrentProcessId()) + L"-"
             : WorkDir()) +
        TargetName(target) + L"-loop\\";
    testsupport::RemoveTree(work);
    MakeDirs(work);
    if (!PrepareInstall(options_, FuzzTarget::Frames, std::string(), work + L"install\\",
                        work + L"batch\\")) {
        tally.broken = true;
        return tally;
    }
    const SeedSet seeds = SeedsFor(target, options_.demoDir + L"shipped\\",
                                   options_.demoDir + L"patch-files\\", savedCaches);
    WriteRecords(work + L"seeds", seeds.inputs);
    WriteRecords(work + L"tokens", seeds.tokens);
    LoopRecordMapping shared(work + L"shared", true);
    LoopRecord* record = shared.get();
    if (!record) {
        tally.broken = true;
        return tally;
    }
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    const uint64_t deadline = NowMs() + milliseconds;
    uint64_t restarts = 0;
    while (NowMs() + 500 < deadline) {
        const uint64_t left = deadline - NowMs();
        WatchedChild child(testsupport::Quote(self) + L" loop " + TargetName(target) + L" " +
                           testsupport::Quote(work) + L" " + std::to_wstring(left) + L" " +
                           std::to_wstring(options_.randomSeed * 0x100 + restarts++ * 0x10 +
                                           static_cast<uint64_t>(target)));
        if (!child.started()) {
            tally.broken = true;
            break;
        }
        // Progress is the count of inputs; an input that holds it still too
        // long is stopped as a hang.
        uint64_t seenInputs = record->inputs;
        uint64_t lastProgress = NowMs();
        bool hung = false;
        while (!child.Wait(500)) {
            if (record->inputs != seenInputs) {
                seenInputs = record->inputs;
                lastProgress = NowMs();
            } else if (NowMs() - lastProgress > kLoopStallMs + (record->inputs == 0 ? 60000 : 0)) {
                child.Stop();
                hung = true;
                break;
            }
        }
        const int code = hung ? -1 : child.ExitCode();
        if (code == kChildOk) break;
        if (code == kChildSetupFailed) {
            tally.broken = true;
            break;
        }
        const uint32_t length = record->length;
        const std::string input(record->input, std::min(length, kMaxLoopInput));
        const bool wasRunning = record->running != 0;
        record->running = 0;
        if (!wasRunning && !hung) {
            tally.broken = true;  // ended between inputs: the harness, not an input
            printf("%ls: the loop ended with %s between inputs\n", TargetName(target),
                   DescribeExit(code).c_str());
            break;
        }
        record->inputs = record->inputs + 1;
        (hung ? tally.hangs : tally.crashes) += 1;
        const std::wstring kept = KeepCrash(
            target, input, Narrow(TargetName(target)) + " input " + std::to_string(record->inputs) +
                               " of an in-process loop: " + DescribeExit(code));
        printf("%ls: %s, input kept in %ls\n", TargetName(target), DescribeExit(code).c_str(),
               kept.c_str());
        fflush(stdout);
    }
    tally.inputs = record->inputs;
    tally.loaded = record->loaded;
    tally.features = record->features;
    tally.corpus = record->corpus;
    testsupport::RemoveTree(work);
    return tally;
}

Campaign::Tally Campaign::RunTarget(FuzzTarget target, uint64_t milliseconds,
                                    const std::vector<std::string>& savedCaches) {
    if (TargetRunsInProcess(target)) return RunLoopTarget(target, milliseconds, savedCaches);
    Tally tally;
    const std::wstring patchDir = options_.demoDir + L"patch-files\\";
    const SeedSet seeds = SeedsFor(target, options_.demoDir + L"shipped\\", patchDir, savedCaches);
    Mutator mutator(options_.randomSeed * 0x100 + static_cast<uint64_t>(target));
    const std::wstring install = WorkDir() + TargetName(target) + L"-install\\";
    const std::wstring batch = WorkDir() + TargetName(target) + L"-batch\\";
    const uint64_t deadline = NowMs() + milliseconds;
    // A start, a few lookups and an exit: the child reports a stalled input
    // itself; this is for one that cannot, e.g. stuck at its exit.
    const uint32_t timeoutMs = 60000;
    do {
        const uint32_t pick = mutator.Below(seeds.inputs.size());
        std::string input = mutator.Mutate(seeds.inputs[pick], seeds.inputs, seeds.tokens);
        if (target == FuzzTarget::Patch) input = MakePatchInput(pick, input, &mutator);
        bool laidOut = PrepareInstall(options_, target, input, install, batch);
        // Every other input meets a refused replace: a cache file held at
        // exit (then a start that finds the buffer file), or a library file
        // held while the patch installs.
        const uint32_t refusal = mutator.Below(8);
        if (laidOut && target == FuzzTarget::Restart && refusal < 4)
            laidOut = WriteWholeFile(batch + L"hold", refusal < 2 ? "urltypecache.ws"
                                                                  : "noshare:noinurltypecache.ws");
        // A held urlclass.xml refuses the install after urltype.ws went in;
        // a held copy of urlclass.xml under the install's name for its new
        // copy fails the copy itself, as a full disk would.
        static const char* const kHeldByPatch[] = {"urltype.ws", "urltype.ws", "urlclass.xml",
                                                   "create:urlclass.xml_new"};
        if (laidOut && target == FuzzTarget::Patch && refusal < 4)
            laidOut = WriteWholeFile(batch + L"hold", kHeldByPatch[refusal]);
        if (!laidOut) {
            tally.broken = true;
            return tally;
        }
        int code = RunChildProcess(target, install, batch, timeoutMs);
        if (code == kChildOk && target == FuzzTarget::Restart) {
            // The next start loads what the first one saved, or left in the
            // buffer file when its replace was refused.
            DeleteFileW((batch + L"hold").c_str());
            code = RunChildProcess(target, install, batch, timeoutMs);
        }
        tally.inputs += 1;
        // A setup that failed is the module refusing the file: an outcome.
        if (code == kChildOk || code == kChildSetupFailed) continue;
        const bool hang = code == -1 || code == kChildStalled;
        (hang ? tally.hangs : tally.crashes) += 1;
        const std::wstring kept =
            KeepCrash(target, input, Narrow(TargetName(target)) + ": " + DescribeExit(code));
        printf("%ls: %s, input kept in %ls\n", TargetName(target), DescribeExit(code).c_str(),
               kept.c_str());
        fflush(stdout);
    } while (NowMs() < deadline);
    return tally;
}
