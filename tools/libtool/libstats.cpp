/*
 * Counts a library's keys per category in one sequential pass and reports them as a console table
 * and, on request, as an HTML page. RunStats reads the records through tools::RecordReader, fills
 * a LibraryStats, prints it and hands the same struct to StatsPage, so both outputs show the same
 * numbers. The pass compares a record only with the one before it, so its memory does not grow
 * with the library, and a repeated key is recognised only where the equal keys are neighbours.
 * StatsPage builds the page as a string and touches no file; RunStats writes that string out
 * through tools::ReplacingFile.
 */
#include "libstats.h"

#include <stdio.h>

#include <algorithm>

#include <shared/text.h>

#include "tools/shared/categorydictionary.h"
#include "tools/shared/librarydiff.h"
#include "tools/shared/libraryfile.h"
#include "tools/shared/replacingfile.h"
#include "tools/shared/toolconsole.h"
#include "urllib/librecord.h"

using tools::Ansi;

namespace libtool {

namespace {

constexpr int EXIT_OK = 0, EXIT_FAULT = 1, EXIT_USAGE = 2;

// Works byte by byte on UTF-8: the four replaced characters are ASCII, and the bytes of a
// multi-byte character are all 0x80 or above, so none of them can match a case.
std::string Escape(const std::string& utf8) {
    std::string out;
    for (char c : utf8) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A `whole` of 0, as in an empty library, gives "0.0%" instead of a division by zero. 1 of 3 gives
// "33.3%"; shares are rounded one by one, so a column need not add up to exactly 100.
std::string Share(uint64_t part, uint64_t whole) {
    char text[32];
    snprintf(text, sizeof text, "%.1f%%",
             whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return text;
}

// The text is not escaped yet; StatsPage passes it through Escape at both places it is used.
std::string Label(const CategoryCount& category) {
    return category.name.empty() ? "(not in the dictionary)" : standin::ToUtf8(category.name);
}

}  // namespace

std::string StatsPage(const std::wstring& libraryName, const LibraryStats& stats) {
    // A copy is sorted, because the table further down walks stats.categories in its own order, by
    // id.
    std::vector<CategoryCount> bars = stats.categories;
    // Stable, so that categories with equally many keys stay in id order.
    std::stable_sort(bars.begin(), bars.end(), [](const CategoryCount& a, const CategoryCount& b) {
        return a.keys > b.keys;
    });
    // At least 1, since it is the divisor of every bar's width.
    const uint64_t most = bars.empty() ? 1 : std::max<uint64_t>(bars.front().keys, 1);
    const int rowHeight = 26, labelWidth = 260, barWidth = 420, top = 10;
    const int height = top * 2 + rowHeight * static_cast<int>(bars.size());

    std::string page =
        "<!DOCTYPE html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\">\n<title>URL library: " +
        Escape(standin::ToUtf8(libraryName)) +
        "</title>\n<style>\nbody{font-family:sans-serif;margin:24px;color:#222}\n"
        "table{border-collapse:collapse;margin-top:16px}\n"
        "td,th{border:1px solid #ccc;padding:3px 10px}\ntd.n{text-align:right}\n"
        "svg text{font-size:13px}\n</style></head><body>\n<h1>URL library " +
        Escape(standin::ToUtf8(libraryName)) + "</h1>\n<p>" + std::to_string(stats.keys) +
        " keys in " + std::to_string(stats.categories.size()) + " categories (" +
        std::to_string(stats.records) + " records";
    if (stats.repeats) page += ", " + std::to_string(stats.repeats) + " repeating a key";
    page += ").</p>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
            std::to_string(labelWidth + barWidth + 160) + "\" height=\"" + std::to_string(height) +
            "\" role=\"img\" aria-label=\"keys per category\">\n";
    int y = top;
    for (const CategoryCount& bar : bars) {
        // The largest category fills the 420 pixels and the others scale to it: with 200 keys at
        // most, 50 keys give 50 * 420 / 200 = 105. One key against a million would round down to
        // 0, so the width is raised to 1 and the bar stays visible.
        const int width = std::max(1, static_cast<int>(static_cast<double>(bar.keys) * barWidth /
                                                       static_cast<double>(most)));
        page += "<text x=\"" + std::to_string(labelWidth - 8) + "\" y=\"" + std::to_string(y + 17) +
                "\" text-anchor=\"end\">" + Escape(Label(bar)) + " (" + std::to_string(bar.id) +
                ")</text>\n<rect x=\"" + std::to_string(labelWidth) + "\" y=\"" +
                std::to_string(y + 4) + "\" width=\"" + std::to_string(width) + "\" height=\"" +
                std::to_string(rowHeight - 8) + "\" fill=\"#3b7dd8\"/>\n<text x=\"" +
                std::to_string(labelWidth + width + 6) + "\" y=\"" + std::to_string(y + 17) +
                "\">" + std::to_string(bar.keys) + " (" + Share(bar.keys, stats.keys) +
                ")</text>\n";
        y += rowHeight;
    }
    page += "</svg>\n<table>\n<tr><th>id</th><th>category</th><th>keys</th><th>share</th></tr>\n";
    for (const CategoryCount& category : stats.categories)
        page += "<tr><td class=\"n\">" + std::to_string(category.id) + "</td><td>" +
                Escape(Label(category)) + "</td><td class=\"n\">" + std::to_string(category.keys) +
                "</td><td class=\"n\">" + Share(category.keys, stats.keys) + "</td></tr>\n";
    page += "</table>\n</body></html>\n";
    return page;
}

int RunStats(const std::wstring& library, const tools::CategoryDictionary& dictionary,
             const std::wstring& htmlPage) {
    tools::RecordReader reader(library);
    if (!reader.IsOpen()) {
        fprintf(stderr, "cannot open %s (error %lu)\n", Ansi(library).c_str(), reader.OpenError());
        return EXIT_USAGE;
    }
    LibraryStats stats;
    uint64_t perId[tools::LIBRARY_CATEGORIES] = {};
    uint64_t previous = 0;
    bool unsorted = false;
    while (const char* record = reader.Next()) {
        const uint64_t key = tools::RecordSortKey(record);
        ++stats.records;
        // A repeat counts as a record but not as a key, and its category is ignored: the first
        // record of a key decides. The test on `records` keeps a first record whose key is 0 from
        // matching the initial `previous`.
        if (stats.records > 1 && key == previous) {
            ++stats.repeats;
            continue;
        }
        if (stats.records > 1 && key < previous) unsorted = true;
        previous = key;
        ++stats.keys;
        // The modulo keeps the index inside perId whatever id the record yields.
        ++perId[librecord::CategoryId(record) % tools::LIBRARY_CATEGORIES];
    }
    // The loop ends on any null from Next(), so Failed() is asked afterwards; otherwise the counts
    // of a half-read library would be printed as if complete.
    if (reader.Failed()) {
        fprintf(stderr, "cannot read %s\n", Ansi(library).c_str());
        return EXIT_USAGE;
    }
    // Walking the ids upwards gives stats.categories the id order its declaration promises.
    for (unsigned id = 0; id < tools::LIBRARY_CATEGORIES; ++id)
        if (perId[id]) {
            const std::wstring* name = dictionary.NameOf(id);
            stats.categories.push_back({id, name ? *name : L"", perId[id]});
        }

    printf("library: %s: %llu keys, %llu records\n", Ansi(library).c_str(),
           static_cast<unsigned long long>(stats.keys),
           static_cast<unsigned long long>(stats.records));
    printf("  id  keys  share  category\n");
    for (const CategoryCount& category : stats.categories)
        printf("  %2u  %llu  %s  %s\n", category.id, static_cast<unsigned long long>(category.keys),
               Share(category.keys, stats.keys).c_str(),
               category.name.empty() ? "(not in the dictionary)" : Ansi(category.name).c_str());
    bool faulty = false;
    if (unsorted) {
        printf(
            "FAULT: the library is not sorted; the module misses keys in it (see wqurllib "
            "check)\n");
        faulty = true;
    }
    // Faults only set the flag: the page is still written, and the exit code tells of them at the
    // end.
    if (reader.Size() % LIB_RECORD_SIZE) {
        printf("FAULT: the size is not a multiple of 16 bytes\n");
        faulty = true;
    }
    if (!htmlPage.empty()) {
        size_t slash = library.find_last_of(L"\\/");
        const std::string page =
            StatsPage(slash == std::wstring::npos ? library : library.substr(slash + 1), stats);
        tools::ReplacingFile out(htmlPage, L".part");
        // The tests run left to right, so Commit is reached only once the whole page has been
        // written.
        if (!out.IsOpen() || !out.Write(page.data(), page.size()) || !out.Commit()) {
            fprintf(stderr, "cannot write %s (error %lu)\n", Ansi(htmlPage).c_str(),
                    GetLastError());
            return EXIT_FAULT;
        }
        printf("page: %s\n", Ansi(htmlPage).c_str());
    }
    return faulty ? EXIT_FAULT : EXIT_OK;
}

}  // namespace libtool
