// The 316-byte message the simulated driver hands the module for each fragment
// of a request (types 5 and 7) and for each URL query (type 6), and the 8-byte
// record of the tables the module sends back.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t DRIVER_MSG_HTTP_PACKET = 5;
constexpr uint32_t DRIVER_MSG_URL_QUERY = 6;
constexpr uint32_t DRIVER_MSG_HTTP_DATA = 7;

constexpr size_t DRIVER_FRAGMENT_BYTES = 300;
constexpr size_t DRIVER_QUERY_URL_BYTES = 100;

// Types 5 and 7. The three reserved bytes after the action carry the driver's
// own request number: the module copies them into its block and hands the
// block back with LocalUrlRedirect, which is how the driver knows which
// request a page answers.
struct DriverFragmentMsg {
    uint32_t type;
    uint8_t action;
    uint8_t requestId[3];
    uint8_t data[DRIVER_FRAGMENT_BYTES];
    uint32_t dataLen;
    uint8_t lastFragment;
    uint8_t firstFragment;
    uint8_t reserved[2];
};
static_assert(sizeof(DriverFragmentMsg) == 316, "DriverMsg is 316 bytes as the driver sends it");
static_assert(offsetof(DriverFragmentMsg, action) == 4, "DriverMsg layout");
static_assert(offsetof(DriverFragmentMsg, data) == 8, "DriverMsg layout");
static_assert(offsetof(DriverFragmentMsg, dataLen) == 308, "DriverMsg layout");
static_assert(offsetof(DriverFragmentMsg, lastFragment) == 312, "DriverMsg layout");
static_assert(offsetof(DriverFragmentMsg, firstFragment) == 313, "DriverMsg layout");

// Type 6.
struct DriverQueryMsg {
    uint32_t type;
    uint8_t reserved1[4];
    char urlText[DRIVER_QUERY_URL_BYTES];
    uint32_t urlCrc;
    uint8_t urlLen;
    uint8_t reserved2[203];
};
static_assert(sizeof(DriverQueryMsg) == 316, "DriverMsg is 316 bytes as the driver sends it");
static_assert(offsetof(DriverQueryMsg, urlText) == 8, "DriverMsg layout");
static_assert(offsetof(DriverQueryMsg, urlCrc) == 108, "DriverMsg layout");
static_assert(offsetof(DriverQueryMsg, urlLen) == 112, "DriverMsg layout");

// Offset of the request number inside the module's 328-byte block.
constexpr size_t DRIVER_REQUEST_ID_OFFSET = offsetof(DriverFragmentMsg, requestId);
constexpr uint32_t DRIVER_REQUEST_ID_MAX = 0xFFFFFF;

// One record of the sfdef table and of both cache tables.
struct DriverUrlRecord {
    uint8_t len;
    uint8_t id;
    uint8_t action;
    uint8_t reserved;
    uint32_t crc;
};
static_assert(sizeof(DriverUrlRecord) == 8, "UrlRecord is 8 bytes");
static_assert(offsetof(DriverUrlRecord, crc) == 4, "UrlRecord layout");

// The rule flags (MSG_RULE_FLAGS), 5 bytes.
struct DriverRuleFlags {
    uint8_t policyOn;
    uint8_t moreInfo;
    uint8_t hasAllOtherRule;
    uint8_t noLibraryRuleFirst;
    uint8_t allOtherAction;
};
static_assert(sizeof(DriverRuleFlags) == 5, "rule flags are 5 bytes");

constexpr uint32_t DRIVER_CODE_RULE_FLAGS = 0x12C84C;
constexpr uint32_t DRIVER_CODE_URLTYPE_CACHE = 0x12C850;
constexpr uint32_t DRIVER_CODE_SFDEF_URLS = 0x12C854;
constexpr uint32_t DRIVER_CODE_NOINURLTYPE_CACHE = 0x12C858;

constexpr uint8_t DRIVER_ACTION_PASS = 0x01;
constexpr uint8_t DRIVER_ACTION_DROP = 0x02;
constexpr uint8_t DRIVER_ACTION_REDIRECT = 0x04;
constexpr uint8_t DRIVER_ACTION_LOG = 0x10;
constexpr uint8_t DRIVER_ACTION_PROMPT = 0x20;

// The driver's key of a host: CRC-32 (as zlib computes it) over its bytes and
// the low 8 bits of its length, the same pair the module computes.
uint32_t DriverCrc32(const void* bytes, size_t count);
