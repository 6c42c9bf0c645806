// The library updater: while the policy is on it has the host's client
// application call it back whenever a library patch arrives; it then marks the
// update pending, decrypts the patch, unpacks it with the host's unzip tool
// into an emptied patch directory and tells its observers (the URL library
// context), which install the unpacked files.
//
//   updateFile->Attach(urlLib);   // updateFile = new UpdateFile(policy)
//   updateFile->InitPaths();      // at start-up, before any notification
//   policy->Attach(updateFile);   // policy on: watch for patches; off: stop
//
// The patch directory holds a whole unpack exactly when it exists and the
// decrypted archive does not: the directory is emptied before each decrypt,
// and the archive goes only after its unpack succeeded.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "base/observer.h"

class QVLPolicy;

// The pending-update mark, [UpdateFile] Update in config\url.ini: true only
// when it reads 1.
bool LibUpdatePending();
// Writes the mark so that a power cut leaves the old or the new text: the
// new text goes to url.ini_tmp, is flushed and replaces url.ini in one move.
// False (the failing call logged) leaves url.ini as it was.
bool WriteLibUpdateMark(bool pending);
// Whether the patch directory holds a whole unpack (see above).
bool PatchUnpackedWhole();

// A re-entrant lock that may also just be tried: held by a patch's decrypt
// and unpack and by the install of what they produced, so that neither sees
// the other's files half made. A notification only ever tries it, so that it
// never waits behind an unpack.
class PatchLock : public Locker {
public:
    PatchLock() { InitializeCriticalSection(&section_); }
    ~PatchLock() override { DeleteCriticalSection(&section_); }
    PatchLock(const PatchLock&) = delete;
    PatchLock& operator=(const PatchLock&) = delete;

    void Lock() override { EnterCriticalSection(&section_); }
    void Unlock() override { LeaveCriticalSection(&section_); }
    bool TryLock() { return TryEnterCriticalSection(&section_) != 0; }

private:
    CRITICAL_SECTION section_;
};

class UpdateFile : public Observer, public Subject {
public:
    // How long the unzip tool may run before the update counts as failed.
    static constexpr uint32_t UNZIP_TIMEOUT_MS = 10 * 60 * 1000;

    explicit UpdateFile(QVLPolicy* policy);
    // Waits for the patch thread, if one runs.
    ~UpdateFile() override;
    UpdateFile(const UpdateFile&) = delete;
    UpdateFile& operator=(const UpdateFile&) = delete;

    // Fills the three paths from the installation directory; 1.
    int InitPaths();

    // A new policy: on, starts the patch thread when the library files are
    // missing or, at the first policy of the process, when an update is
    // pending without a whole unpack to install, and (re)registers the
    // call-back; off, unregisters it. Returns the result of the host call made.
    int Update(Subject* subject) override;

    // The host's call-back when the patch file has arrived; context is the
    // UpdateFile. The two values are not read.
    static int OnPatchFileArrived(uintptr_t value1, uintptr_t value2, void* context);

    // Marks the update pending, empties the patch directory, decrypts and
    // unpacks the patch and, when the unzip tool succeeded, notifies the
    // observers on this thread.
    void ProcessPatch();
    // Runs the unzip tool on the decrypted archive; non-zero only when the tool
    // ran and reported success. Deletes the archive after a successful unpack.
    int UnpackPatch();
    // Runs wqzip.exe from the installation directory for at most
    // UNZIP_TIMEOUT_MS; non-zero when it ran to its end, with its exit code in
    // `exitCode`.
    int RunUnzip(const std::wstring& archive, const std::wstring& targetDir, uint32_t& exitCode);
    // 1 when both urlclass.xml and urltype.ws exist in config\.
    int LibFilesExist();
    int FileExists(const std::wstring& path);
    // Waits until the patch thread, if one runs, has ended.
    void WaitForPatchThread();

    std::wstring patchPath;  // <install>config\urltypepatch.dat, written by the client
    std::wstring unzipDir;   // <install>infopage\urltypepatch\, the patch directory
    std::wstring bufPath;    // patchPath + "_buf", the decrypted archive
    QVLPolicy* const policy;

    // Held from the mark to the notification by ProcessPatch; the install
    // holds it too (only tried from a notification).
    PatchLock patchLock;

private:
    // Empties and removes the patch directory; false (logged) when a file of
    // it stays.
    bool EmptyPatchDir();
    // Runs ProcessPatch on a thread of its own, unless one runs already: a
    // notification never runs the unzip tool itself.
    void StartPatchThread();
    static DWORD WINAPI PatchThread(LPVOID self);

    // Whether a pending update was looked at since the module started; read
    // and written only by notifications, one at a time.
    bool pendingChecked_ = false;
    std::atomic<bool> patchThreadRunning_{false};
    // The patch thread's handle, kept to wait for it; changed only by
    // notifications (one at a time) and the destructor.
    HANDLE patchThread_ = nullptr;
};
