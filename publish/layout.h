// Which distribution each file of a release belongs to: the whole product, plus optional and
// restricted distributions named by paths of the tree (a directory takes everything below it).
// Read from a small layout file or from command-line options. Plain values; any thread.
//
// Layout file: one section per distribution, '#' starts a comment line.
//     [Addons]
//     title = Add-ons
//     optional = yes
//     path = addons
//     [Beta]
//     restricted = beta.key      # file in the game directory that unlocks it
//     path = beta
//     path = data/beta.pak
#pragma once

#include <string>
#include <vector>

namespace publish {

struct DistributionLayout {
    std::string name;
    std::string title;
    bool optional = false;
    std::string restrictedFile;      // empty: not restricted
    std::vector<std::string> paths;  // relative, '/' separators, no trailing slash
};

// Appends the distributions of a layout text. False with *error ("line N: ...") on bad input.
bool ParseLayout(const std::string& text, std::vector<DistributionLayout>* layoutEntries,
                 std::string* error);
// "NAME=PATH" of --optional, "NAME=PATH:KEYFILE" of --restricted; a name given again adds a path.
bool AddDistributionOption(const std::string& value, bool restricted,
                           std::vector<DistributionLayout>* layoutEntries, std::string* error);

// Index into layoutEntries of the distribution that holds path (longest matching path wins, letter
// case ignored), or -1 for the product itself.
int DistributionOf(const std::vector<DistributionLayout>& layoutEntries, const std::string& path);

}  // namespace publish
