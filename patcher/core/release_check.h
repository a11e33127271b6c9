// The checks a manifest passes before the engine parses it when the build carries a release key:
// its detached signature, its serial against the highest one accepted before (the release state
// file in the game directory) and its expiry. Called on the worker during a retrieval; the
// functions keep no state of their own, the caller owns every buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "patcher/signing/release_stamp.h"

// The file in the game directory that remembers the highest release serial accepted.
constexpr const char* kReleaseStateName = "release.state";
// A minisign signature file is a few hundred bytes; anything longer is not one.
constexpr uint32_t kSignatureFileLimit = 4096;

// The highest serial accepted so far, read from path: "serial:" and the decimal number (no sign,
// no leading zero, below 18446744073709551615, which no later release could pass), then at most a
// line feed. 0 when there is no state. A state that exists but is anything else is damaged: 0,
// with *damaged set when damaged is given.
uint64_t ReadAcceptedSerial(const char* path, bool* damaged = nullptr);
// Writes serial to path through a freshly created file beside it (path + ".new"), flushed to the
// disk, then renamed over path and the rename flushed, so the state on disk is the old one or the
// new one whole and no other file is ever written through a name planted there. False when a
// step fails; the state then stays the old one.
bool WriteAcceptedSerial(const char* path, uint64_t serial);

// The outcome of checking one served manifest.
struct ReleaseCheck {
    int code = 0;      // 0, kResultSignature, kResultRollback or kResultExpired
    std::string text;  // the message for ReportError when code is not 0
    ReleaseStamp stamp;
};

// How fetching a signed manifest ended.
enum class ReleaseFetchOutcome {
    Fetched,                // verified and inflated
    Failed,                 // a download failed or the bytes do not inflate: try elsewhere
    AuthorizationRequired,  // the server asks for a login
    Refused,                // signature, serial or expiry: check says why
};

struct ReleaseFetch {
    ReleaseFetchOutcome outcome = ReleaseFetchOutcome::Failed;
    ReleaseCheck check;
};

// Verifies manifest (the bytes as served) against signature with publicKey, then the stamp
// against acceptedSerial and now (seconds since the epoch).
ReleaseCheck CheckRelease(std::string_view publicKey, std::string_view signature,
                          std::string_view manifest, uint64_t acceptedSerial, int64_t now);

// The manifest text of verified served bytes: inflated when they are gzip data, else as they
// are; up to its first zero byte, at most capacity - 1 bytes. Absent when they do not inflate or
// do not fit.
std::optional<std::string> ManifestTextOf(std::string_view served, uint32_t capacity);
