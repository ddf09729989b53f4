/*
 * Decides whether two paths of a run lead to the same file. sameFileConflict() identifies every
 * path first, then compares each with those before it and stops at the first clash. Two inputs may
 * share a file; a pair with an output in it may not.
 */
#include "common/file_roles.h"

#include <filesystem>
#include <sys/stat.h>

namespace ov {

namespace {

struct Identity {
    bool exists = false, regular = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name; // normalised absolute name
};

Identity identify(const std::string& path) {
    Identity id;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.regular = S_ISREG(st.st_mode);
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    // A dangling link names the file it would create: its target.
    std::error_code ec;
    std::filesystem::path named = path;
    // The hop limit ends a cycle of links. A relative target is taken from its link's directory: a
    // link /tmp/out to data/x leads to /tmp/data/x.
    for (int hops = 0; !id.exists && hops < 40 && std::filesystem::is_symlink(named, ec); ++hops) {
        const std::filesystem::path to = std::filesystem::read_symlink(named, ec);
        if (ec) break;
        named = to.is_absolute() ? to : named.parent_path() / to;
    }
    const std::filesystem::path canon = std::filesystem::weakly_canonical(named, ec);
    id.name =
        ec ? std::filesystem::absolute(named, ec).lexically_normal().string() : canon.string();
    return id;
}

bool sameFile(const Identity& a, const Identity& b) {
    // Hard links share device and inode, so they count as one file under different names. An
    // existing file and a missing one do not match.
    if (a.exists && b.exists) return a.regular && b.regular && a.dev == b.dev && a.ino == b.ino;
    return !a.exists && !b.exists && a.name == b.name;
}

} // namespace

std::string sameFileConflict(const std::vector<FileRole>& files) {
    std::vector<Identity> ids;
    for (const FileRole& f : files)
        ids.push_back(identify(f.path));
    for (size_t j = 0; j < files.size(); ++j) {
        for (size_t i = 0; i < j; ++i) {
            if (!files[i].output && !files[j].output) continue;
            if (!sameFile(ids[i], ids[j])) continue;
            return std::string("the ") + files[j].role + " " + files[j].path +
                   " is the same file as the " + files[i].role + " " + files[i].path +
                   "; nothing was written";
        }
    }
    return "";
}

} // namespace ov
