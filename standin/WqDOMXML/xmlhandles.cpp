#include "xmlhandles.h"

XmlHandles& XmlHandles::Instance() {
    // Never destroyed: other DLLs may still call in while the process ends.
    static XmlHandles* handles = new XmlHandles();
    return *handles;
}

uint32_t XmlHandles::NextHandle() {
    // Skips 0 and anything still in use once the counter wraps.
    do {
        ++lastHandle_;
    } while (lastHandle_ == 0 || documents_.count(lastHandle_) || nodes_.count(lastHandle_) ||
             lists_.count(lastHandle_));
    return lastHandle_;
}

uint32_t XmlHandles::AddDocument(std::unique_ptr<XmlNode> document) {
    if (!document) return 0;
    const uint32_t handle = NextHandle();
    documents_[handle].root = std::move(document);
    return handle;
}

void XmlHandles::CloseDocument(uint32_t doc) {
    auto it = documents_.find(doc);
    if (it == documents_.end()) return;
    ForgetNodeHandles(*it->second.root);
    for (uint32_t list : it->second.lists) lists_.erase(list);
    documents_.erase(it);
}

void XmlHandles::ForgetNodeHandles(const XmlNode& node) {
    // Nesting is bounded by the parser's depth limit.
    if (node.handle != 0) nodes_.erase(node.handle);
    for (const auto& child : node.children) ForgetNodeHandles(*child);
}

XmlNode* XmlHandles::DocumentNode(uint32_t doc) const {
    auto it = documents_.find(doc);
    return it == documents_.end() ? nullptr : it->second.root.get();
}

XmlNode* XmlHandles::Node(uint32_t doc, uint32_t node) const {
    if (node == 0) return DocumentNode(doc);
    auto it = nodes_.find(node);
    if (it == nodes_.end() || it->second.doc != doc) return nullptr;
    return it->second.node;
}

uint32_t XmlHandles::NodeHandle(uint32_t doc, XmlNode* node) {
    if (!node || !documents_.count(doc)) return 0;
    if (node->handle != 0) return node->handle;
    node->handle = NextHandle();
    nodes_[node->handle] = {doc, node};
    return node->handle;
}

uint32_t XmlHandles::AddList(uint32_t doc, std::vector<XmlNode*> nodes) {
    auto it = documents_.find(doc);
    if (it == documents_.end()) return 0;
    const uint32_t handle = NextHandle();
    it->second.lists.push_back(handle);
    lists_[handle] = {doc, std::move(nodes)};
    return handle;
}

const std::vector<XmlNode*>* XmlHandles::List(uint32_t doc, uint32_t list) const {
    auto it = lists_.find(list);
    if (it == lists_.end() || it->second.doc != doc) return nullptr;
    return &it->second.nodes;
}
