/*
 * Turns an engine result code and its recorded cause into a sentence for the player and an exit
 * status. DescribeCheckFailure and DescribeUpdateFailure each run through a chain of tests in
 * which the first match wins, so the order of the tests decides what is said when several facts
 * are set at once. Both use the same helpers for HTTP statuses, connection errors and refused
 * releases, but they rank the facts differently. Nothing is kept between calls.
 */
#include "Source/player_messages.h"

#include <cstdio>

#include "patcher/core/patcher.h"
#include "platform/http.h"

namespace {

// Decimal megabytes, used for needed, free and missing space alike so that the figures in one
// message can be compared.
constexpr uint64_t kMegabyte = 1000000;
constexpr const char* kNothingChanged = "Nothing in your game was changed.";
constexpr const char* kTryLater =
    "Please try again later; if this keeps happening, please contact Crownfall support.";

// Whole megabytes, rounded up, so that "free up 0 MB" is never asked for.
uint64_t MegabytesUp(uint64_t bytes) {
    // 1 byte gives 1, 1,000,000 bytes give 1 and 1,000,001 give 2; exactly 0 stays 0.
    return (bytes + kMegabyte - 1) / kMegabyte;
}

// The values pass through C variable arguments, so each must match its conversion: strings go in
// as c_str() and uint64_t is cast to unsigned long long for %llu. A result longer than 1023
// characters is cut.
std::string Printf(const char* format, auto... values) {
    char text[1024];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// Works on its own copy. GameFileName sends both paths through here, since its prefix test would
// fail on mixed separators.
std::string WithSlashes(std::string path) {
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    return path;
}

// The file as the player knows it: below the game directory when it is there.
std::string GameFileName(const std::string& localPath, const std::string& gameDirectory) {
    // "C:\Game\data\a.pak" with the directory "C:\Game" becomes "data/a.pak". The comparison is
    // case-sensitive, and a path that does not match is shown whole, with forward slashes.
    std::string path = WithSlashes(localPath);
    std::string base = WithSlashes(gameDirectory);
    // The closing slash keeps "C:/Game" from matching "C:/Game2/a.pak".
    if (!base.empty() && base.back() != '/') {
        base += '/';
    }
    if (!base.empty() && path.compare(0, base.size(), base) == 0) {
        path.erase(0, base.size());
    }
    // Nothing is left when no local path was recorded or when it was the directory itself; the
    // sentence still needs a noun.
    return path.empty() ? "a game file" : path;
}

// Both callers test IsErrorStatus first, so a success status does not get here. Statuses without a
// case are split at 500: 507 reads "server error", while 302 or 418 reads "refused".
const char* StatusName(int status) {
    switch (status) {
        case 401:
            return "login required";
        case 403:
            return "access denied";
        case 404:
            return "not found";
        case 410:
            return "gone";
        case 429:
            return "too many requests";
        case 500:
            return "server error";
        case 502:
            return "bad gateway";
        case 503:
            return "service unavailable";
        case 504:
            return "gateway timeout";
        default:
            return status >= 500 ? "server error" : "refused";
    }
}

// Why no answer came, in words, with what to do about it.
std::string ConnectionWords(int systemError) {
    using namespace platform::http;
    // Each phrase starts in lower case because the caller puts it after a colon, and "it" and
    // "its" refer to the update server named there. The default also covers 0, when no system
    // error was recorded.
    switch (systemError) {
        case kErrorNameNotResolved:
            return "its name could not be found. Please check that your computer is connected "
                   "to the internet, then try again.";
        case kErrorCannotConnect:
            return "the connection was refused. Please check your internet connection and any "
                   "firewall, then try again; if the server is down, try again later.";
        case kErrorTimeout:
            return "it did not answer in time. Please check your internet connection, then try "
                   "again in a few minutes.";
        case kErrorConnectionReset:
            return "the connection broke off. Please check your internet connection, then try "
                   "again.";
        // Kept apart from the other certificate errors because a wrong clock on the player's
        // computer can cause it, and that the player can correct.
        case kErrorCertificateDate:
            return "its security certificate is out of date. Please check that your computer's "
                   "date and time are right, then try again.";
        case kErrorCertificateName:
        case kErrorCertificateAuthority:
        case kErrorSecureChannel:
            return "its security certificate could not be trusted, so no connection was made. "
                   "Please try again later; if this keeps happening, please contact Crownfall "
                   "support.";
        default:
            return "no connection could be made. Please check your internet connection, then "
                   "try again.";
    }
}

// 0 stands for no recorded status and is not an error. Anything outside 200 to 299 is one,
// redirects such as 302 included.
bool IsErrorStatus(int status) {
    return status != 0 && (status < 200 || status > 299);
}

constexpr char kDiskErrorText[] =
    "The updated files could not be saved: the disk reported an error. Please check the disk "
    "(and free some space on it), then choose Check again.";

std::string DiskFullMessage(const DiskFacts& disk, const std::string& file) {
    // The subtraction is unsigned and would wrap if free space were the larger, so in that case
    // the whole need is asked for. Needing 5,000,000 with 3,200,000 free leaves 1,800,000, shown
    // as 2 MB; with 6,000,000 free the text asks for 5 MB.
    const uint64_t missing =
        disk.neededBytes > disk.freeBytes ? disk.neededBytes - disk.freeBytes : disk.neededBytes;
    return Printf(
        "Not enough free disk space on %s: the disk became full while %s was being "
        "written. Please free up at least %llu MB on %s, then choose Check again.",
        disk.volume.c_str(), file.c_str(), static_cast<unsigned long long>(MegabytesUp(missing)),
        disk.volume.c_str());
}

// The exit status is the same for every refusal; only the text depends on the code. A code with
// its own case wins over what the cause says about the manifest.
PlayerProblem ReleaseRefusal(int code, const FailureCause& cause) {
    PlayerProblem problem{"", kExitRefusedRelease};
    switch (code) {
        case kResultSignature:
            problem.text =
                "The update offered by the server is not signed by the publisher of "
                "Crownfall, so it was refused.";
            break;
        case kResultRollback:
            problem.text =
                "The update offered by the server is older than the version of "
                "Crownfall already installed, so it was refused.";
            break;
        case kResultExpired:
            problem.text =
                "The update offered by the server has expired, so it was refused. If "
                "your computer's date and time are wrong, please correct them.";
            break;
        case kResultDigest:
            problem.text =
                "A part of the update does not match what the publisher signed, so "
                "it was refused.";
            break;
        case kResultUnsafePath:
            problem.text =
                "The update names files outside the game's folder, so those files "
                "were refused.";
            break;
        default:
            // Reached by the manifest codes of IsReleaseRefusal and by unrelated codes whose cause
            // marks the manifest or the body size. Size gets its own wording; everything else is
            // called damaged.
            problem.text =
                cause.manifest == FailureCause::Manifest::TooLarge || cause.bodyTooLarge
                    ? "The update information from the server is larger than this patcher "
                      "accepts, so it was refused."
                    : "The update information from the server is damaged (it is not a valid "
                      "update list), so it was refused.";
            break;
    }
    problem.text += std::string(" ") + kNothingChanged + " " + kTryLater;
    return problem;
}

bool IsReleaseRefusal(int code, const FailureCause& cause) {
    // The cause counts as well as the code, so a refused manifest is recognised even under a
    // general code. A new refusal code must be added here, and also in ReleaseRefusal unless the
    // damaged wording suits it.
    return code == kResultSignature || code == kResultRollback || code == kResultExpired ||
           code == kResultDigest || code == kResultUnsafePath || code == kResultManifestType ||
           code == kResultManifestParse || code == kResultExternalManifest ||
           cause.manifest != FailureCause::Manifest::None || cause.bodyTooLarge;
}

}  // namespace

PlayerProblem DescribeCheckFailure(int code, const FailureCause& cause, bool cancelled) {
    // Cancelling wins over any code here, unlike in DescribeUpdateFailure, where a non-zero code
    // is looked at first.
    if (cancelled) {
        return {std::string("The check for updates was cancelled. ") + kNothingChanged,
                kExitCancelled};
    }
    // Tested before the HTTP status: a busy answer recorded with status 503 would otherwise get
    // the general server error text and lose the waiting time.
    if (cause.busySeconds > 0) {
        return {Printf("The patch server is busy: it asked to be left alone for %d s, longer "
                       "than the check for updates may take. %s Please start Crownfall again in "
                       "a minute or two.",
                       cause.busySeconds, kNothingChanged),
                kExitNoServer};
    }
    // Comes before the refusal test, so an error answer that also left a manifest mark is not
    // called a damaged update. A failed login is let through to its own text below, even with
    // status 401.
    if (IsErrorStatus(cause.httpStatus) && code != kResultAuthentication) {
        return {Printf("The update server answered with an error (HTTP %d, %s), so no update "
                       "information could be read. %s %s",
                       cause.httpStatus, StatusName(cause.httpStatus), kNothingChanged, kTryLater),
                kExitNoServer};
    }
    if (IsReleaseRefusal(code, cause)) {
        return ReleaseRefusal(code, cause);
    }
    if (code == kResultSync) {
        return {kDiskErrorText, kExitInstallFailure};
    }
    if (code == kResultAuthentication) {
        return {std::string("The update server refused this patcher's login. ") + kTryLater,
                kExitNoServer};
    }
    // Any non-zero cause code that got this far is taken as a connection failure, whatever the
    // result code is.
    if (code == kResultNoConnection || code == kResultRerunFailed || cause.code != 0) {
        return {
            "Crownfall could not reach its update server: " + ConnectionWords(cause.systemError),
            kExitNoServer};
    }
    return {Printf("The check for updates could not be completed (error %d). %s", code, kTryLater),
            kExitOtherFailure};
}

PlayerProblem DescribeUpdateFailure(int code, const FailureCause& cause, bool cancelled,
                                    const DiskFacts& disk) {
    constexpr const char* kIncomplete =
        "\n\nThe update is not complete: Crownfall may not work as it should until it is.";
    // Worked out once for the branches that name the file.
    const std::string file = GameFileName(cause.localPath, disk.gameDirectory);
    // Branches that set only the text keep this install failure status; the others replace the
    // whole problem.
    PlayerProblem problem{"", kExitInstallFailure};
    // A failed download stops the run as a cancel does: only its code tells them apart.
    if (code == kResultCancelled || (code == 0 && cancelled)) {
        // A set cancelled flag counts only with code 0. With cancelled set and kResultWrite, for
        // example, the player reads about the full disk.
        problem = {"The update was cancelled. Choose Check again to continue it.", kExitCancelled};
    } else if (code == kResultWrite) {
        // A failed write is reported as a full disk and has its own exit status, while kResultSync
        // and kResultOutput stay install failures.
        problem = {DiskFullMessage(disk, file), kExitDiskShort};
    } else if (code == kResultSync) {
        problem.text = kDiskErrorText;
    } else if (code == kResultOutput) {
        problem.text = Printf(
            "%s could not be replaced: the file is read-only, locked or in "
            "use. Please close Crownfall and any program that may use the "
            "file, make sure it is not read-only, then choose Check again.",
            file.c_str());
    } else if (code == kResultBadFile || code == kResultGzip || code == kResultDeltaFailed) {
        // These codes are tested before the HTTP status, so a status left in the cause does not
        // hide what happened to the file.
        problem.text = Printf(
            "%s arrived damaged, so it was not installed. Choose Check again "
            "to download it once more.",
            file.c_str());
    } else if (IsErrorStatus(cause.httpStatus)) {
        problem = {Printf("The update server answered with an error for %s (HTTP %d, %s). %s",
                          file.c_str(), cause.httpStatus, StatusName(cause.httpStatus), kTryLater),
                   kExitNoServer};
    } else if (IsReleaseRefusal(code, cause)) {
        // Takes over the refusal's text and status together; the closing sentence is still added
        // below.
        problem = ReleaseRefusal(code, cause);
    } else if (code == kResultSend || code == kResultRead || code == kResultConnect ||
               code == kResultNoConnection) {
        // Only these four codes blame the connection here; a non-zero cause code alone is not
        // enough, as it is in the check.
        problem = {
            "The download from the update server stopped: " + ConnectionWords(cause.systemError),
            kExitNoServer};
    } else {
        problem.text = Printf("The update could not be completed (error %d). %s", code, kTryLater);
    }
    // Added after the chain so that every ending carries it, a cancelled run included.
    problem.text += kIncomplete;
    return problem;
}

std::string DiskSpaceShortMessage(const DiskFacts& disk) {
    // Never wraps: the shortfall is 0 when the update fits.
    const uint64_t missing =
        disk.neededBytes > disk.freeBytes ? disk.neededBytes - disk.freeBytes : 0;
    // Need and shortfall are rounded up but free space down, so that the disk never looks roomier
    // than it is. Needing 10,400,000 with 9,700,000 free reads 11 MB, 9 MB and at least 1 MB, so
    // the figures need not add up.
    return Printf(
        "Not enough free disk space on %s for this update of Crownfall: it needs %llu "
        "MB and %llu MB are free. Please free up at least %llu MB on %s, then choose "
        "Retry.",
        disk.volume.c_str(), static_cast<unsigned long long>(MegabytesUp(disk.neededBytes)),
        static_cast<unsigned long long>(disk.freeBytes / kMegabyte),
        static_cast<unsigned long long>(MegabytesUp(missing)), disk.volume.c_str());
}

std::string AlreadyRunningMessage() {
    return "Crownfall is already being updated by another copy of the patcher. Please wait until "
           "it has finished, then start Crownfall again.";
}

// Keeps the raw numbers and the URL, which the player's texts leave out. The line brings its own
// newline.
std::string FailureLogLine(int code, const FailureCause& cause) {
    return Printf(
        "Failure shown to the player: code %d, HTTP status %d, error number %d, URL "
        "\"%s\", file \"%s\"\n",
        code, cause.httpStatus, cause.systemError, cause.url.c_str(), cause.localPath.c_str());
}
