#include "urllib/updatefile.h"

#include <memory>

#include "base/barrier.h"
#include "base/hostlog.h"
#include "base/hoststring.h"
#include "base/winhandle.h"
#include "policy/qvlpolicy.h"
#include "urllib/libfiles.h"
#include "urllib/libhost.h"

static const char kSourceName[] = "updatefile";

namespace {

bool IsFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// ---- The pending mark ------------------------------------------------------------

bool LibUpdatePending() {
    return GetPrivateProfileIntW(L"UpdateFile", L"Update", 0, LibUpdateMarkPath().c_str()) == 1;
}

bool WriteLibUpdateMark(bool pending) {
    const std::wstring path = LibUpdateMarkPath();
    const std::wstring temp = path + L"_tmp";
    // The file's one section and key, as the profile functions write them.
    const std::string text = std::string("[UpdateFile]\r\nUpdate=") + (pending ? "1" : "0") + "\r\n";
    {
        UniqueHandle out(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out.valid()) {
            HOST_LOG_WIN32_FAILURE(L"CreateFile");
            return false;
        }
        DWORD written = 0;
        if (!WriteFile(out.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                       nullptr) ||
            written != text.size()) {
            if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_DISK_FULL);
            HOST_LOG_WIN32_FAILURE(L"WriteFile");
            out.Reset();
            DeleteFileW(temp.c_str());
            return false;
        }
        if (!FlushFileBuffers(out.get())) {
            HOST_LOG_WIN32_FAILURE(L"FlushFileBuffers");
            out.Reset();
            DeleteFileW(temp.c_str());
            return false;
        }
    }
    if (!MoveFileExW(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        HOST_LOG_WIN32_FAILURE(L"MoveFileEx");
        DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}

bool PatchUnpackedWhole() {
    const std::wstring dir = LibInstallDir();
    const DWORD attributes =
        GetFileAttributesW((dir + LIB_PATCH_PARENT_DIR + LIB_PATCH_DIR_NAME).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    return !IsFile(dir + LIB_CONFIG_DIR + LIB_PATCH_FILE_NAME + L"_buf");
}

// ---- UpdateFile ------------------------------------------------------------------

UpdateFile::UpdateFile(QVLPolicy* policy) : policy(policy) {}

UpdateFile::~UpdateFile() {
    WaitForPatchThread();
}

int UpdateFile::InitPaths() {
    const std::wstring directory = LibInstallDir();
    patchPath = directory + LIB_CONFIG_DIR + LIB_PATCH_FILE_NAME;
    unzipDir = directory + LIB_PATCH_PARENT_DIR + LIB_PATCH_DIR_NAME + L"\\";
    bufPath = patchPath + L"_buf";
    return 1;
}

int UpdateFile::Update(Subject* subject) {
    if (!policy || subject != static_cast<Subject*>(policy)) return 0;
    const PolicySnapshot current = policy->Snapshot();
    if (!current.record || !current.record->policyOn)
        return UnregisterUpdateFileCallback(LIB_PATCH_FILE_NAME, 0, 0, kSourceName, __LINE__);
    // Without its library files the module cannot categorise anything: install
    // the patch that is there now instead of waiting for the next delivery.
    // An update found pending at start with nothing whole unpacked was cut
    // short in its decrypt or unpack: the delivered patch is taken again.
    bool takePatch = !LibFilesExist();
    if (!pendingChecked_) {
        pendingChecked_ = true;
        if (LibUpdatePending() && !PatchUnpackedWhole() && FileExists(patchPath)) takePatch = true;
    }
    if (takePatch) StartPatchThread();
    return RegisterUpdateFileCallback(LIB_PATCH_FILE_NAME, patchPath.c_str(), OnPatchFileArrived, this,
                                      0, kSourceName, __LINE__);
}

void UpdateFile::StartPatchThread() {
    if (patchThreadRunning_.exchange(true)) return;  // the one running takes the patch
    if (patchThread_) CloseHandle(patchThread_);
    patchThread_ = CreateThread(nullptr, 0, PatchThread, this, 0, nullptr);
    if (!patchThread_) {
        HOST_LOG_WIN32_FAILURE(L"CreateThread");
        patchThreadRunning_ = false;
    }
}

DWORD WINAPI UpdateFile::PatchThread(LPVOID self) {
    auto* updater = static_cast<UpdateFile*>(self);
    CallAtBoundary(BOUNDARY(L"patch thread"), [&] { updater->ProcessPatch(); });
    updater->patchThreadRunning_ = false;
    return 0;
}

void UpdateFile::WaitForPatchThread() {
    if (patchThread_) WaitForSingleObject(patchThread_, INFINITE);
}

int UpdateFile::OnPatchFileArrived(uintptr_t, uintptr_t, void* context) {
    HOST_LOG(LOG_INFO, L"lib file updated\r\n");
    CallAtBoundary(BOUNDARY(L"patch file call-back"), [&] {
        if (context) static_cast<UpdateFile*>(context)->ProcessPatch();
    });
    return 0;
}

void UpdateFile::ProcessPatch() {
    AutoLocker guard(&patchLock);
    if (!FileExists(patchPath)) {
        // Nothing was delivered: nothing to mark.
        HOST_LOG(LOG_ERROR, L"decrypt zip failed\r\n");
        return;
    }
    // Pending from here on: a stop at any later moment leaves the patch to be
    // taken again at the next start.
    WriteLibUpdateMark(true);
    // Nothing an earlier unpack left may be installed as this patch's.
    if (!EmptyPatchDir()) return;
    if (!DecryptFile(patchPath.c_str(), bufPath.c_str(), 0)) {
        HOST_LOG(LOG_ERROR, L"decrypt zip failed\r\n");
        return;
    }
    if (UnpackPatch()) Notify();
}

namespace {

// Removes everything below and including `dir` (no trailing backslash);
// false (logged) when anything stays.
bool RemoveTree(const std::wstring& dir) {
    bool removed = true;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = dir + L"\\" + name;
            const DWORD attributes = found.dwFileAttributes;
            // A link (a junction, a symbolic link) is removed as itself, never
            // followed: what it points at lies outside the patch directory.
            const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !link) {
                if (!RemoveTree(path)) removed = false;
            } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && link) {
                if (!RemoveDirectoryW(path.c_str())) {
                    HOST_LOG_WIN32_FAILURE(L"RemoveDirectory");
                    removed = false;
                }
            } else if (!DeleteFileW(path.c_str())) {
                HOST_LOG_WIN32_FAILURE(L"DeleteFile");
                removed = false;
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    if (removed && !RemoveDirectoryW(dir.c_str())) {
        HOST_LOG_WIN32_FAILURE(L"RemoveDirectory");
        removed = false;
    }
    return removed;
}

}  // namespace

bool UpdateFile::EmptyPatchDir() {
    const std::wstring dir = unzipDir.substr(0, unzipDir.size() - 1);
    const DWORD attributes = GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // The patch directory itself a link: only the link goes.
        if (RemoveDirectoryW(dir.c_str())) return true;
        HOST_LOG_WIN32_FAILURE(L"RemoveDirectory");
        return false;
    }
    return RemoveTree(dir);
}

int UpdateFile::UnpackPatch() {
    uint32_t code = 0;
    const int ran = RunUnzip(bufPath, unzipDir, code);
    if (ran && code == 0) {
        if (!DeleteFileW(bufPath.c_str()))
            MoveFileExW(bufPath.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        return 1;
    }
    // The archive stays for a look; what the tool wrote of it goes, so that
    // no part of it is ever installed.
    HOST_LOG(LOG_ERROR, L"unzip file failed, error code:%u.\r\n", static_cast<unsigned>(code));
    EmptyPatchDir();
    return 0;
}

int UpdateFile::RunUnzip(const std::wstring& archive, const std::wstring& targetDir,
                         uint32_t& exitCode) {
    // -o"<dir>\" ends in a backslash before the quote; the tool reads it as a
    // plain backslash.
    const std::wstring commandLine = L"\"" + LibInstallDir() + L"wqzip.exe" + L"\" x -y \"" +
                                     archive + L"\" -o\"" + targetDir + L"\"";
    HOST_LOG(LOG_INFO, L"unzip cmd:%s\r\n", commandLine.c_str());
    return RunCommand(0, commandLine.c_str(), 1, UNZIP_TIMEOUT_MS, &exitCode);
}

int UpdateFile::LibFilesExist() {
    const std::wstring config = LibInstallDir() + LIB_CONFIG_DIR;
    return FileExists(config + LIB_DICTIONARY_NAME) && FileExists(config + LIB_FILE_NAME) ? 1 : 0;
}

int UpdateFile::FileExists(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    FindClose(search);
    return 1;
}
