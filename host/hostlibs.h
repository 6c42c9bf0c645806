// The host client's libraries as the module imports them: one block per DLL,
// C linkage, exactly the prototypes of the host's binary contract.
#pragma once

#include <windows.h>
#include <stdint.h>

// windows.h maps DecryptFile to the Windows function of that name; the host's
// WqCrypt.dll export is a different function that happens to share the name.
#ifdef DecryptFile
#undef DecryptFile
#endif

#define HOST_IMPORT extern "C" __declspec(dllimport)

// ---- WqLogger.dll -------------------------------------------------------
HOST_IMPORT int WriteLog(uint32_t level, uint32_t zero1, uint32_t zero2, const char* source,
                         uint32_t line, const wchar_t* format, ...);

// ---- WqCommon.dll -------------------------------------------------------
HOST_IMPORT int SetModuleInitProc(const wchar_t* moduleFile, const char* exportName);
HOST_IMPORT int SetModuleDeinitProc(const wchar_t* moduleFile, const char* exportName);
HOST_IMPORT int LoadHostModule(const wchar_t* moduleFile);
HOST_IMPORT void* GetModuleProc(const wchar_t* moduleFile, const char* exportName);
typedef unsigned (*HostThreadProc)(void* parameter);
HOST_IMPORT int StartThread(uint32_t zero1, HostThreadProc proc, void* parameter, uint32_t zero2,
                            const char* source, uint32_t line);
HOST_IMPORT int GetInstallPath(wchar_t** path);
HOST_IMPORT void FreePathString(wchar_t** text);
typedef struct {
    wchar_t* piece;
    void* unused;
} HostSplitItem;
typedef struct {
    HostSplitItem* items;
    uint32_t count;
} HostSplitResult;
HOST_IMPORT int SplitString(const wchar_t* text, HostSplitResult* result, uint32_t separator);
HOST_IMPORT void FreeSplitString(HostSplitResult* result);
HOST_IMPORT int RunCommand(uint32_t zero, const wchar_t* commandLine, uint32_t one,
                           uint32_t timeoutMs, uint32_t* exitCode);

// ---- WqDOMXML.dll: documents, nodes and lists are handles, 0 = none -------
HOST_IMPORT uint32_t LoadXmlFile(const wchar_t* path, uint32_t zero, const char* source,
                                 uint32_t line);
HOST_IMPORT void CloseXmlDoc(uint32_t doc, const char* source, uint32_t line);
HOST_IMPORT uint32_t GotoNode(uint32_t doc, const wchar_t* xpath, uint32_t contextNode);
HOST_IMPORT uint32_t WalkNodes(uint32_t doc, const wchar_t* xpathOrName, uint32_t contextNode);
HOST_IMPORT int32_t GetNodeCount(uint32_t doc, uint32_t list);
HOST_IMPORT uint32_t WalkToNode(uint32_t doc, uint32_t list, uint32_t index);
HOST_IMPORT int GetNodeText(uint32_t doc, uint32_t node, wchar_t** text);
HOST_IMPORT int GetNodeAttribute(uint32_t doc, uint32_t node, const wchar_t* name, wchar_t** text);
HOST_IMPORT int GetNodeAttributeDWORD(uint32_t doc, uint32_t node, const wchar_t* name,
                                      uint32_t* value);
HOST_IMPORT int GetNodeAttributeBOOL(uint32_t doc, uint32_t node, const wchar_t* name,
                                     uint32_t* value);
HOST_IMPORT uint32_t AddNode(uint32_t sessionId, const wchar_t* name, uint32_t objectId);
HOST_IMPORT void SetNodeAttribute(uint32_t sessionId, uint32_t element, const wchar_t* name,
                                  const wchar_t* text);
HOST_IMPORT void SetNodeAttributeDWORD(uint32_t sessionId, uint32_t element, const wchar_t* name,
                                       uint32_t value);
HOST_IMPORT void SetNodeAttributeTime(uint32_t sessionId, uint32_t element, const wchar_t* name,
                                      int64_t secondsSince1970, uint32_t zero);

// ---- WqTask.dll ---------------------------------------------------------
typedef struct {
    int64_t v0, v8, v16, v24;
    uint32_t v32, v36;
} TaskSchedule;
static_assert(sizeof(TaskSchedule) == 40, "TaskSchedule is a 40-byte host record");
typedef int (*TaskCallback)(void* context);
HOST_IMPORT uint32_t RegisterTask(uint32_t zero, uint32_t one, const TaskSchedule* schedule,
                                  TaskCallback callback, void* context, const char* source,
                                  uint32_t line);
HOST_IMPORT void UnregisterTask(uint32_t taskId, const char* source, uint32_t line);

// ---- WqCommunity.dll: a message holds its session id at byte 24 and its
//      object id at byte 28 ------------------------------------------------
constexpr size_t COMM_MSG_SESSION_ID_OFFSET = 24;
constexpr size_t COMM_MSG_OBJECT_ID_OFFSET = 28;
HOST_IMPORT void* CreateCommMsg(uint32_t kind);
HOST_IMPORT int SendCommMsg(void* message, uint32_t zero1, uint32_t zero2, uint32_t zero3,
                            const char* source, uint32_t line);
HOST_IMPORT void FreeCommMsg(void* message);

// ---- WqCrypt.dll --------------------------------------------------------
HOST_IMPORT int DecryptFile(const wchar_t* sourcePath, const wchar_t* destinationPath,
                            uint32_t zero);

// ---- ClientApp.dll ------------------------------------------------------
typedef int (*UpdateFileCallback)(uintptr_t value1, uintptr_t value2, void* context);
HOST_IMPORT int RegisterUpdateFileCallback(const wchar_t* fileName, const wchar_t* fullPath,
                                           UpdateFileCallback callback, void* context,
                                           uint32_t zero, const char* source, uint32_t line);
HOST_IMPORT int UnregisterUpdateFileCallback(const wchar_t* fileName, uint32_t zero1,
                                             uint32_t zero2, const char* source, uint32_t line);

// ---- Actions.dll --------------------------------------------------------
HOST_IMPORT int ShowPrompt(const wchar_t* text, uint32_t zero);
