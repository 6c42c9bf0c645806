#include "ziparchive.h"

#include <windows.h>

#include <string.h>

#include <zlib.h>

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxCommentSize = 0xFFFF;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint32_t kAttributeDirectory = 0x10;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::wstring DecodeName(const uint8_t* p, size_t size, bool utf8) {
    if (size == 0) return {};
    const UINT codePage = utf8 ? CP_UTF8 : CP_OEMCP;
    const char* text = reinterpret_cast<const char*>(p);
    int n = MultiByteToWideChar(codePage, 0, text, static_cast<int>(size), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text, static_cast<int>(size), &out[0], n);
    return out;
}

}  // namespace

bool ZipArchive::Load(const std::vector<uint8_t>& bytes) {
    bytes_ = &bytes;
    entries_.clear();
    const uint8_t* data = bytes.data();
    const size_t size = bytes.size();
    if (size < kEndSize) return Fail("too short for a zip archive");

    // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
    size_t end = size - kEndSize + 1;
    const size_t lowest = size > kEndSize + kMaxCommentSize ? size - kEndSize - kMaxCommentSize : 0;
    bool found = false;
    while (end-- > lowest) {
        if (U32(data + end) == kEndSignature) {
            found = true;
            break;
        }
    }
    if (!found) return Fail("no end of central directory");
    const uint8_t* record = data + end;
    if (U16(record + 4) != 0 || U16(record + 6) != 0) return Fail("split archives are not read");
    const uint16_t count = U16(record + 10);
    const uint32_t directorySize = U32(record + 12);
    const uint32_t directoryOffset = U32(record + 16);
    if (directoryOffset == 0xFFFFFFFFu || count == 0xFFFF) return Fail("zip64 is not read");
    if (static_cast<uint64_t>(directoryOffset) + directorySize > end)
        return Fail("central directory out of bounds");

    size_t at = directoryOffset;
    const size_t directoryEnd = directoryOffset + static_cast<size_t>(directorySize);
    for (uint16_t i = 0; i < count; ++i) {
        if (at + kCentralSize > directoryEnd || U32(data + at) != kCentralSignature)
            return Fail("damaged central directory");
        const uint8_t* central = data + at;
        const uint16_t flags = U16(central + 8);
        ZipEntry entry;
        entry.method = U16(central + 10);
        entry.crc = U32(central + 16);
        entry.compressedSize = U32(central + 20);
        entry.size = U32(central + 24);
        const size_t nameSize = U16(central + 28);
        const size_t extraSize = U16(central + 30);
        const size_t commentSize = U16(central + 32);
        const uint32_t attributes = U32(central + 38);
        const uint32_t localOffset = U32(central + 42);
        if (at + kCentralSize + nameSize + extraSize + commentSize > directoryEnd)
            return Fail("damaged central directory");
        if (flags & kFlagEncrypted) return Fail("encrypted entries are not read");
        if (entry.compressedSize == 0xFFFFFFFFu || entry.size == 0xFFFFFFFFu ||
            localOffset == 0xFFFFFFFFu)
            return Fail("zip64 is not read");
        if (entry.method != 0 && entry.method != 8) return Fail("unsupported compression method");
        entry.name = DecodeName(central + kCentralSize, nameSize, (flags & kFlagUtf8) != 0);
        if (entry.name.empty()) return Fail("entry without a readable name");
        const wchar_t last = entry.name.back();
        entry.isDirectory = last == L'/' || last == L'\\' || (attributes & kAttributeDirectory);

        if (static_cast<uint64_t>(localOffset) + kLocalSize > directoryOffset ||
            U32(data + localOffset) != kLocalSignature)
            return Fail("damaged local header");
        const uint8_t* local = data + localOffset;
        const uint64_t dataOffset =
            static_cast<uint64_t>(localOffset) + kLocalSize + U16(local + 26) + U16(local + 28);
        if (dataOffset + entry.compressedSize > directoryOffset)
            return Fail("entry data out of bounds");
        entry.dataOffset = static_cast<size_t>(dataOffset);
        if (entry.method == 0 && entry.compressedSize != entry.size)
            return Fail("stored entry with two sizes");
        entries_.push_back(std::move(entry));
        at += kCentralSize + nameSize + extraSize + commentSize;
    }
    return true;
}

bool ZipArchive::Extract(const ZipEntry& entry,
                         const std::function<bool(const uint8_t*, size_t)>& sink) const {
    const uint8_t* input = bytes_->data() + entry.dataOffset;
    uLong crc = crc32(0, nullptr, 0);
    uint64_t produced = 0;
    if (entry.method == 0) {
        constexpr size_t kPiece = 1 << 20;
        for (size_t done = 0; done < entry.size;) {
            const size_t piece = entry.size - done < kPiece ? entry.size - done : kPiece;
            crc = crc32(crc, input + done, static_cast<uInt>(piece));
            if (!sink(input + done, piece)) return false;
            done += piece;
        }
        produced = entry.size;
    } else {
        z_stream stream;
        memset(&stream, 0, sizeof stream);
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
        stream.next_in = const_cast<Bytef*>(input);
        stream.avail_in = entry.compressedSize;
        std::vector<uint8_t> out(1 << 16);
        int status = Z_OK;
        bool ok = true;
        while (ok && status != Z_STREAM_END) {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) {
                ok = false;
                break;
            }
            const size_t got = out.size() - stream.avail_out;
            if (got == 0 && status == Z_OK && stream.avail_in == 0) {
                ok = false;  // the data ends before the deflate stream does
                break;
            }
            produced += got;
            if (produced > entry.size) {
                ok = false;
                break;
            }
            crc = crc32(crc, out.data(), static_cast<uInt>(got));
            if (got && !sink(out.data(), got)) ok = false;
        }
        inflateEnd(&stream);
        if (!ok) return false;
    }
    return produced == entry.size && crc == entry.crc;
}
