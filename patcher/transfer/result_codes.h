// Every result code the engine reports through ReportError or returns from a download, a node
// walk or a start, each number pinned beside its name. The numbers reach the front end and the
// logs, so a code never changes its number and a number never gets a second name. Constants
// only: any thread may use them.
#pragma once

constexpr int kResultOk = 0;
constexpr int kResultDeltaFailed = 20;       // a delta combine failed; the old file is kept
constexpr int kResultInternetOpen = 21;      // the HTTP session could not be opened
constexpr int kResultCrackUrl = 24;          // the URL could not be split
constexpr int kResultScheme = 25;            // the URL names no http server
constexpr int kResultConnect = 26;           // no connection to the server
constexpr int kResultOpenRequest = 27;       // the request could not be made
constexpr int kResultSend = 28;              // the request could not be sent
constexpr int kResultAuthentication = 29;    // the server refused the user's credentials
constexpr int kResultRead = 30;              // the body broke off, or a bad HTTP status
constexpr int kResultNoConnection = 31;      // no connection type reached the server
constexpr int kResultWrite = 41;             // a write failed (a full disk); also a ".gz" path
                                             // too deep to open
constexpr int kResultGzip = 42;              // the compressed body could not be inflated
constexpr int kResultBadFile = 44;           // a downloaded file fails its checks
constexpr int kResultOutput = 47;            // an output file could not be opened or replaced
constexpr int kResultSync = 48;              // what was written could not be put on the disk
                                             // (a failed sync)
constexpr int kResultManifestParse = 60;     // an external manifest is not well-formed XML
constexpr int kResultManifestType = 61;      // a manifest of the wrong document type
constexpr int kResultRerunFailed = 63;       // the server kept asking for a re-run
constexpr int kResultExternalManifest = 64;  // an external manifest is missing or too many
constexpr int kResultSignature = 65;         // the manifest's signature is missing, malformed or
                                             // does not match the built-in release key
constexpr int kResultRollback = 66;          // a release older than one already accepted
constexpr int kResultExpired = 67;           // a release past its expiry time
constexpr int kResultDigest = 68;            // bytes that do not match their SHA-256 in the
                                             // manifest (or lack one where it is required)
constexpr int kResultUnsafePath = 69;        // a manifest path that leaves its directory
constexpr int kResultPath = 80;              // a product path could not be made
constexpr int kResultInitialScan = 81;       // the scan after a retrieval did not start
constexpr int kResultInitialize = 83;        // the patcher could not start a retrieval
constexpr int kResultNullPath = 100;         // a download was asked for without a path
constexpr int kResultCancelled = 120;        // the run was cancelled or aborted

// The codes that end every download walk: nothing after them can succeed (a full disk, an
// inflate or output failure, a cancel).
constexpr bool IsStopCode(int code) {
    return code == kResultWrite || code == kResultGzip || code == kResultOutput ||
           code == kResultCancelled;
}
