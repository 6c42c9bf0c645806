// The library updater: while the policy is on it has the host's client
// application call it back whenever a library patch arrives; it then decrypts
// the patch, unpacks it with the host's unzip tool and tells its observers (the
// URL library context), which install the unpacked files.
//
//   updateFile->Attach(urlLib);   // updateFile = new UpdateFile(policy)
//   updateFile->InitPaths();      // at start-up, before any notification
//   policy->Attach(updateFile);   // policy on: watch for patches; off: stop
#pragma once

#include <stdint.h>

#include <string>

#include "base/observer.h"

class QVLPolicy;

class UpdateFile : public Observer, public Subject {
public:
    explicit UpdateFile(QVLPolicy* policy);
    ~UpdateFile() override;
    UpdateFile(const UpdateFile&) = delete;
    UpdateFile& operator=(const UpdateFile&) = delete;

    // Fills the three paths from the host's installation directory; 1.
    int InitPaths();

    // A new policy: on, installs the patch at once when the library files are
    // missing and (re)registers the call-back; off, unregisters it. Returns the
    // result of the host call made.
    int Update(Subject* subject) override;

    // The host's call-back when the patch file has arrived; context is the
    // UpdateFile. The two values are not read.
    static int OnPatchFileArrived(uintptr_t value1, uintptr_t value2, void* context);

    // Decrypts and unpacks the patch and, when the unzip tool succeeded,
    // notifies the observers on this thread.
    void ProcessPatch();
    // Runs the unzip tool on the decrypted archive; non-zero only when the tool
    // ran and reported success. Deletes the archive after a successful unpack.
    int UnpackPatch();
    // Runs wqzip.exe from the installation directory; non-zero when it ran to
    // its end, with its exit code in `exitCode`.
    int RunUnzip(const std::wstring& archive, const std::wstring& targetDir, uint32_t& exitCode);
    // 1 when both urlclass.xml and urltype.ws exist in config\.
    int LibFilesExist();
    int FileExists(const std::wstring& path);

    std::wstring patchPath;  // <install>config\urltypepatch.dat, written by the client
    std::wstring unzipDir;   // <install>infopage\urltypepatch\, the patch directory
    std::wstring bufPath;    // patchPath + "_buf", the decrypted archive
    QVLPolicy* const policy;

private:
    // A patch arriving while a notification installs the missing library would
    // otherwise decrypt into, and unpack from, the same files at the same time.
    LocalMutex processLock_;
};
