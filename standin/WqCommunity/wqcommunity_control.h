// Controls of the stand-in WqCommunity.dll for tests and the demo host. The
// module never uses them.
//
// Each message's content is a WqDOMXML session whose root element is
// <commmsg kind="..."/>; the module adds its elements under the message's object
// id (the root). A sent message reads back as that root in one line of XML:
//   <commmsg kind="6144"><urlmsg url="h" .../></commmsg>
#pragma once

#include <stdint.h>

#ifdef WQCOMMUNITY_BUILD
#define WQCOMMUNITY_API extern "C" __declspec(dllexport)
#else
#define WQCOMMUNITY_API extern "C" __declspec(dllimport)
#endif

// Faults CreateCommMsg can be made to show, until set back to COMM_FAULT_NONE.
enum {
    COMM_FAULT_NONE = 0,
    COMM_FAULT_NO_MESSAGE = 1,  // CreateCommMsg returns null
    COMM_FAULT_ZERO_IDS = 2,    // the message carries session id 0 and object id 0
    COMM_FAULT_BAD_OBJECT = 3,  // its object id names no element, so AddNode fails
};
WQCOMMUNITY_API void StandinComm_SetFault(uint32_t fault);

// Also appends every sent message, as one UTF-8 line of XML, to this file (null:
// no file). The default is the file named by the environment variable
// WQ_AUDIT_LOG, if set.
WQCOMMUNITY_API void StandinComm_SetFile(const wchar_t* path);

// Forgets the messages kept in memory and the counts; pointers from
// StandinComm_Sent become invalid.
WQCOMMUNITY_API void StandinComm_Clear(void);
// The messages sent since the last clear, oldest first, as their XML; null past
// the end.
WQCOMMUNITY_API uint32_t StandinComm_SentCount(void);
WQCOMMUNITY_API const wchar_t* StandinComm_Sent(uint32_t index);
// Messages discarded with FreeCommMsg since the last clear.
WQCOMMUNITY_API uint32_t StandinComm_FreedCount(void);
// Messages created and neither sent nor freed yet (not reset by a clear).
WQCOMMUNITY_API uint32_t StandinComm_LiveCount(void);
