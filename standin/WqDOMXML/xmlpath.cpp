#include "xmlpath.h"

#include <set>

namespace {

std::vector<std::wstring> SplitSteps(const std::wstring& path) {
    std::vector<std::wstring> steps;
    size_t start = 0;
    while (true) {
        size_t slash = path.find(L'/', start);
        steps.push_back(path.substr(start, slash == std::wstring::npos ? std::wstring::npos
                                                                        : slash - start));
        if (slash == std::wstring::npos) break;
        start = slash + 1;
    }
    return steps;
}

bool StepUnderstood(const std::wstring& step) {
    return step == L"*" || step == L"." || step == L".." || IsXmlName(step);
}

// Keeps the first sighting of each node: steps downwards from nodes in
// document order stay in document order.
void AddUnique(std::vector<XmlNode*>* nodes, std::set<XmlNode*>* seen, XmlNode* node) {
    if (node && seen->insert(node).second) nodes->push_back(node);
}

std::vector<XmlNode*> ApplyStep(const std::vector<XmlNode*>& from, const std::wstring& step) {
    std::vector<XmlNode*> to;
    std::set<XmlNode*> seen;
    for (XmlNode* node : from) {
        if (step == L".") {
            AddUnique(&to, &seen, node);
        } else if (step == L"..") {
            AddUnique(&to, &seen, node->parent);
        } else {
            for (XmlNode* child : node->ChildElements())
                if (step == L"*" || child->value == step) AddUnique(&to, &seen, child);
        }
    }
    return to;
}

}  // namespace

XmlPathResult SelectNodes(XmlNode* context, const std::wstring& path) {
    XmlPathResult result;
    if (!context || path.empty()) return result;
    std::wstring relative = path;
    XmlNode* start = context;
    if (path[0] == L'/') {
        while (start->parent) start = start->parent;
        relative = path.substr(1);
        if (relative.empty()) return result;  // "/" alone names no element
    }
    const std::vector<std::wstring> steps = SplitSteps(relative);
    for (const std::wstring& step : steps)
        if (!StepUnderstood(step)) return result;
    result.understood = true;

    std::vector<XmlNode*> current = {start};
    for (size_t i = 0; i < steps.size(); ++i) {
        if (i + 1 == steps.size()) result.parentsFound = !current.empty();
        current = ApplyStep(current, steps[i]);
    }
    result.nodes = std::move(current);
    return result;
}
