/*
 * Judges a served manifest by signature, serial and expiry, and keeps the highest accepted serial
 * on disk between runs. FetchSignedManifest reads that serial, passes it to CheckRelease with the
 * bytes as served, inflates them through ManifestTextOf only once the check has passed, and writes
 * the serial back when it rose or the state was damaged. Inflation therefore never sees unverified
 * bytes, and a refused release cannot raise the serial.
 */
#include "patcher/core/release_check.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "patcher/signing/signing.h"
#include "patcher/transfer/http_get.h"
#include "patcher/transfer/result_codes.h"
#include "patcher/transfer/text_format.h"
#include "platform/confine.h"
#include "platform/file.h"

namespace {

constexpr std::string_view kStatePrefix = "serial:";
constexpr size_t kMaxSerialDigits = 20;  // 18446744073709551615

// Cuts at the last separator of either kind, so "game/data\x" gives "game/data"; a bare name gives
// an empty string.
std::string DirectoryOf(const char* path) {
    const std::string_view text(path);
    const size_t cut = text.find_last_of("\\/");
    return cut == std::string_view::npos ? std::string() : std::string(text.substr(0, cut));
}

// The words fill the parentheses in CheckRelease's message; a result without its own case still
// gets a general reason.
const char* DescribeSignatureResult(SignatureResult result) {
    switch (result) {
        case SignatureResult::Ok:
            return "valid";
        case SignatureResult::MalformedKey:
            return "the built-in release key is malformed";
        case SignatureResult::Malformed:
            return "the signature is missing or malformed";
        case SignatureResult::UnsupportedAlgorithm:
            return "the signature uses an unsupported algorithm";
        case SignatureResult::WrongKeyId:
            return "the manifest was signed with another key";
        case SignatureResult::BadSignature:
            return "the signature does not match the manifest";
        case SignatureResult::BadTrustedCommentSignature:
            return "the signed release stamp was altered";
        case SignatureResult::BadReleaseStamp:
            return "the signature carries no valid release stamp";
        default:
            break;
    }
    return "the signature could not be checked";
}

}  // namespace

uint64_t ReadAcceptedSerial(const char* path, bool* damaged) {
    bool unused = false;
    bool& isDamaged = damaged != nullptr ? *damaged : unused;
    isDamaged = false;
    if (!platform::FileExists(path)) {
        return 0;
    }
    // From here the file exists, so each early return reports damage, a failed open included; only
    // a fully parsed serial clears the flag.
    isDamaged = true;
    platform::File file;
    if (!file.Open(path, "rb")) {
        return 0;
    }
    // One byte more than the longest state, so that a longer file shows.
    char text[kStatePrefix.size() + kMaxSerialDigits + 2];
    // The view covers just the bytes read, as the buffer has no terminator. An empty file fails
    // the prefix test below.
    std::string_view state(text, file.Read(text, sizeof text));
    if (!state.empty() && state.back() == '\n') {
        state.remove_suffix(1);
    }
    if (state.substr(0, kStatePrefix.size()) != kStatePrefix) {
        return 0;
    }
    // The prefix test has proved that the state is at least this long; otherwise substr would
    // throw.
    const std::string_view digits = state.substr(kStatePrefix.size());
    uint64_t serial = 0;
    if (digits.empty() || digits.size() > kMaxSerialDigits ||
        (digits.size() > 1 && digits[0] == '0')) {
        return 0;
    }
    for (const char c : digits) {
        // For a character below '0' this wraps to a huge value, which is harmless because the
        // range tests below come first and stop the evaluation.
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // The bound is tested before multiplying, so nothing overflows and the top value is
        // excluded. After 1844674407370955161 a final 4 passes (the limit is that same number),
        // while a final 5 lowers the limit to 1844674407370955160 and is refused.
        if (c < '0' || c > '9' || serial > (UINT64_MAX - 1 - digit) / 10) {
            return 0;
        }
        serial = serial * 10 + digit;
    }
    isDamaged = false;
    return serial;
}

bool WriteAcceptedSerial(const char* path, uint64_t serial) {
    const std::string directory = DirectoryOf(path);
    const std::string staged = std::string(path) + ".new";
    const std::string text = std::string(kStatePrefix) + Format("%" PRIu64 "\n", serial);
    // A staged name left by an earlier run, or planted as a second name of a file elsewhere,
    // is removed rather than written through; the new one is created, never reused.
    platform::DeleteFileInside(directory.c_str(), staged.c_str());
    platform::File file;
    // The "x" mode makes the open fail if the name exists again after the delete.
    if (!platform::OpenFileInside(&file, directory.c_str(), staged.c_str(), "wbx")) {
        return false;
    }
    // The bytes reach the disk before the rename can make them the state, and the rename
    // reaches it before the caller goes on, so a power cut leaves the old or the new serial.
    const bool written =
        file.Write(text.data(), text.size()) == text.size() && file.Sync() && file.Close();
    if (!written || !platform::RenameFileInside(directory.c_str(), staged.c_str(), path)) {
        // A failed write or sync skips the Close in the chain above, so the file is closed here
        // before its name is deleted.
        file.Close();
        platform::DeleteFileInside(directory.c_str(), staged.c_str());
        return false;
    }
    return platform::SyncVolume(directory.c_str());
}

ReleaseCheck CheckRelease(std::string_view publicKey, std::string_view signature,
                          std::string_view manifest, uint64_t acceptedSerial, int64_t now) {
    ReleaseCheck check;
    // The stamp is relied on only after an Ok result, so this check must stay ahead of the serial
    // and expiry tests.
    const SignatureResult result = VerifyRelease(publicKey, signature, manifest, &check.stamp);
    if (result != SignatureResult::Ok) {
        check.code = kResultSignature;
        check.text = Format(
            "The patch manifest is not signed by this game's publisher (%s); "
            "nothing was installed.\n",
            DescribeSignatureResult(result));
        return check;
    }
    // An equal serial passes, so the current release can be checked again or signed anew with a
    // later expiry. With no state the accepted serial is 0 and nothing counts as older.
    if (check.stamp.serial < acceptedSerial) {
        check.code = kResultRollback;
        check.text =
            Format("The patch server offers release %" PRIu64 ", older than release %" PRIu64
                   " already accepted; nothing was installed.\n",
                   check.stamp.serial, acceptedSerial);
        return check;
    }
    // The expiry second itself already counts as expired.
    if (check.stamp.expires <= now) {
        check.code = kResultExpired;
        check.text = Format(
            "The patch server offers a release that expired on %s; nothing was "
            "installed.\n",
            FormatUtcTime(check.stamp.expires).c_str());
    }
    return check;
}

std::optional<std::string> ManifestTextOf(std::string_view served, uint32_t capacity) {
    // Refusing 0 first keeps capacity - 1 from wrapping. The size limit applies to the served
    // bytes even when they are compressed: a capacity of 10 admits at most 9.
    if (capacity == 0 || served.size() >= capacity) {
        return std::nullopt;
    }
    // The casts matter where char is signed: 0x8b would compare as a negative number and gzip data
    // would pass for plain text.
    const bool gzip = served.size() >= 2 && static_cast<uint8_t>(served[0]) == 0x1f &&
                      static_cast<uint8_t>(served[1]) == 0x8b;
    std::string text;
    if (!gzip) {
        text = served;
    } else if (InflateGzipMemory(served, capacity - 1, &text) != 0) {
        return std::nullopt;
    }
    text.resize(strnlen(text.data(), text.size()));
    return text;
}
