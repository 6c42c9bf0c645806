// The location paths the host's callers use: absolute ones such as
// "/root/types/type", relative ones such as "websiterule" or "a/b" from a
// context node, with the steps "*", "." and "..". Anything else (predicates,
// "//", axes, functions) is not understood.
#pragma once

#include <string>
#include <vector>

#include "xmldom.h"

struct XmlPathResult {
    bool understood = false;       // false: the path is not one of the forms above
    bool parentsFound = false;     // the path up to its last step reached some node
    std::vector<XmlNode*> nodes;   // what the whole path reached, in document order
};

// `context` is where a relative path starts; an absolute one starts at the
// document node above `context`.
XmlPathResult SelectNodes(XmlNode* context, const std::wstring& path);
