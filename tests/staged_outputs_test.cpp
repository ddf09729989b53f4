// StagedOutputs: outputs put into place all or nothing, temporaries that a
// killed process left removed by the next run, and existing outputs that
// keep their mode and their links.
#include "common/staged_outputs.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ov::test {
namespace {

std::string contents(const fs::path& p) {
    return readAll(p);
}

// The names of the directory's hidden files.
std::vector<std::string> hiddenFiles(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string()[0] == '.') names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Stages every path and writes "new <name>" to its temporary.
void stageAndWrite(StagedOutputs& out, const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
        std::string error;
        ASSERT_TRUE(out.stage(p, error)) << error;
        writeFile(out.writePath(out.size() - 1), "new " + fs::path(p).filename().string());
    }
}

// A process id that no process has: a child that has ended and been reaped.
pid_t deadPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

bool chattr(const char* flag, const std::string& path) {
    const std::string cmd = std::string("chattr ") + flag + " '" + path + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// Three outputs, each holding its old file, the last of which cannot be
// replaced when the outputs are put into place: every old file stays, byte
// for byte, and no temporary is left.
class FailedCommit : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"a.idb", "a.idx", "a.acc"})
            paths.push_back(dir.write(name, std::string("old ") + name));
    }
    void expectOldFiles(bool ok, const std::string& error) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.rfind(paths[2] + ": cannot be replaced: ", 0), 0u) << error;
        for (const std::string& p : paths)
            EXPECT_EQ(contents(p), "old " + fs::path(p).filename().string());
        EXPECT_EQ(hiddenFiles(dir.root()), std::vector<std::string>{});
    }
    TempDir dir;
    std::vector<std::string> paths;
};

TEST_F(FailedCommit, ImmutableLastFileKeepsEveryOldFile) {
    if (!chattr("+i", paths[2])) GTEST_SKIP() << "chattr +i is not available on this file system";
    std::string error;
    bool ok;
    {
        StagedOutputs out(false);
        stageAndWrite(out, paths);
        ok = out.commit(error);
    }
    chattr("-i", paths[2]);
    expectOldFiles(ok, error);
}

// The last output's place taken by a directory after it was staged.
TEST_F(FailedCommit, DirectoryInTheLastPlaceKeepsEveryOldFile) {
    std::string error;
    bool ok;
    {
        StagedOutputs out(false);
        stageAndWrite(out, paths);
        fs::remove(paths[2]);
        fs::create_directory(paths[2]);
        ok = out.commit(error);
    }
    fs::remove(paths[2]);
    writeFile(paths[2], "old a.acc");
    expectOldFiles(ok, error);
}

// A shared sticky directory where another user owns the last file: the user
// running may create files there but not replace that one.
TEST_F(FailedCommit, LastFileOfAnotherUserInAStickyDirectoryKeepsEveryOldFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a part as another user";
    const uid_t nobody = 65534;
    ASSERT_EQ(chmod(dir.root().c_str(), 01777), 0);
    for (size_t i = 0; i < 2; ++i)
        ASSERT_EQ(chown(paths[i].c_str(), nobody, nobody), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(3);
        StagedOutputs out(false);
        std::string error;
        for (const std::string& p : paths) {
            if (!out.stage(p, error)) _exit(4);
            const int fd = open(out.writePath(out.size() - 1), O_WRONLY | O_TRUNC);
            if (fd < 0 || write(fd, "new", 3) != 3) _exit(5);
            close(fd);
        }
        _exit(out.commit(error)                                            ? 0
              : error.find("Operation not permitted") != std::string::npos ? 1
                                                                           : 6);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "0: replaced, 3-6: the setup failed";
    for (const std::string& p : paths)
        EXPECT_EQ(contents(p), "old " + fs::path(p).filename().string());
    EXPECT_EQ(hiddenFiles(dir.root()), std::vector<std::string>{});
}

TEST(StagedOutputs, CommitReplacesEveryOutputAndLeavesNoHiddenFile) {
    TempDir dir;
    const std::string old = dir.write("a.idb", "old"), fresh = dir.path("a.idx");
    StagedOutputs out(false);
    stageAndWrite(out, {old, fresh});
    std::string error;
    ASSERT_TRUE(out.commit(error)) << error;
    EXPECT_EQ(contents(old), "new a.idb");
    EXPECT_EQ(contents(fresh), "new a.idx");
    EXPECT_EQ(hiddenFiles(dir.root()), std::vector<std::string>{});
}

// Hidden files of the outputs left by a killed run are removed when the
// same output is staged again, unless their process is still alive; the
// hidden files of other outputs, and other hidden names, stay.
TEST(StagedOutputs, LeftoversOfEndedProcessesAreRemoved) {
    TempDir dir;
    const std::string dead = std::to_string(deadPid()), live = std::to_string(getppid());
    const std::vector<std::string> removed = {
        ".a.idb.tmp" + dead + ".0", ".a.idb.tmp" + dead + ".7", ".a.idb.old" + dead + ".0"};
    const std::vector<std::string> kept = {
        ".a.idb.tmp" + live + ".0", // its process runs
        ".a.idx.tmp" + dead + ".0", // another output's
        ".a.idb.tmp" + dead,        // not a name the outputs use
        ".a.idb.tmpx.0",
        ".a.idb.tmp" + dead + ".0x",
    };
    for (const auto& names : {removed, kept})
        for (const std::string& n : names)
            dir.write(n, "left");
    StagedOutputs out(false);
    std::string error;
    ASSERT_TRUE(out.stage(dir.path("a.idb"), error)) << error;
    for (const std::string& n : removed)
        EXPECT_FALSE(fs::exists(dir / n)) << n;
    for (const std::string& n : kept)
        EXPECT_TRUE(fs::exists(dir / n)) << n;
    // The temporary carries the process id, so that a later run can tell.
    EXPECT_EQ(fs::path(out.writePath(0)).filename().string(),
              ".a.idb.tmp" + std::to_string(getpid()) + ".0");
}

// An existing output keeps what it is: its mode, a link stays a link (also
// a dangling one: its target is written), a device is written directly.
TEST(StagedOutputs, ExistingOutputsKeepTheirModeAndLinks) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> make; // makes dir/out
        const char* target;                       // the file that gets the data
        mode_t mode;                              // of target afterwards
    };
    const Case cases[] = {
        {"mode 600",
         [](const TempDir& d) {
             d.write("out", "old");
             chmod(d.path("out").c_str(), 0600);
         },
         "out", 0600},
        {"mode 640",
         [](const TempDir& d) {
             d.write("out", "old");
             chmod(d.path("out").c_str(), 0640);
         },
         "out", 0640},
        {"mode 444: the temporary can still be written",
         [](const TempDir& d) {
             d.write("out", "old");
             chmod(d.path("out").c_str(), 0444);
         },
         "out", 0444},
        {"link to a file",
         [](const TempDir& d) {
             d.write("real", "old");
             chmod(d.path("real").c_str(), 0600);
             fs::create_symlink("real", d / "out");
         },
         "real", 0600},
        {"link to a link in another directory",
         [](const TempDir& d) {
             fs::create_directory(d / "sub");
             d.write("sub/real", "old");
             fs::create_symlink("real", d / "sub/link");
             fs::create_symlink(d / "sub/link", d / "out");
         },
         "sub/real", 0},
        {"dangling link",
         [](const TempDir& d) {
             fs::create_directory(d / "sub");
             fs::create_symlink("sub/missing", d / "out");
         },
         "sub/missing", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir);
        const bool link = fs::is_symlink(dir / "out");
        {
            StagedOutputs out(false);
            std::string error;
            ASSERT_TRUE(out.stage(dir.path("out"), error)) << error;
            if (c.mode) { // while it is written, the data of a file is its owner's alone
                struct stat tmp;
                ASSERT_EQ(stat(out.writePath(0), &tmp), 0);
                EXPECT_EQ(tmp.st_mode & 07777, 0600u);
            }
            FILE* f = fopen(out.writePath(0), "wb");
            ASSERT_NE(f, nullptr);
            fputs("new", f);
            fclose(f);
            ASSERT_TRUE(out.commit(error)) << error;
        }
        EXPECT_EQ(fs::is_symlink(dir / "out"), link);
        EXPECT_EQ(contents(dir / c.target), "new");
        struct stat st;
        ASSERT_EQ(stat((dir / c.target).c_str(), &st), 0);
        if (c.mode) {
            EXPECT_EQ(st.st_mode & 07777, c.mode);
        }
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    // A device is written in place and stays a device.
    StagedOutputs out(false);
    std::string error;
    ASSERT_TRUE(out.stage("/dev/null", error)) << error;
    EXPECT_STREQ(out.writePath(0), "/dev/null");
    EXPECT_TRUE(out.commit(error)) << error;
}

TEST(StagedOutputs, LinkLoopIsRefused) {
    TempDir dir;
    fs::create_symlink("b", dir / "a");
    fs::create_symlink("a", dir / "b");
    StagedOutputs out(false);
    std::string error;
    EXPECT_FALSE(out.stage(dir.path("a"), error));
    EXPECT_EQ(error, dir.path("a") + ": " + strerror(ELOOP));
    EXPECT_EQ(hiddenFiles(dir.root()), std::vector<std::string>{});
}

TEST(StagedOutputs, MessagesNameTheOutputNotItsTemporary) {
    TempDir dir;
    StagedOutputs out(false);
    std::string error;
    ASSERT_TRUE(out.stage(dir.path("a.idb"), error)) << error;
    EXPECT_EQ(out.outputNamed(out.writePath(0)), dir.path("a.idb"));
    EXPECT_EQ(out.outputNamed("db.txt"), "db.txt");
}

} // namespace
} // namespace ov::test
