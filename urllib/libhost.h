// What every URL library asks of the host: the installation directory its
// files lie below, and the driver's tables sent through the packet service.
#pragma once

#include <stdint.h>

#include <string>

#include "base/hoststring.h"
#include "base/observer.h"
#include "host/hostlibs.h"
#include "host/netservice.h"
#include "urllib/libfiles.h"

// The installation directory, asked of the host until it gives one and then
// kept for the life of the module.
inline std::wstring LibInstallDir() {
    static LocalMutex lock;  // guards installDir
    static std::wstring installDir;
    AutoLocker guard(&lock);
    if (installDir.empty()) installDir = HostInstallPath();
    return installDir;
}

// The library file in force and the pending mark, in the installation's config\.
inline std::wstring LibFilePath() { return LibInstallDir() + LIB_CONFIG_DIR + LIB_FILE_NAME; }
inline std::wstring LibUpdateMarkPath() {
    return LibInstallDir() + LIB_CONFIG_DIR + LIB_UPDATE_MARK_NAME;
}

// Sends the driver the whole table of `code`; an empty one goes as a null
// pointer with length 0. Without the packet service nothing is sent, and the
// next send carries the whole table again.
inline void SendDriverTable(uint32_t code, const void* data, uint32_t lengthInBytes) {
    // Looked up at every send: no address survives from one use to the next.
    auto send = reinterpret_cast<SendMsgToDriverProc>(
        GetModuleProc(NETSERVICE_FILE, "SendMsgToDriver"));
    if (send) send(code, lengthInBytes ? data : nullptr, lengthInBytes);
}
