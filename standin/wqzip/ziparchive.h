// Reading a standard zip archive held in memory: the central directory's
// entries, checked against the archive's bounds, and each entry's data
// (stored or deflated) streamed out with its CRC-32 verified.
//
//   ZipArchive archive;
//   if (archive.Load(bytes)) for (const ZipEntry& e : archive.entries()) ...
//
// Layout read (little-endian; only what extraction needs):
//   end of central directory  50 4B 05 06, entries at +10 (u16), directory
//                             size at +12 (u32), directory offset at +16 (u32)
//   central directory entry   50 4B 01 02, flags +8, method +10, crc +16,
//                             compressed +20, size +24, name length +28,
//                             extra +30, comment +32, attributes +38,
//                             local header offset +42, name at +46
//   local header              50 4B 03 04, name length +26, extra +28, data at
//                             +30 + name + extra
// Zip64 archives, split archives and encrypted entries are refused.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

struct ZipEntry {
    std::wstring name;  // as stored, '/' or '\' separated
    bool isDirectory = false;
    uint16_t method = 0;  // 0 stored, 8 deflated
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t size = 0;
    size_t dataOffset = 0;  // into the archive's bytes
};

class ZipArchive {
public:
    // Parses the directory of `bytes`, which must outlive the archive. False
    // (with why()) when it is not a zip archive this tool can read.
    bool Load(const std::vector<uint8_t>& bytes);
    const std::vector<ZipEntry>& entries() const { return entries_; }
    const std::string& why() const { return why_; }

    // Streams the entry's content to `sink` in pieces; false when the data is
    // damaged (inflate error, wrong size or CRC) or the sink fails.
    bool Extract(const ZipEntry& entry,
                 const std::function<bool(const uint8_t*, size_t)>& sink) const;

private:
    bool Fail(const std::string& why) {
        why_ = why;
        entries_.clear();
        return false;
    }

    const std::vector<uint8_t>* bytes_ = nullptr;
    std::vector<ZipEntry> entries_;
    std::string why_;
};
