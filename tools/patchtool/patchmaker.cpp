#include "patchmaker.h"

#include <windows.h>

#include <stdio.h>

#include <WqCrypt/patchformat.h>

#include "tools/shared/categorydictionary.h"
#include "tools/shared/librarydiff.h"
#include "tools/shared/libraryfile.h"
#include "tools/shared/toolconsole.h"
#include "urllib/librecord.h"
#include "zipwriter.h"

using tools::Ansi;

namespace wqpatch {

namespace {

constexpr int CHECK_FAILED = 1, UNREADABLE = 2;

// What the checks found in the new library.
struct LibraryCheck {
    bool used[tools::LIBRARY_CATEGORIES] = {};
    uint64_t records = 0;
    std::vector<std::string> faults;
};

LibraryCheck CheckLibrary(const std::vector<uint8_t>& bytes) {
    LibraryCheck check;
    if (bytes.empty()) check.faults.push_back("the library is empty; the module cannot map it");
    if (bytes.size() % LIB_RECORD_SIZE)
        check.faults.push_back("the library's size is not a multiple of 16 bytes");
    if (bytes.size() > tools::MAX_LIBRARY_BYTES)
        check.faults.push_back(
            "the library is 4 GiB or more; the module holds its size in 32 bits");
    const char* records = reinterpret_cast<const char*>(bytes.data());
    check.records = bytes.size() / LIB_RECORD_SIZE;
    bool reportedOrder = false, reportedForm = false;
    for (uint64_t i = 0; i < check.records; ++i) {
        const char* record = records + i * LIB_RECORD_SIZE;
        const std::string problem = tools::RecordProblem(record);
        if (!problem.empty() && !reportedForm) {
            check.faults.push_back("record " + std::to_string(i) + ": " + problem);
            reportedForm = true;
        }
        if (i > 0 && librecord::CompareRecords(record - LIB_RECORD_SIZE, record) > 0 &&
            !reportedOrder) {
            check.faults.push_back("the library is not sorted (record " + std::to_string(i) +
                                   " comes before its predecessor); the module's search would "
                                   "miss keys");
            reportedOrder = true;
        }
        check.used[librecord::CategoryId(record) % tools::LIBRARY_CATEGORIES] = true;
    }
    return check;
}

FILETIME ModifiedTime(const std::wstring& path) {
    FILETIME modified{};
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        modified = data.ftLastWriteTime;
    else
        GetSystemTimeAsFileTime(&modified);
    return modified;
}

std::wstring Joined(std::wstring folder, const wchar_t* name) {
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    return folder + L"\\" + name;
}

}  // namespace

int MakePatchZip(const std::wstring& fromConfig, const std::wstring& toConfig, PatchContents& out) {
    const std::wstring oldLibrary = Joined(fromConfig, L"urltype.ws");
    const std::wstring newLibrary = Joined(toConfig, L"urltype.ws");
    const std::wstring newDictionary = Joined(toConfig, L"urlclass.xml");

    std::vector<uint8_t> library, dictionaryBytes;
    if (!ReadWholeFile(newLibrary, library)) {
        fprintf(stderr, "wqpatch: cannot read %s\n", Ansi(newLibrary).c_str());
        return UNREADABLE;
    }
    if (!ReadWholeFile(newDictionary, dictionaryBytes)) {
        fprintf(stderr, "wqpatch: cannot read %s\n", Ansi(newDictionary).c_str());
        return UNREADABLE;
    }
    if (GetFileAttributesW(oldLibrary.c_str()) == INVALID_FILE_ATTRIBUTES) {
        fprintf(stderr, "wqpatch: cannot read %s, the library the patch replaces\n",
                Ansi(oldLibrary).c_str());
        return UNREADABLE;
    }

    LibraryCheck check = CheckLibrary(library);
    const tools::CategoryDictionary dictionary = tools::ReadCategoryDictionary(newDictionary);
    if (!dictionary.error.empty()) check.faults.push_back(dictionary.error);
    std::string unnamed;
    for (unsigned id = 0; id < tools::LIBRARY_CATEGORIES; ++id)
        if (check.used[id] && !dictionary.NameOf(id))
            unnamed += (unnamed.empty() ? "" : ", ") + std::to_string(id);
    if (dictionary.error.empty() && !unnamed.empty())
        check.faults.push_back("the dictionary names no category " + unnamed +
                               ", which the library uses");
    if (!check.faults.empty()) {
        for (const std::string& fault : check.faults)
            fprintf(stderr, "wqpatch: %s\n", fault.c_str());
        fprintf(stderr, "wqpatch: no patch made\n");
        return CHECK_FAILED;
    }

    std::string deletionList;
    const tools::LibraryDiff diff =
        tools::DiffLibraries(oldLibrary, newLibrary, [&](const char* r) {
            tools::AppendDeletionLines(r, deletionList);
            return true;
        });
    if (!diff.error.empty()) {
        fprintf(stderr, "wqpatch: %s; no patch made\n", diff.error.c_str());
        return diff.error.compare(0, 6, "cannot") == 0 ? UNREADABLE : CHECK_FAILED;
    }

    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ZipWriter zip;
    const std::vector<uint8_t> deletionBytes(deletionList.begin(), deletionList.end());
    if (!zip.Add("urlclass.xml", dictionaryBytes, ModifiedTime(newDictionary)) ||
        !zip.Add("urltype.ws", library, ModifiedTime(newLibrary)) ||
        !zip.Add("urltypedel.ws", deletionBytes, now)) {
        fprintf(stderr, "wqpatch: the files do not fit a zip archive; no patch made\n");
        return CHECK_FAILED;
    }
    out.zip = zip.Finish();
    char summary[256];
    snprintf(
        summary, sizeof summary,
        "library: %llu records; added %llu, removed %llu, moved %llu keys\n"
        "deletion list: %llu keys withdrawn\n",
        static_cast<unsigned long long>(check.records), static_cast<unsigned long long>(diff.added),
        static_cast<unsigned long long>(diff.removed), static_cast<unsigned long long>(diff.moved),
        static_cast<unsigned long long>(diff.removed + diff.moved));
    out.summary = summary;
    return 0;
}

}  // namespace wqpatch
