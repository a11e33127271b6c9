// WholeFileQueue: where a FileNode hands the whole-file download of its new version when the
// engine runs several downloads beside the download walk. The driver implements it and gives it
// to every FileNode it makes. Every call comes from the walking (worker) thread, and the end of
// each job is handed back to its node on that same thread (FileNode::FinishWholeFile), so the
// tree is only ever touched there. A job borrows its node and distribution from the tree, which
// outlives the walk; the job owns its strings.
#pragma once

#include <string>

#include "patcher/install/install.h"

class Distribution;
class FileNode;

// One whole-file download of a node's new version, and what its node needs once it has ended.
struct WholeFileJob {
    FileNode* node = nullptr;
    Distribution* context = nullptr;  // the walk's context argument, passed back at the end
    std::string dir;                  // the directory the node lies in
    std::string server;
    int port = 0;
    std::string remotePath;
    std::string target;  // the file the new version replaces
    int compressed = 1;
    int downloadSize = 0;
    int fileSize = 0;
    InstallProof proof;
};

class WholeFileQueue {
  public:
    // True while downloads run beside the walk: a download phase allowing more than one at once.
    // When false a node downloads in place, exactly as without a queue.
    virtual bool IsParallel() const = 0;
    // Waits until a download of target may start: a download slot is free and no download of
    // the same file is in flight. Downloads that end meanwhile are handed back to their nodes.
    // 0, or, once the run has stopped (a failed file, a cancel), everything in flight has ended
    // and the answer is the result the walk is to stop with: the failure's code or 120.
    virtual int WaitForRoom(const std::string& target) = 0;
    // Starts job on a free slot (call after WaitForRoom answered 0 for its target). 0, or the
    // stop result as above; the job is then not started and its node is not called back.
    virtual int Start(WholeFileJob job) = 0;
    // Waits until nothing is in flight, handing each download back to its node. Called before
    // anything that must not overlap the downloads (a delta, the patcher's own file, a file
    // that asks for a restart) and at the end of each walk. 0, or the stop result as above.
    virtual int Drain() = 0;
    // True once per run, for the first file a cancel cut off: that file alone reports
    // "Download cancelled at file", as the one file in flight does when one runs at a time. False
    // when the run stopped because a file failed: that failure is the run's one report.
    virtual bool TakeCancelReport() = 0;

  protected:
    ~WholeFileQueue() = default;
};
