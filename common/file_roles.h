// The files of one run in their roles (inputs and outputs), checked before
// anything is written: no output may be an input or another output.
#pragma once

#include <string>
#include <vector>

namespace ov {

struct FileRole {
    std::string path;
    const char* role; // as the usage line names it, e.g. "database.idx"
    bool output;
};

// Two paths name the same file when they are the same regular file (device
// and inode) or, for a file that does not exist yet, the same normalised
// name. Returns one line naming both paths and roles for the first output
// that meets an earlier file, or an empty string when all are distinct.
// Devices and FIFOs are never the same file as anything.
std::string sameFileConflict(const std::vector<FileRole>& files);

} // namespace ov
