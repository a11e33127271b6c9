// Placeholder bodies of the file operations that the checks, the download and the delta
// patching define in their own files; each entry goes away when the real one lands.
// ParseTimeStamp is complete: the attribute parser needs it now.
#include <ctime>

#include "patcher/files/file_node.h"
#include "platform/thread.h"

// Leaves the node as parsed: nothing is found to differ until the checks exist.
void FileNode::ScanFile(const char*) {}

bool FileNode::CheckCrc(const char*) {
    return false;
}

int FileNode::ApplyDelta(bool, const char*) {
    return 20;
}

int FileNode::Download(uint32_t, Distribution*, const char*) {
    return 0;
}

int64_t FileNode::ParseTimeStamp(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    constexpr int kMaxDigits = 7;
    int fields[6] = {-1, -1, -1, -1, -1, -1};  // year, month, day, hour, minute, second
    int filled = 0;
    int number = 0;
    int digits = 0;
    for (const char* p = text; *p; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (digits < kMaxDigits) {
                number = number * 10 + (*p - '0');
                ++digits;
            }
        } else if (*p == ':') {
            if (filled < 6) {
                fields[filled++] = number;
            }
            number = 0;
            digits = 0;
        }
    }
    if (fields[5] == -1 && digits > 0 && filled < 6) {
        fields[5] = number;
    }
    std::tm broken{};
    broken.tm_year = fields[0] == -1 ? -1 : fields[0] - 1900;
    broken.tm_mon = fields[1] == -1 ? -1 : fields[1] - 1;
    broken.tm_mday = fields[2];
    broken.tm_hour = fields[3];
    broken.tm_min = fields[4];
    broken.tm_sec = fields[5];
    broken.tm_isdst = 0;
    return platform::MakeTime(&broken);
}
