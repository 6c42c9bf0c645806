// Controls of the simulated network filter driver inside the stand-in packet
// service, for the demo host and tests. The module never uses them.
//
// The simulation takes requests from a capture file or from a loopback proxy,
// decides each request's action flags from the tables the module sent with
// SendMsgToDriver, reports the request to the module in 300-byte fragments and
// answers it with what LocalUrlRedirect gives back.
//
//   StandinDriver_ReplayPcap(L"Z:\\work\\demo\\capture.pcap");
//   for (uint32_t i = 0; i < StandinDriver_RequestCount(); ++i)
//       StandinDriver_GetRequest(i, &request);
#pragma once

#include <stdint.h>

#ifdef WQNETSERVICE_BUILD
#define WQDRIVERSIM_API extern "C" __declspec(dllexport)
#else
#define WQDRIVERSIM_API extern "C" __declspec(dllimport)
#endif

// Which table gave a request its action flags.
enum {
    STANDIN_DRIVER_BY_POLICY_OFF = 1,   // no rule flags yet, or the policy is off: pass
    STANDIN_DRIVER_BY_SFDEF = 2,        // the custom-category table
    STANDIN_DRIVER_BY_URLTYPE = 3,      // the URL-type cache table
    STANDIN_DRIVER_BY_ALL_OTHER = 4,    // the all-other rule of the rule flags
    STANDIN_DRIVER_BY_DEFAULT = 5,      // in no table and no all-other rule: pass
};

// What became of a request.
enum {
    STANDIN_DRIVER_REPORTED = 1,       // reported to the module only (capture replay)
    STANDIN_DRIVER_PAGE_SERVED = 2,    // answered with the module's page
    STANDIN_DRIVER_NO_PAGE = 3,        // redirect flag, but no page came in time
    STANDIN_DRIVER_REFUSED = 4,        // dropped: the client got a refusal
    STANDIN_DRIVER_FORWARDED = 5,      // passed to the origin, its answer relayed
    STANDIN_DRIVER_ORIGIN_FAILED = 6,  // passed, but the origin could not be reached
    STANDIN_DRIVER_NOT_HTTP = 7,       // proxy: not an HTTP request it takes (CONNECT, bad head)
};

typedef struct {
    uint32_t sequence;      // the driver's request number, from 1; carried in every
                            // message of the request and in its marker (below)
    uint32_t messageType;   // 5 (frame) or 7 (request text); 0 when nothing was reported
    uint32_t fragments;     // messages sent for it
    uint32_t reportedBytes; // bytes reported
    uint8_t action;         // the action flags reported
    uint8_t decidedBy;      // STANDIN_DRIVER_BY_*
    uint8_t categoryId;     // id of the table record that decided, 0 when none
    uint8_t queried;        // 1: a type-6 query was sent first
    uint32_t hostCrc;       // the driver's key of the host (of hostKey)
    uint8_t hostLen;
    uint8_t reserved[3];
    uint32_t outcome;       // STANDIN_DRIVER_*
    uint32_t httpStatus;    // proxy: the status line's code sent to the client
    uint32_t pageBytes;     // length of the module's page, when one came
    // Whole texts, NUL-terminated, never cut. They stay valid until
    // StandinDriver_Reset (in an event callback: until it returns).
    const char* method;
    const char* host;        // as requested (Host header, else the target's authority)
    const char* hostKey;     // what the driver keyed: lower case, no trailing dot
    const char* path;        // origin-form path
    const char* target;      // the request line's target as sent
    const char* version;     // the request line's version, e.g. "HTTP/1.0"
    const char* hostHeader;  // the Host header line up to its value as written
                             // ("Host: ", "host: ", "Host:"); empty when none
    const char* note;        // why the proxy answered as it did, when it did not forward
} StandinDriverRequest;

// Sizes of the tables as last sent, in records (-1: never sent).
typedef struct {
    int32_t sfdefRecords;
    int32_t urltypeRecords;
    int32_t noInLibraryRecords;
    int32_t ruleFlagsBytes;
    uint8_t ruleFlags[5];   // as sent; zero when never sent
    uint8_t reserved[3];
    uint32_t sends[4];      // send counts of 0x12C84C, 0x12C850, 0x12C854, 0x12C858
} StandinDriverTables;

typedef struct {
    uint32_t queryWaitMs;     // how long a type-6 query may take to show in the tables (1500)
    uint32_t redirectWaitMs;  // how long to wait for the module's page (3000)
    uint32_t capturePacing;   // 1: wait for a page before the next captured request (1)
} StandinDriverOptions;

typedef struct {
    const wchar_t* listenAddress;  // IPv4 text; null: 127.0.0.1
    uint16_t port;                 // 0: any free port
    uint16_t originPort;
    const wchar_t* originAddress;  // where passed requests go; null: none (answered 502)
    uint32_t maxRequests;          // the proxy stops after this many requests; 0: no limit
    uint32_t maxSeconds;           // ... or after this long; 0: no limit
    const wchar_t* portFile;       // when set, receives the port number once listening
    uint32_t allowNonLoopback;     // a listen address outside 127.0.0.0/8 is refused unless 1
} StandinProxyOptions;

// After every reported request the driver sends the module a marker: a
// message whose type is STANDIN_DRIVER_MARKER_BASE + sequence, which the
// module logs as a message type it does not know and discards. The module
// handles messages one at a time in arrival order, so everything its worker
// logs between two markers belongs to the request the second one names.
#define STANDIN_DRIVER_MARKER_BASE 1000000000u

// True once the module has handled the marker of that request (the host
// reads its log to tell); lets the proxy answer at once when no page will come.
typedef int (*StandinDriverHandledFn)(uint32_t sequence, void* context);

// Called on the thread that handled the request, after it is complete.
typedef void (*StandinDriverEventFn)(const StandinDriverRequest* request, void* context);

// Options for what follows; null restores the defaults.
WQDRIVERSIM_API void StandinDriver_SetOptions(const StandinDriverOptions* options);
WQDRIVERSIM_API void StandinDriver_SetEventCallback(StandinDriverEventFn callback, void* context);
WQDRIVERSIM_API void StandinDriver_SetHandledProbe(StandinDriverHandledFn probe, void* context);

// Replays a pcap file (Ethernet, IPv4, TCP): every TCP segment that starts an
// HTTP request goes to the module as type-5 fragments of its frame. Returns the
// number of requests, or -1 with StandinDriver_LastError telling why. A file
// whose last packet is cut short is replayed up to it, and LastError says so.
WQDRIVERSIM_API int32_t StandinDriver_ReplayPcap(const wchar_t* path);
// Replays a text file of requests as type-7 fragments: each request is a block
// of lines ended by an empty line; lines before a block that start with '#'
// are comments. Line ends become CR LF. Returns as StandinDriver_ReplayPcap.
WQDRIVERSIM_API int32_t StandinDriver_ReplayRequests(const wchar_t* path);
// Intercepts one request given as bytes: type 7 takes request text, type 5 a
// frame. Returns its sequence number, or 0 when it is not an HTTP request.
WQDRIVERSIM_API uint32_t StandinDriver_Intercept(uint32_t messageType, const void* bytes,
                                                 uint32_t length);

// Runs the proxy until its limits are reached or StandinDriver_StopProxy is
// called; returns the number of requests taken, or -1 (see LastError).
WQDRIVERSIM_API int32_t StandinDriver_RunProxy(const StandinProxyOptions* options);
WQDRIVERSIM_API void StandinDriver_StopProxy(void);
// The port the running proxy listens on; 0 when none runs.
WQDRIVERSIM_API uint16_t StandinDriver_ProxyPort(void);

// Requests handled so far, in order of completion.
WQDRIVERSIM_API uint32_t StandinDriver_RequestCount(void);
WQDRIVERSIM_API int StandinDriver_GetRequest(uint32_t index, StandinDriverRequest* request);
WQDRIVERSIM_API void StandinDriver_GetTables(StandinDriverTables* tables);
// The last failure of a replay or the proxy, UTF-16; empty when none.
WQDRIVERSIM_API const wchar_t* StandinDriver_LastError(void);
// Forgets the requests and the driver's memory of asked hosts.
WQDRIVERSIM_API void StandinDriver_Reset(void);
