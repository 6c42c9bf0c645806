// wa_fuzz.exe: mutation fuzzing of the module through its exports and the
// stand-in host.
//
//   wa_fuzz.exe run [--seconds N] [--seed S] [--targets frames,query,...]
//       fuzzes every target (or those named) for about N seconds in all
//       (default 60) and prints "N inputs, M crashes" last; exit code 1 on a
//       crash or a hang. Inputs that crashed or hung are kept in
//       <build>\fuzz-out\crashes\.
//   wa_fuzz.exe replay <target> <input file>
//       runs one kept input again in this process (under a debugger, say).
//   wa_fuzz.exe child <restart|patch> <installation> <batch folder>
//       what `run` starts for each batch of a restart or patch target.
//   wa_fuzz.exe loop <target> <work folder> <milliseconds> <seed>
//       what `run` starts for an in-process target (inprocess.h).
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include <string>

#include "campaign.h"
#include "child.h"
#include "inprocess.h"
#include "support/testsupport.h"

namespace {

int Usage() {
    fprintf(stderr,
            "usage: wa_fuzz run [--seconds N] [--seed S] [--targets a,b]\n"
            "       wa_fuzz replay <frames|query|policy|cache|library|restart|patch> <input>\n");
    return 2;
}

bool ParseTargets(const std::wstring& list, std::vector<FuzzTarget>* targets) {
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(L',', at);
        if (comma == std::wstring::npos) comma = list.size();
        FuzzTarget target;
        if (!TargetFromName(list.substr(at, comma - at), &target)) return false;
        targets->push_back(target);
        at = comma + 1;
    }
    return true;
}

// The build's folders beside bin\: demo\ (the demo installation and patch)
// and fuzz-out\ (where runs keep their work and crashes).
std::wstring BuildDir() {
    const std::wstring relative = testsupport::BinDir() + L"..\\";
    wchar_t full[MAX_PATH];
    const DWORD length = GetFullPathNameW(relative.c_str(), MAX_PATH, full, nullptr);
    return length > 0 && length < MAX_PATH ? std::wstring(full) : relative;
}

int Run(int argc, wchar_t** argv) {
    CampaignOptions options;
    options.demoDir = BuildDir() + L"demo\\";
    options.outDir = BuildDir() + L"fuzz-out\\";
    for (int i = 2; i < argc; ++i) {
        const std::wstring flag = argv[i];
        if (i + 1 >= argc) return Usage();
        const wchar_t* value = argv[++i];
        if (flag == L"--seconds") options.seconds = static_cast<uint32_t>(wcstoul(value, nullptr, 10));
        else if (flag == L"--seed") options.randomSeed = wcstoull(value, nullptr, 10);
        else if (flag == L"--targets") {
            if (!ParseTargets(value, &options.targets)) return Usage();
        } else return Usage();
    }
    if (options.targets.empty()) options.targets.assign(std::begin(kAllTargets), std::end(kAllTargets));
    return Campaign(options).Run();
}

int Replay(FuzzTarget target, const std::wstring& inputPath) {
    const std::wstring work = BuildDir() + L"fuzz-out\\replay\\";
    const std::wstring install = work + L"install\\";
    const std::wstring batch = work + L"batch\\";
    CampaignOptions options;
    options.demoDir = BuildDir() + L"demo\\";
    options.outDir = work;
    const std::string input = testsupport::ReadWholeFile(inputPath);
    if (TargetRunsInProcess(target)) {
        if (!PrepareInstall(options, FuzzTarget::Frames, std::string(), install, batch)) {
            fprintf(stderr, "cannot lay out %ls\n", install.c_str());
            return 2;
        }
        const int code = RunInProcessOnce(target, work, input);
        printf("%ls: the input ran in this process, result %d\n", TargetName(target), code);
        return code;
    }
    if (!PrepareInstall(options, target, input, install, batch)) {
        fprintf(stderr, "cannot lay out %ls\n", install.c_str());
        return 2;
    }
    int code = RunChild(target, install, batch);
    // A restart is two starts: the second loads what the first saved.
    if (code == kChildOk && target == FuzzTarget::Restart) code = RunChild(target, install, batch);
    printf("%ls: the input ran, exit code %d\n", TargetName(target), code);
    return code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return Usage();
    const std::wstring mode = argv[1];
    FuzzTarget target;
    if (mode == L"run") return Run(argc, argv);
    if (mode == L"replay" && argc == 4 && TargetFromName(argv[2], &target))
        return Replay(target, argv[3]);
    const bool named = argc >= 3 && TargetFromName(argv[2], &target);
    if (mode == L"loop" && argc == 6 && named && TargetRunsInProcess(target))
        return RunLoop(target, argv[3], wcstoull(argv[4], nullptr, 10),
                       wcstoull(argv[5], nullptr, 10));
    if (mode == L"child" && argc == 5 && named && !TargetRunsInProcess(target))
        return RunChild(target, argv[3], argv[4]);
    return Usage();
}
