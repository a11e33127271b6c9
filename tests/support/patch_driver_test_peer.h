// PatcherTestPeer: the tests' way from a Patcher to the driver it owns (DriverOf), which the
// engine's face does not show. PatchDriverTestPeer: the tests' way to the driver's private fields.
// It holds a reference to each field of one driver, so a test reads and sets them as before
// (`PatchDriverTestPeer(driver).abort.store(true)`); the driver must outlive the peer, and the
// test keeps to each field's thread rule. Header-only, so fuzz targets can use it too.
#pragma once

#include "patcher/core/patch_driver.h"

#define CROWNFALL_DRIVER_FIELDS(X) \
    X(startDirectory)              \
    X(manifestVersion)             \
    X(productName)                 \
    X(serverHost)                  \
    X(port)                        \
    X(manifestPath)                \
    X(userName)                    \
    X(password)                    \
    X(autoScan)                    \
    X(releaseKey)                  \
    X(releaseVerified)             \
    X(patcherExecutableDigest)     \
    X(request)                     \
    X(productRoot)                 \
    X(savedDirectory)              \
    X(manifestDocument)            \
    X(changeLogs)                  \
    X(topDistribution)             \
    X(connectionTypeTried)         \
    X(connectionTypePossible)      \
    X(notify)                      \
    X(relaunchArguments)           \
    X(verifyEveryFile)             \
    X(patcherExecutable)           \
    X(ownExecutable)               \
    X(transferEstimator)           \
    X(downloadActive)              \
    X(lastPollTime)                \
    X(filesDone)                   \
    X(filesToCheck)                \
    X(updateRegistered)            \
    X(initialised)                 \
    X(workerRunning)               \
    X(patchRunning)                \
    X(retrievalRunning)            \
    X(abort)                       \
    X(exitRequested)               \
    X(copyStarted)                 \
    X(connectionType)              \
    X(bytesDownloaded)             \
    X(bytesToDownload)             \
    X(bytesDecompressed)           \
    X(bytesToDecompress)           \
    X(logChannels)                 \
    X(worker)                      \
    X(copyThread)                  \
    X(downloader)

class PatchDriverTestPeer {
  public:
#define CROWNFALL_BIND_FIELD(name) , name(driver.name##_)
    explicit PatchDriverTestPeer(PatchDriver& driver)
        : patcher(driver.patcher_) CROWNFALL_DRIVER_FIELDS(CROWNFALL_BIND_FIELD) {}
#undef CROWNFALL_BIND_FIELD
    explicit PatchDriverTestPeer(PatchDriver* driver) : PatchDriverTestPeer(*driver) {}

#define CROWNFALL_FIELD_REFERENCE(name) decltype(PatchDriver::name##_)& name;
    decltype(PatchDriver::patcher_)& patcher;
    CROWNFALL_DRIVER_FIELDS(CROWNFALL_FIELD_REFERENCE)
#undef CROWNFALL_FIELD_REFERENCE
};

#undef CROWNFALL_DRIVER_FIELDS

class PatcherTestPeer {
  public:
    static PatchDriver* Driver(const Patcher& patcher) { return patcher.driver_.get(); }
};

inline PatchDriver* DriverOf(const Patcher& patcher) {
    return PatcherTestPeer::Driver(patcher);
}
