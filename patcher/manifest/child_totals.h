// Totals over a node's children, internal to the manifest tree: the planning walks of the
// download phase (SumTotalSize, SumDownloadSize, CountFiles, SumFileSizes) add up what each child
// answers, MaxSpaceNeeded keeps the largest. Which children are measured, and with which flags,
// is the node's walk: a directory gives every child its caller's flags, a distribution the flags
// of its walk (distribution_walks.cpp). Runs on the thread that walks the tree.
#pragma once

#include <algorithm>
#include <cstdint>

#include "patcher/manifest/manifest_node.h"

// One of ManifestNode's size or count operations.
template <typename Value>
using ChildMeasure = Value (ManifestNode::*)(Distribution* context, uint32_t flags);

enum class ChildTotal { kSum, kLargest };

// forEachChild(visit) calls visit(child, flags) for each child to measure; the total is 0 when it
// calls none. Sums wrap as the unsigned value type does.
template <typename Value, typename ForEachChild>
Value TotalOverChildren(const ForEachChild& forEachChild, ChildMeasure<Value> measure,
                        Distribution* context, ChildTotal total = ChildTotal::kSum) {
    Value result = 0;
    forEachChild([&](ManifestNode* child, uint32_t flags) {
        const Value value = (child->*measure)(context, flags);
        result = total == ChildTotal::kSum ? static_cast<Value>(result + value)
                                           : std::max(result, value);
    });
    return result;
}

// Every child of node, each with the same flags.
inline auto EveryChild(const ManifestNode& node, uint32_t flags) {
    return [&node, flags](const auto& visit) {
        for (ManifestNode* child = node.GetFirstChild(); child; child = child->GetNextSibling()) {
            visit(child, flags);
        }
    };
}
