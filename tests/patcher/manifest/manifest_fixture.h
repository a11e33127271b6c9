// Helpers for tests of the manifest tree: a patcher that records what the tree reports, trees
// built from XML text, and a probe node that records the walk calls it receives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "patcher/core/patcher.h"
#include "patcher/manifest/distribution.h"
#include "patcher/manifest/manifest_document.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"

namespace testing_support {

inline XmlDocument ParseXml(const std::string& text) {
    return ParseManifestMemory(text.data(), text.size());
}

// A top distribution built from a document whose element is the Product.
struct Tree {
    XmlDocument document;
    std::unique_ptr<Distribution> top;

    DistributionNode* node() const { return top->GetNode(); }
};

inline Tree BuildTree(Patcher* patcher, const std::string& productXml) {
    Tree tree;
    tree.document = ParseXml(productXml);
    EXPECT_TRUE(tree.document) << productXml;
    tree.top = std::make_unique<Distribution>();
    if (tree.document) {
        tree.top->Build(xmlDocGetRootElement(tree.document.get()), DriverOf(*patcher));
    }
    return tree;
}

// The n-th child (0-based) of node.
inline ManifestNode* ChildAt(ManifestNode* node, int index) {
    ManifestNode* child = node ? node->GetFirstChild() : nullptr;
    for (; child && index > 0; --index) {
        child = child->GetNextSibling();
    }
    return child;
}

inline int CountChildren(ManifestNode* node) {
    int count = 0;
    for (ManifestNode* child = node->GetFirstChild(); child; child = child->GetNextSibling()) {
        ++count;
    }
    return count;
}

// Appends child at the end of parent's children.
inline ManifestNode* AppendChild(ManifestNode* parent, std::unique_ptr<ManifestNode> child) {
    ManifestNode* added = child.get();
    child->SetParent(parent);
    ManifestNode* last = parent->GetFirstChild();
    if (last == nullptr) {
        parent->SetFirstChild(std::move(child));
        return added;
    }
    while (last->GetNextSibling()) {
        last = last->GetNextSibling();
    }
    added->SetPreviousSibling(last);
    last->SetNextSibling(std::move(child));
    return added;
}

// A plain node that records "<operation> <flags in hex>" for each walk call and answers
// downloadResult from Download. Counts its destructions in *destroyed when given.
class ProbeNode : public ManifestNode {
  public:
    explicit ProbeNode(std::string label, std::vector<std::string>* calls = nullptr,
                       int* destroyed = nullptr)
        : label_(std::move(label)), calls_(calls), destroyed_(destroyed) {}
    ~ProbeNode() override {
        if (destroyed_) {
            ++*destroyed_;
        }
    }

    int downloadResult = 0;

    bool ParseElement(xmlNode*) override { return true; }
    uint32_t SumTotalSize(Distribution*, uint32_t flags) override {
        return Note("total", flags, 1);
    }
    uint32_t SumDownloadSize(Distribution*, uint32_t flags) override {
        return Note("download-size", flags, 1);
    }
    uint64_t MaxSpaceNeeded(Distribution*, uint32_t flags) override {
        return Note("space", flags, 1);
    }
    int Download(uint32_t flags, Distribution*, const char*) override {
        Note("download", flags, 0);
        return downloadResult;
    }
    uint32_t CountFiles(Distribution*, uint32_t flags) override { return Note("count", flags, 1); }
    uint32_t SumFileSizes(Distribution*, uint32_t flags) override {
        return Note("sizes", flags, 1);
    }
    bool Scan(uint32_t flags, Distribution*, const char*) override {
        Note("scan", flags, 0);
        return true;
    }

  private:
    uint32_t Note(const char* operation, uint32_t flags, uint32_t answer) {
        if (calls_) {
            char text[64];
            snprintf(text, sizeof text, "%s %s %x", label_.c_str(), operation, flags);
            calls_->push_back(text);
        }
        return answer;
    }
    std::string label_;
    std::vector<std::string>* calls_;
    int* destroyed_;
};

}  // namespace testing_support
