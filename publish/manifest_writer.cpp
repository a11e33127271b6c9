/*
 * Turns a ManifestModel into the manifest's XML text and holds the conversions its fields need:
 * XML and URL escaping, version numbers, time stamps and the test for mirror addresses.
 * ManifestXml sorts the flat file list into one directory tree per distribution and one for the
 * product, and WriteDirectory prints each tree recursively. Where a name needs both escapes, the
 * URL one comes first. The same model must give the same bytes, because the publisher names the
 * plain layout's release folder from a hash of this text.
 */
#include "publish/manifest_writer.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "platform/thread.h"

namespace publish {
namespace {

// prefix/name, or name alone at the top.
std::string ChildPath(const std::string& prefix, const std::string& name) {
    if (prefix.empty()) {
        return name;
    }
    std::string path = prefix;
    path += '/';
    path += name;
    return path;
}

// The engine converts manifest times in 32-bit calendar seconds in the player's zone (up to 14
// hours either way) and subtracts 8 hours when it stamps a file: keep clear of both ends.
constexpr int64_t kEarliestTime = 315532800;               // 1980-01-01 00:00:00 UTC
// 2147483647 - 172800 = 2147310847. The 14 zone hours and the 8 subtracted hours make 22 at most,
// so two days leave room.
constexpr int64_t kLatestTime = 0x7FFFFFFFll - 2 * 86400;  // two days before 2038-01-19

// Holds pointers into the model's file list, so the model must stay alive and unchanged while a
// tree is in use. The map makes the order of directories independent of the order of files.
struct DirectoryTree {
    std::map<std::string, DirectoryTree> directories;  // by name, byte order
    std::vector<const ManifestFile*> files;
};

std::string Indent(int depth) {
    return std::string(static_cast<size_t>(depth) * 2, ' ');
}

std::string FileName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Name and, where the name must be escaped for its URL, the real name as LocalName.
std::string NameAttributes(const std::string& name, const std::string& localName) {
    // "50%.txt" gives Name="50%25.txt" LocalName="50%.txt". A localName that is set stands in for
    // the tree's name.
    const std::string remote = UrlName(name);
    std::string text = "Name=\"" + XmlAttribute(remote) + "\"";
    const std::string& local = !localName.empty() ? localName : name;
    if (local != remote) {
        text += " LocalName=\"" + XmlAttribute(local) + "\"";
    }
    return text;
}

void WriteFile(const ManifestFile& file, int depth, std::string* out) {
    if (file.deleted) {
        *out += Indent(depth) + "<File " + NameAttributes(FileName(file.path), file.localName) +
                " Delete=\"true\"/>\n";
        return;
    }
    *out += Indent(depth) + "<File " + NameAttributes(FileName(file.path), file.localName);
    // remoteDirectory must arrive already URL-escaped, since only XML escaping is added here; a
    // delta's filePath gets both below.
    if (!file.remoteDirectory.empty()) {
        *out += " RemotePath=\"" + XmlAttribute(file.remoteDirectory) + "\"";
    }
    // CRCs in their signed form, as the engine prints them in its log.
    *out += " TotalSize=\"" + std::to_string(file.size) + "\" DownloadSize=\"" +
            std::to_string(file.downloadSize) + "\" TimeStamp=\"" + file.timeStamp + "\" CRC=\"" +
            std::to_string(static_cast<int32_t>(file.crc)) + "\"";
    if (!file.sha256.empty()) {
        *out += " SHA256=\"" + file.sha256 + "\"";
    }
    if (!file.compressed) {
        *out += " Compressed=\"false\"";
    }
    if (file.deltas.empty()) {
        *out += "/>\n";
        return;
    }
    *out += ">\n";
    // Offers keep their list order, because the engine takes the first whose CRC matches. An old
    // CRC of 0xFFFFFFFF is printed as -1.
    for (const DeltaOffer& delta : file.deltas) {
        *out +=
            Indent(depth + 1) + "<DeltaFile FilePath=\"" + XmlAttribute(UrlName(delta.filePath)) +
            "\" DownloadSize=\"" + std::to_string(delta.downloadSize) + "\" TotalSize=\"" +
            std::to_string(delta.totalSize) + "\" CRC=\"" +
            std::to_string(static_cast<int32_t>(delta.oldCrc)) + "\"" +
            (delta.format.empty() ? "" : " Format=\"" + XmlAttribute(delta.format) + "\"") + "/>\n";
    }
    *out += Indent(depth) + "</File>\n";
}

// path: the directory's path in the tree. A directory's remote path is composed from its real
// name, so one whose name must be escaped carries its whole escaped remote path, from which its
// children compose theirs.
void WriteDirectory(const DirectoryTree& tree, const std::string& path, int depth,
                    std::string* out) {
    for (const ManifestFile* file : tree.files) {
        WriteFile(*file, depth, out);
    }
    for (const auto& [name, child] : tree.directories) {
        const std::string childPath = ChildPath(path, name);
        *out += Indent(depth) + "<Directory Name=\"" + XmlAttribute(name) + "\"";
        if (UrlName(name) != name) {
            // The whole path is escaped, not just this name: "maps/100%" becomes "maps\100%25".
            // Name keeps the real spelling, unlike a File's Name.
            std::string remote = UrlName(childPath);
            for (char& c : remote) {
                c = c == '/' ? '\\' : c;
            }
            *out += " RemotePath=\"" + XmlAttribute(remote) + "\"";
        }
        *out += ">\n";
        WriteDirectory(child, childPath, depth + 1, out);
        *out += Indent(depth) + "</Directory>\n";
    }
}

// Directories are created only on the way to a file, so a tree has no empty ones, and a directory
// whose files are split between distributions appears in each of their trees.
DirectoryTree TreeOf(const ManifestModel& model, int distribution) {
    DirectoryTree root;
    for (const ManifestFile& file : model.files) {
        if (file.distribution != distribution) {
            continue;
        }
        DirectoryTree* node = &root;
        size_t start = 0;
        for (size_t slash; (slash = file.path.find('/', start)) != std::string::npos;
             start = slash + 1) {
            node = &node->directories[file.path.substr(start, slash - start)];
        }
        node->files.push_back(&file);
    }
    return root;
}

}  // namespace

// One pass over the bytes, so the '&' of an entity just written is not escaped again, and UTF-8
// bytes beyond ASCII go through unchanged. A second call on the result would double the escapes.
std::string XmlAttribute(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Since '%' is escaped too, a file really named "a%23" becomes "a%2523" and stays distinct from
// "a#", which becomes "a%23". Slashes are left alone, so whole paths can be passed.
std::string UrlName(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c == '%') {
            out += "%25";
        } else if (c == '#') {
            out += "%23";
        } else {
            out += c;
        }
    }
    return out;
}

std::string FromUrlName(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        // compare clips at the end of the string, so a short tail just does not match. Skipping
        // the matched characters keeps "%2523" from being decoded twice: it yields "%23".
        if (name.compare(i, 3, "%25") == 0 || name.compare(i, 3, "%23") == 0) {
            out += name[i + 2] == '5' ? '%' : '#';
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

bool EncodeVersion(const std::string& version, int32_t* encoded) {
    int32_t value = 0;
    int parts = 0;
    size_t start = 0;
    while (true) {
        const size_t dot = version.find('.', start);
        const std::string part = version.substr(start, dot - start);
        // Three parts of at most three digits keep the value at or below 999999999, inside
        // int32_t. The empty test refuses "", "1..2" and "1." before std::stoi could throw.
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string::npos || ++parts > 3) {
            return false;
        }
        value = value * 1000 + std::stoi(part);
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    // Missing parts count as zero: "1.2" is 1002 after the loop and 1002000 here, the same as
    // "1.2.0".
    for (; parts < 3; ++parts) {
        value *= 1000;
    }
    *encoded = value;
    return true;
}

std::string ManifestTimeStamp(int64_t lastWrite) {
    std::tm fields{};
    if (lastWrite < kEarliestTime || lastWrite > kLatestTime ||
        !platform::UniversalTime(lastWrite, &fields)) {
        return "";
    }
    char text[64];
    // Fields are not zero-padded: 315532800 gives "1980:1:1:0:0:0".
    std::snprintf(text, sizeof text, "%d:%d:%d:%d:%d:%d", fields.tm_year + 1900, fields.tm_mon + 1,
                  fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    return text;
}

bool IsMirrorUrl(const std::string& url) {
    std::string rest;
    // A URL with neither scheme leaves rest empty, and the empty host is refused below.
    for (const char* scheme : {"http://", "https://"}) {
        if (url.rfind(scheme, 0) == 0) {
            rest = url.substr(std::string(scheme).size());
        }
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    const size_t colon = rest.rfind(':');
    const std::string host = rest.substr(0, colon);
    if (host.empty() || host.find_first_of("/\\?#@ \t\"<>&") != std::string::npos) {
        return false;
    }
    if (colon == std::string::npos) {
        return true;
    }
    const std::string port = rest.substr(colon + 1);
    // The length and digit tests run first so that std::stoi gets a number it can hold.
    return !port.empty() && port.size() <= 5 &&
           port.find_first_not_of("0123456789") == std::string::npos && std::stoi(port) >= 1 &&
           std::stoi(port) <= 65535;
}

std::string ManifestXml(const ManifestModel& model) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<HaldenPatcher Version=\"" + std::to_string(model.version) + "\">\n";
    out += "  <Product Name=\"" + XmlAttribute(model.product) + "\">\n";
    // Patchers that know no mirrors skip an element of a name they do not know.
    for (const std::string& mirror : model.mirrors) {
        out += "    <Mirror URL=\"" + XmlAttribute(mirror) + "\"/>\n";
    }
    // Distributions first: the close-out walk reaches child distributions only through a
    // distribution that comes before the product's own files.
    for (size_t i = 0; i < model.distributions.size(); ++i) {
        // i is matched against each file's distribution, so this must be the list, in the same
        // order, that DistributionOf was given.
        const DistributionLayout& layoutEntry = model.distributions[i];
        out += "    <Distribution Name=\"" + XmlAttribute(layoutEntry.name) + "\"";
        if (!layoutEntry.title.empty()) {
            out += " Title=\"" + XmlAttribute(layoutEntry.title) + "\"";
        }
        if (layoutEntry.optional) {
            out += " Optional=\"true\"";
        }
        if (!layoutEntry.restrictedFile.empty()) {
            std::string key = layoutEntry.restrictedFile;
            for (char& c : key) {
                c = c == '/' ? '\\' : c;
            }
            out += " Restricted=\"true\" RestrictedFile=\"" + XmlAttribute(key) + "\"";
        }
        out += ">\n";
        WriteDirectory(TreeOf(model, static_cast<int>(i)), "", 3, &out);
        out += "    </Distribution>\n";
    }
    for (const ManifestChanges& changes : model.changes) {
        out += "    <Changes RemotePath=\"" + XmlAttribute(changes.remotePath) +
               "\" Compressed=\"true\" Version=\"" + std::to_string(changes.version) +
               "\" DownloadSize=\"" + std::to_string(changes.size) + "\"" +
               (changes.sha256.empty() ? "" : " SHA256=\"" + changes.sha256 + "\"") + "/>\n";
    }
    // -1 gathers the files that no distribution claimed. A file whose index is neither -1 nor a
    // position in the list would be written nowhere.
    WriteDirectory(TreeOf(model, -1), "", 2, &out);
    out += "  </Product>\n</HaldenPatcher>\n";
    return out;
}

}  // namespace publish
