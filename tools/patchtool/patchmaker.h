// wqpatch make: a whole library patch from two config folders, the one the
// clients have (--from) and the one they are to get (--to). The patch holds
// the new urltype.ws and urlclass.xml and the deletion list computed from the
// two libraries, and is made only when the new library is sorted and well
// formed and the dictionary names every category id it uses: a patch is
// installed unattended on every client, so a fault found there is too late.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace wqpatch {

struct PatchContents {
    std::vector<uint8_t> zip;  // urlclass.xml, urltype.ws, urltypedel.ws
    std::string summary;       // what the patch changes, a few lines
};

// 0 with the zip; 1 when a check fails (each fault printed); 2 when an input
// cannot be read.
int MakePatchZip(const std::wstring& fromConfig, const std::wstring& toConfig, PatchContents& out);

}  // namespace wqpatch
