// Sorting more import entries than the memory budget holds: entries gather in
// a buffer; a full buffer is sorted and written to a run file beside the
// output; at the end the runs and the last buffer are merged in one pass.
//
// A run file is open, and deleted when closed, from its creation to the end of
// the sorter, also when the process is ended: the system closes its handles.
// Runs a process left all the same (the machine went down) are removed by the
// next import to the same output with RemoveStaleRuns.
//
//   RunSorter sorter(outputPath, budgetBytes);
//   sorter.Add(entry) ...;
//   sorter.Merge([](const ImportEntry& e) { ...; return true; });
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace libtool {

// One kept entry of an import, 32 bytes.
struct ImportEntry {
    uint64_t sortKey;   // the library's order: CRC, then length field
    uint64_t textHash;  // tells two texts of one key apart
    uint32_t crc;
    uint32_t line;
    uint16_t source;  // index of the list file
    uint16_t rank;    // the category's place in the order that settles conflicts
    uint8_t length;
    uint8_t id;
};

// The merge order: key, then the category ranked first, then where it was read.
bool EntryBefore(const ImportEntry& a, const ImportEntry& b);

// Removes the "<output>.run<N>.part" files and the "<output>.part" an import
// that was ended left; files an import still holds open are refused by their
// sharing and stay. How many went.
size_t RemoveStaleRuns(const std::wstring& outputPath);

class RunSorter {
public:
    // Runs are named `outputPath` + ".run<N>.part" and removed when it goes.
    RunSorter(const std::wstring& outputPath, uint64_t budgetBytes);
    ~RunSorter();
    RunSorter(const RunSorter&) = delete;
    RunSorter& operator=(const RunSorter&) = delete;

    // False when a full buffer could not be written as a run.
    bool Add(const ImportEntry& entry);
    // Every entry in merge order; false on a read error or when `take` says so.
    bool Merge(const std::function<bool(const ImportEntry&)>& take);

    uint64_t Count() const { return count_; }
    size_t Runs() const { return runs_.size(); }
    const std::string& Error() const { return error_; }

private:
    class RunFile;
    bool SpillRun();

    const std::wstring outputPath_;
    const uint64_t budgetBytes_;
    size_t capacity_;
    std::vector<ImportEntry> buffer_;
    std::vector<std::unique_ptr<RunFile>> runs_;
    uint64_t count_ = 0;
    std::string error_;
};

}  // namespace libtool
