/*
 * Sends a release to an object store in up to three rclone runs, each started only after the one
 * before succeeded. The bulk copy leaves out the manifest and its signature, which follow one by
 * one with a different cache header. RunRclone turns each child's exit into a bool and an error
 * line.
 */
#include "publish/upload.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace publish {
namespace {

// Runs rclone with arguments and waits; its output goes where the publisher's does.
bool RunRclone(const std::vector<std::string>& arguments, std::string* error) {
    std::vector<char*> argv;
    std::string program = "rclone";
    argv.push_back(program.data());
    // execvp wants writable char pointers, so argv points into these copies; they must stay alive
    // and unchanged until the child has started.
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        *error = "cannot start rclone";
        return false;
    }
    if (child == 0) {
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and buffered output
        // inherited from the parent; 127 is what the message below recognises.
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return true;
    }
    *error = "rclone " + arguments.front() + " failed" +
             (WIFEXITED(status) && WEXITSTATUS(status) == 127
                  ? std::string(" (is rclone installed?)")
                  : " (exit status " +
                        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    return false;
}

std::string Joined(const std::string& remote, const std::string& relative) {
    // "store:" gives "store:a", while "store:bucket" gives "store:bucket/a".
    return remote.empty() || remote.back() == '/' || remote.back() == ':' ? remote + relative
                                                                          : remote + "/" + relative;
}

}  // namespace

bool UploadRelease(const std::string& outDirectory, const std::string& manifestPath,
                   const std::string& remote, std::string* error) {
    const std::string signature = manifestPath + ".minisig";
    // rclone's filters are anchored at the copied folder's root with a leading "/".
    if (!RunRclone({"copy", outDirectory, remote, "--exclude", "/" + manifestPath, "--exclude",
                    "/" + signature, "--exclude", "/history/**", "--header-upload",
                    kImmutableCacheControl},
                   error)) {
        return false;
    }
    std::error_code code;
    // An unsigned release has no signature file, so this step is skipped and the manifest goes up
    // alone.
    if (std::filesystem::exists(outDirectory + "/" + signature, code) &&
        !RunRclone({"copyto", outDirectory + "/" + signature, Joined(remote, signature),
                    "--header-upload", kRevalidateCacheControl},
                   error)) {
        return false;
    }
    return RunRclone({"copyto", outDirectory + "/" + manifestPath, Joined(remote, manifestPath),
                      "--header-upload", kRevalidateCacheControl},
                     error);
}

}  // namespace publish
