/*
 * Builds a zip archive in memory, one whole entry at a time. Add compresses the content, then
 * appends a local header, the name and the data to out_, and notes the same values in written_.
 * Finish turns those notes into the central directory that readers look entries up by, so out_ and
 * written_ must stay in step. Sizes and offsets are 32 bits wide here, and input that would not
 * fit is refused.
 */
#include "zipwriter.h"

#include <string.h>

#include <zlib.h>

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint16_t kVersionNeeded = 20;   // 2.0: deflate
constexpr uint16_t kVersionMadeBy = 20;   // MS-DOS attributes
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint64_t kLimit = 0xFFFFFFFFull;

// Low byte first, as zip stores its numbers: 0x0800 goes out as 00 08.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool Deflate(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    // Raw deflate (negative window bits): zip entries carry no zlib header.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // Room for the worst case up front, so that the single Z_FINISH call below can end the stream;
    // any other status counts as failure.
    out.resize(deflateBound(&stream, static_cast<uLong>(in.size())));
    stream.next_in = const_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return status == Z_STREAM_END;
}

}  // namespace

bool ZipWriter::Add(const std::string& utf8Name, const std::vector<uint8_t>& content,
                    const FILETIME& modified) {
    if (utf8Name.empty() || utf8Name.size() > 0xFFFF || content.size() >= kLimit ||
        written_.size() >= 0xFFFF)
        return false;
    Written entry;
    entry.name = utf8Name;
    entry.size = static_cast<uint32_t>(content.size());
    entry.crc = static_cast<uint32_t>(
        crc32(crc32(0, nullptr, 0), content.data(), static_cast<uInt>(content.size())));
    FILETIME local;
    WORD date = 0, time = 0;
    // A time that cannot be converted leaves date and time 0 and does not fail the entry.
    if (FileTimeToLocalFileTime(&modified, &local)) FileTimeToDosDateTime(&local, &date, &time);
    entry.date = date;
    entry.time = time;

    std::vector<uint8_t> packed;
    if (!Deflate(content, packed)) return false;
    // Content that deflate does not shrink is stored as it is, a tie included. An empty file packs
    // to 2 bytes, so it is stored with 0.
    const bool store = packed.size() >= content.size();
    const std::vector<uint8_t>& data = store ? content : packed;
    entry.method = store ? 0 : 8;
    entry.compressedSize = static_cast<uint32_t>(data.size());
    // 30 is the size of the fixed local header fields written below. This last check comes before
    // out_ changes, so a refused entry leaves no partial bytes behind.
    if (out_.size() + 30 + utf8Name.size() + data.size() >= kLimit) return false;
    entry.localOffset = static_cast<uint32_t>(out_.size());

    Put32(out_, kLocalSignature);
    Put16(out_, kVersionNeeded);
    Put16(out_, kFlagUtf8);
    Put16(out_, entry.method);
    Put16(out_, entry.time);
    Put16(out_, entry.date);
    Put32(out_, entry.crc);
    Put32(out_, entry.compressedSize);
    Put32(out_, entry.size);
    Put16(out_, static_cast<uint16_t>(utf8Name.size()));
    Put16(out_, 0);  // no extra field
    out_.insert(out_.end(), utf8Name.begin(), utf8Name.end());
    out_.insert(out_.end(), data.begin(), data.end());
    written_.push_back(entry);
    return true;
}

std::vector<uint8_t> ZipWriter::Finish() {
    // Works on a copy: out_ keeps only the local entries, and a second call gives the same
    // archive.
    std::vector<uint8_t> out = out_;
    const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
    for (const Written& entry : written_) {
        Put32(out, kCentralSignature);
        Put16(out, kVersionMadeBy);
        Put16(out, kVersionNeeded);
        Put16(out, kFlagUtf8);
        Put16(out, entry.method);
        Put16(out, entry.time);
        Put16(out, entry.date);
        Put32(out, entry.crc);
        Put32(out, entry.compressedSize);
        Put32(out, entry.size);
        Put16(out, static_cast<uint16_t>(entry.name.size()));
        Put16(out, 0);  // extra
        Put16(out, 0);  // comment
        Put16(out, 0);  // disk
        Put16(out, 0);  // internal attributes
        Put32(out, FILE_ATTRIBUTE_ARCHIVE);
        Put32(out, entry.localOffset);
        out.insert(out.end(), entry.name.begin(), entry.name.end());
    }
    // Taken before the end record is appended, which is not part of the directory.
    const uint32_t directorySize = static_cast<uint32_t>(out.size()) - directoryOffset;
    Put32(out, kEndSignature);
    Put16(out, 0);  // this disk
    Put16(out, 0);  // disk of the directory
    // The entry count goes in twice, for this disk and for the whole archive, which are the same
    // here.
    Put16(out, static_cast<uint16_t>(written_.size()));
    Put16(out, static_cast<uint16_t>(written_.size()));
    Put32(out, directorySize);
    Put32(out, directoryOffset);
    Put16(out, 0);  // no comment
    return out;
}
