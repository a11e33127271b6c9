/*
 * Turns a layout text and command-line options into one list of distributions, then tells which
 * entry a file path falls under. ParseLayout and AddDistributionOption both go through FindOrAdd,
 * so a section and an option with the same name, letter case aside, share one entry. Both
 * normalise paths before storing them, and DistributionOf relies on that form when it compares
 * prefixes. Its result is a position in the list, so entries must keep their order once files are
 * assigned.
 */
#include "publish/layout.h"

#include "publish/release_tree.h"

namespace publish {
namespace {

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Backslashes are turned first so that both loops see them: ".\data\beta\" becomes "data/beta". A
// value of slashes alone becomes empty, which the callers take as no path given.
std::string NormalPath(std::string path) {
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    while (path.rfind("./", 0) == 0) {
        path.erase(0, 2);
    }
    return path;
}

bool ParseBool(const std::string& value, bool* out) {
    const std::string folded = FoldCase(value);
    if (folded == "yes" || folded == "true" || folded == "1" || folded == "on") {
        *out = true;
        return true;
    }
    if (folded == "no" || folded == "false" || folded == "0" || folded == "off") {
        *out = false;
        return true;
    }
    return false;
}

// The pointer leads into the vector and may dangle after the next push_back; ParseLayout replaces
// its current at each call for that reason.
DistributionLayout* FindOrAdd(std::vector<DistributionLayout>* layoutEntries,
                              const std::string& name) {
    for (DistributionLayout& layoutEntry : *layoutEntries) {
        if (FoldCase(layoutEntry.name) == FoldCase(name)) {
            return &layoutEntry;
        }
    }
    layoutEntries->push_back(DistributionLayout{});
    layoutEntries->back().name = name;
    return &layoutEntries->back();
}

bool ValidName(const std::string& name) {
    return !name.empty() && name.find_first_of("<>&\"'") == std::string::npos;
}

}  // namespace

// On failure the entries read before the bad line stay in *layoutEntries.
bool ParseLayout(const std::string& text, std::vector<DistributionLayout>* layoutEntries,
                 std::string* error) {
    DistributionLayout* current = nullptr;
    size_t start = 0;
    // The last line has no newline after it, so end is text.size() and start becomes one more,
    // which ends the loop. Empty text counts as one blank line and succeeds.
    for (int number = 1; start <= text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (const size_t hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
        }
        line = Trim(line);
        const std::string where = "line " + std::to_string(number) + ": ";
        if (line.empty()) {
            continue;
        }
        if (line.front() == '[') {
            // For a lone "[" the length wraps around, but position 1 is the string's end, so
            // substr gives an empty name and the test below refuses it.
            const std::string name = Trim(line.substr(1, line.size() - 2));
            if (line.back() != ']' || !ValidName(name)) {
                *error = where + "a section is [NAME], without < > & or quotes";
                return false;
            }
            current = FindOrAdd(layoutEntries, name);
            continue;
        }
        const size_t equals = line.find('=');
        if (current == nullptr || equals == std::string::npos) {
            *error = where + "expected [NAME] or KEY = VALUE inside a section";
            return false;
        }
        const std::string key = FoldCase(Trim(line.substr(0, equals)));
        const std::string value = Trim(line.substr(equals + 1));
        // A repeated title, optional or restricted replaces the earlier value, while each path is
        // added. An empty title or restricted clears the field; an empty path drops to the error
        // branch.
        if (key == "title") {
            current->title = value;
        } else if (key == "optional") {
            if (!ParseBool(value, &current->optional)) {
                *error = where + "optional is yes or no";
                return false;
            }
        } else if (key == "restricted") {
            current->restrictedFile = NormalPath(value);
        } else if (key == "path" && !NormalPath(value).empty()) {
            current->paths.push_back(NormalPath(value));
        } else {
            // NOLINTNEXTLINE(performance-inefficient-string-concatenation): an error exit
            *error = where + "unknown key or empty value: " + key;
            return false;
        }
    }
    return true;
}

bool AddDistributionOption(const std::string& value, bool restricted,
                           std::vector<DistributionLayout>* layoutEntries, std::string* error) {
    // A missing separator only leaves name, path or key empty, so the one test below catches it.
    // "Beta=data/beta.pak:beta.key" splits at the first '=' and the last ':' into Beta,
    // data/beta.pak and beta.key.
    const size_t equals = value.find('=');
    std::string name = equals == std::string::npos ? "" : value.substr(0, equals);
    std::string path = equals == std::string::npos ? "" : value.substr(equals + 1);
    std::string key;
    if (restricted) {
        const size_t colon = path.rfind(':');
        key = colon == std::string::npos ? "" : NormalPath(path.substr(colon + 1));
        path = colon == std::string::npos ? "" : path.substr(0, colon);
    }
    path = NormalPath(path);
    if (!ValidName(name) || path.empty() || (restricted && key.empty())) {
        *error = restricted ? "--restricted takes NAME=PATH:KEYFILE" : "--optional takes NAME=PATH";
        return false;
    }
    DistributionLayout* layoutEntry = FindOrAdd(layoutEntries, name);
    layoutEntry->paths.push_back(path);
    if (restricted) {
        layoutEntry->restrictedFile = key;
    } else {
        layoutEntry->optional = true;
    }
    return true;
}

int DistributionOf(const std::vector<DistributionLayout>& layoutEntries, const std::string& path) {
    const std::string folded = FoldCase(path);
    int best = -1;
    size_t bestLength = 0;
    for (size_t i = 0; i < layoutEntries.size(); ++i) {
        for (const std::string& prefix : layoutEntries[i].paths) {
            const std::string foldedPrefix = FoldCase(prefix);
            // The '/' after the prefix keeps "data" from holding database/a.pak.
            const bool holds = folded == foldedPrefix ||
                               (folded.size() > foldedPrefix.size() &&
                                folded.compare(0, foldedPrefix.size(), foldedPrefix) == 0 &&
                                folded[foldedPrefix.size()] == '/');
            // With "data" in one entry and "data/beta.pak" in another, that file goes to the
            // second, 13 characters against 4. On equal lengths the later entry wins because of
            // >=.
            if (holds && prefix.size() >= bestLength) {
                best = static_cast<int>(i);
                bestLength = prefix.size();
            }
        }
    }
    return best;
}

}  // namespace publish
