// The approximate-match delta encoder: a suffix array of the old version (libdivsufsort) finds,
// for each stretch of the new version, the old range it is most like; each range is written as
// byte-wise differences (mostly zeros where code only moved, so that its addresses shifted)
// followed by the bytes that match nothing, in the three zstd-compressed streams the engine's
// approximate-match decoder takes. Suited to executables and libraries. Pure function over
// borrowed bytes; any thread, no shared state; deterministic.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace publish {

// The delta data, or nothing when the old version is empty or memory runs out. Both inputs
// must be below 2 GiB.
std::optional<std::string> EncodeApproxDelta(std::string_view oldBytes, std::string_view newBytes);

// Whether bytes start like an executable or a shared library (ELF, PE, Mach-O): the files
// where approximate matches pay.
bool LooksExecutable(std::string_view bytes);

}  // namespace publish
