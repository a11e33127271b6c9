// FailureCause: why a request or a file failed, in facts rather than words, so that the front end
// can tell the player what happened and what to do while the log keeps the engine's own texts.
// A plain value: the thread that fills it hands over a copy.
#pragma once

#include <string>

struct FailureCause {
    // What the manifest's text was refused for, when it came but could not be used.
    enum class Manifest {
        None,
        Malformed,  // not well-formed XML, or not a manifest at all
        TooLarge,   // over one of the parser's caps (size, attributes on one element)
    };

    int code = 0;               // the result code (result_codes.h); 0: nothing failed
    int httpStatus = 0;         // the server's answer, 0 when none came
    int systemError = 0;        // the platform's error number of a failed connect, read or write
    bool bodyTooLarge = false;  // a memory body longer than the caller's buffer
    // A busy server asked for a wait (Retry-After) longer than the update check had left: the
    // seconds it would have taken; 0 otherwise.
    int busySeconds = 0;
    Manifest manifest = Manifest::None;
    std::string url;        // what was asked for
    std::string localPath;  // the file concerned, for a file download
};
