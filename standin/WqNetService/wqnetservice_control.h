// Controls of the stand-in packet service WqNetService.dll for tests and the
// demo host. The module never uses them.
#pragma once

#include <stdint.h>

#ifdef WQNETSERVICE_BUILD
#define WQNETSERVICE_API extern "C" __declspec(dllexport)
#else
#define WQNETSERVICE_API extern "C" __declspec(dllimport)
#endif

// Times the host ran modWqPacketInit.
WQNETSERVICE_API uint32_t StandinNet_InitCount(void);

// Registrations of WqRegisterNdisMsgCallBackFn, in the order they were made.
WQNETSERVICE_API uint32_t StandinNet_RegistrationCount(void);
WQNETSERVICE_API uint32_t StandinNet_RegisteredType(uint32_t index);

// Delivers one driver message (at least 316 bytes at `data`) to every callback
// registered for `type`, on the calling thread, as the driver's own threads do.
// The callback may block while the module's queue is full. Returns the number of
// callbacks called.
WQNETSERVICE_API uint32_t StandinNet_Deliver(uint32_t type, const void* data);

// Delivers `count` messages laid out one after another every 316 bytes from
// `messages`, from `threads` threads at once (as the packet service's several
// delivering threads do): thread t delivers the t-th consecutive share, in
// order. Returns, once every message is delivered, the number of callbacks
// called.
WQNETSERVICE_API uint32_t StandinNet_DeliverFromThreads(uint32_t type, const void* messages,
                                                        uint32_t count, uint32_t threads);

// SendMsgToDriver: how often each code was sent, and the last table sent for it
// (copied into `buffer`; the result is its length in bytes, or -1 if never sent).
// A sent null pointer with length 0 reads back as length 0.
WQNETSERVICE_API uint32_t StandinNet_SendCount(uint32_t code);
WQNETSERVICE_API int32_t StandinNet_LastTable(uint32_t code, void* buffer, uint32_t capacity);

// LocalUrlRedirect: the pages answered so far, with a copy of the first 328
// bytes of the block each was given for (`block` may be null). The count goes
// on from the last reset; only the newest 4 MiB of pages are kept, and an older
// one reads as never answered (-1).
WQNETSERVICE_API uint32_t StandinNet_RedirectCount(void);
WQNETSERVICE_API int32_t StandinNet_Redirect(uint32_t index, char* page, uint32_t capacity,
                                             unsigned char* block);

// UseIpPacket: how often it was called and the last switch value.
WQNETSERVICE_API uint32_t StandinNet_UseIpPacketCount(void);
WQNETSERVICE_API uint32_t StandinNet_LastUseIpPacket(void);

// Forgets tables, pages and counts (not the registrations).
WQNETSERVICE_API void StandinNet_Reset(void);
