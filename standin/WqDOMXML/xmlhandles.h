// The handles the library gives out: documents, nodes and node lists, all from
// one counter so that no two live handles are alike. Closing a document ends
// every node and list handle into it. Not locked itself: the exports hold
// Mutex() around every use.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "xmldom.h"

class XmlHandles {
public:
    static XmlHandles& Instance();
    std::mutex& Mutex() { return mutex_; }

    uint32_t AddDocument(std::unique_ptr<XmlNode> document);
    void CloseDocument(uint32_t doc);
    size_t DocumentCount() const { return documents_.size(); }
    // The document node of doc, or null.
    XmlNode* DocumentNode(uint32_t doc) const;

    // The element of doc with that handle; node 0 is the document node itself.
    // Null for a handle that is not one of doc's nodes.
    XmlNode* Node(uint32_t doc, uint32_t node) const;
    // The one handle of an element of doc, made at its first use.
    uint32_t NodeHandle(uint32_t doc, XmlNode* node);

    uint32_t AddList(uint32_t doc, std::vector<XmlNode*> nodes);
    const std::vector<XmlNode*>* List(uint32_t doc, uint32_t list) const;

private:
    // A node's handle is kept in the node itself (XmlNode::handle).
    struct OpenDocument {
        std::unique_ptr<XmlNode> root;
        std::vector<uint32_t> lists;
    };
    struct NodeRef {
        uint32_t doc;
        XmlNode* node;
    };
    struct ListRef {
        uint32_t doc;
        std::vector<XmlNode*> nodes;
    };

    uint32_t NextHandle();
    // Ends the handles of `node` and of everything below it.
    void ForgetNodeHandles(const XmlNode& node);

    std::mutex mutex_;
    uint32_t lastHandle_ = 0;
    std::map<uint32_t, OpenDocument> documents_;
    std::map<uint32_t, NodeRef> nodes_;
    std::map<uint32_t, ListRef> lists_;
};
