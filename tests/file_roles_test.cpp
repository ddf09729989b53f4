// sameFileConflict: two outputs, or an output and an input, that are one
// file under two names are refused before any work.
#include "common/file_roles.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov::test {
namespace {

// The links and files made here let the cases name one file by two different paths, both for files
// that exist and for outputs that do not exist yet.
TEST(SameFileConflict, OneFileUnderTwoNamesIsRefused) {
    TempDir dir;
    fs::create_directory(dir / "real");
    // A relative link target is resolved from the directory holding the link, so this points at
    // dir/real and alias/x.idb names the same place as real/x.idb.
    fs::create_directory_symlink("real", dir / "alias");
    dir.write("real/db.txt", "graphs");
    // Nothing creates real/new.idx, so the link dangles; the comparison has to follow it to a name
    // without a file behind it.
    fs::create_symlink("real/new.idx", dir / "dangling");
    fs::create_symlink("real/db.txt", dir / "link.txt");
    struct Case {
        const char* name;
        std::string a, b; // a an output or an input, b an output
        bool aOutput;
        bool conflict;
    } cases[] = {
        {"new files through a directory link", dir.path("real/x.idb"), dir.path("alias/x.idb"),
         true, true},
        {"new file and a dangling link to it", dir.path("real/new.idx"), dir.path("dangling"), true,
         true},
        {"input through a file link", dir.path("real/db.txt"), dir.path("link.txt"), false, true},
        {"input through a directory link", dir.path("real/db.txt"), dir.path("alias/db.txt"), false,
         true},
        {"two names with dots", dir.path("real/x.idb"), dir.path("real/../real/./x.idb"), true,
         true},
        {"two new files", dir.path("real/x.idb"), dir.path("alias/x.idx"), true, false},
        {"a dangling link and another file", dir.path("real/other"), dir.path("dangling"), true,
         false},
        {"devices are never the same file", "/dev/null", "/dev/null", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order of the list matters: the expected message names the later entry first, then
        // the earlier one it collides with. An empty string means no conflict.
        const std::string line =
            sameFileConflict({{c.a, "first", c.aOutput}, {c.b, "second", true}});
        if (c.conflict)
            EXPECT_EQ(line, "the second " + c.b + " is the same file as the first " + c.a +
                                "; nothing was written");
        else
            EXPECT_EQ(line, "");
    }
}

} // namespace
} // namespace ov::test
