// A scratch installation for a benchmark: a folder of the process's own under
// the temporary directory, with its config\ folder, made at the start and
// removed (once emptied by the bench) at the end.
//
//   const ScratchInstall install(L"wa-urllib-bench-");
//   WriteLibrary(install.config + L"urltype.ws");
#pragma once

#include <windows.h>

#include <string>

struct ScratchInstall {
    explicit ScratchInstall(const wchar_t* prefix) {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        dir = std::wstring(temp) + prefix + std::to_wstring(GetCurrentProcessId()) + L"\\";
        config = dir + L"config\\";
        CreateDirectoryW(dir.c_str(), nullptr);
        CreateDirectoryW(config.c_str(), nullptr);
    }
    // The folders go when the bench has deleted the files it made in them.
    void RemoveFolders() const {
        RemoveDirectoryW((dir + L"logs").c_str());
        RemoveDirectoryW(config.c_str());
        RemoveDirectoryW(dir.c_str());
    }

    std::wstring dir;     // ends in a backslash
    std::wstring config;  // dir + "config\"
};
