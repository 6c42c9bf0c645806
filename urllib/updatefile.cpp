#include "urllib/updatefile.h"

#include <memory>

#include "base/barrier.h"
#include "base/hostlog.h"
#include "base/hoststring.h"
#include "policy/qvlpolicy.h"
#include "urllib/libfiles.h"

static const char kSourceName[] = "updatefile";

UpdateFile::UpdateFile(QVLPolicy* policy) : policy(policy) {}

UpdateFile::~UpdateFile() = default;

int UpdateFile::InitPaths() {
    const std::wstring directory = HostInstallPath();
    patchPath = directory + LIB_CONFIG_DIR + LIB_PATCH_FILE_NAME;
    unzipDir = directory + LIB_PATCH_PARENT_DIR + LIB_PATCH_DIR_NAME + L"\\";
    bufPath = patchPath + L"_buf";
    return 1;
}

int UpdateFile::Update(Subject* subject) {
    if (!policy || subject != static_cast<Subject*>(policy)) return 0;
    std::shared_ptr<_URL_USER_POLICY> current;
    {
        AutoLocker guard(&policy->lock);
        current = policy->userPolicy;
    }
    if (!current || !current->policyOn)
        return UnregisterUpdateFileCallback(LIB_PATCH_FILE_NAME, 0, 0, kSourceName, __LINE__);
    // Without its library files the module cannot categorise anything: install
    // the patch that is there now instead of waiting for the next delivery.
    if (!LibFilesExist()) ProcessPatch();
    return RegisterUpdateFileCallback(LIB_PATCH_FILE_NAME, patchPath.c_str(), OnPatchFileArrived, this,
                                      0, kSourceName, __LINE__);
}

int UpdateFile::OnPatchFileArrived(uintptr_t, uintptr_t, void* context) {
    HOST_LOG(LOG_INFO, L"lib file updated\r\n");
    CallAtBoundary(BOUNDARY(L"patch file call-back"), [&] {
        if (context) static_cast<UpdateFile*>(context)->ProcessPatch();
    });
    return 0;
}

void UpdateFile::ProcessPatch() {
    AutoLocker guard(&processLock_);
    if (!DecryptFile(patchPath.c_str(), bufPath.c_str(), 0)) {
        HOST_LOG(LOG_ERROR, L"decrypt zip failed\r\n");
        return;
    }
    if (UnpackPatch()) Notify();
}

int UpdateFile::UnpackPatch() {
    uint32_t code = 0;
    const int ran = RunUnzip(bufPath, unzipDir, code);
    if (ran && code == 0) {
        if (!DeleteFileW(bufPath.c_str()))
            MoveFileExW(bufPath.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        return 1;
    }
    // The archive stays for a look; the patch directory may hold a partial or
    // an older unpack, which must not be installed.
    HOST_LOG(LOG_ERROR, L"unzip file failed, error code:%u.\r\n", static_cast<unsigned>(code));
    return 0;
}

int UpdateFile::RunUnzip(const std::wstring& archive, const std::wstring& targetDir,
                         uint32_t& exitCode) {
    // -o"<dir>\" ends in a backslash before the quote; the tool reads it as a
    // plain backslash.
    const std::wstring commandLine = L"\"" + HostInstallPath() + L"wqzip.exe" + L"\" x -y \"" +
                                     archive + L"\" -o\"" + targetDir + L"\"";
    HOST_LOG(LOG_INFO, L"unzip cmd:%s\r\n", commandLine.c_str());
    return RunCommand(0, commandLine.c_str(), 1, 0xFFFFFFFFu, &exitCode);
}

int UpdateFile::LibFilesExist() {
    const std::wstring config = HostInstallPath() + LIB_CONFIG_DIR;
    return FileExists(config + LIB_DICTIONARY_NAME) && FileExists(config + LIB_FILE_NAME) ? 1 : 0;
}

int UpdateFile::FileExists(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    FindClose(search);
    return 1;
}
