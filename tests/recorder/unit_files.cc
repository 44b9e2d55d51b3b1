// Every file the recorder opens of its own accord, with something else at
// its path: a FIFO (whose open would block until a writer came, where no
// stop signal reaches the program), a directory, a symbolic link. Each
// opener returns at once, names what it found and leaves it as it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "errors.h"
#include "recorder/daemon_conf.h"
#include "recorder/files.h"
#include "recorder/lock.h"
#include "recorder/settings.h"
#include "testutil.h"

using namespace recorder;

namespace {

struct Opener {
    const char* name;
    bool follows_links;  // a link to a regular file is read (as the daemon reads its configuration)
    std::function<bool(const std::string& path, std::string& err)> open;
};

const Opener kOpeners[] = {
    {"daemon_config", true,
     [](const std::string& p, std::string& err) {
         std::string text;
         return read_daemon_config(p, text, err);
     }},
    {"settings", true,
     [](const std::string& p, std::string& err) {
         Settings s;
         return load_settings(p, s, err);
     }},
    {"lock_file", false,
     [](const std::string& p, std::string& err) {
         int fd = -1;
         bool ok = take_lock(p, fd, err);
         if (ok) close(fd);
         return ok;
     }},
    {"open_regular", true,
     [](const std::string& p, std::string& err) {
         int fd = -1;
         bool ok = open_regular(p, false, fd, err);
         if (ok) close(fd);
         return ok;
     }},
};

struct Thing {
    const char* name;
    void (*make)(const std::string& path, const std::string& target);
    const char* said;  // in the message
};

const Thing kThings[] = {
    {"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
     "a FIFO, not a regular file: left alone"},
    {"directory", [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
     "not a regular file"},
    {"link_to_a_fifo",
     [](const std::string& p, const std::string& t) {
         ASSERT_EQ(mkfifo(t.c_str(), 0644), 0);
         ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0);
     },
     ""},
};

TEST(OddFiles, EveryOpenerReturnsAtOnceAndLeavesItAlone) {
    for (const Opener& o : kOpeners)
        for (const Thing& t : kThings) {
            SCOPED_TRACE(std::string(o.name) + " at a " + t.name);
            TempDir dir;
            const std::string path = dir.file("file"), target = dir.file("target");
            t.make(path, target);
            struct stat before;
            ASSERT_EQ(lstat(path.c_str(), &before), 0);
            const auto start = std::chrono::steady_clock::now();
            std::string err = error_of([&](std::string& e) { return o.open(path, e); });
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
            EXPECT_NE(err, "");
            EXPECT_NE(err.find(path), std::string::npos) << err;
            EXPECT_NE(err.find(t.said), std::string::npos) << err;
            struct stat after;
            ASSERT_EQ(lstat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "left where it stood";
            EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        }
}

TEST(OddFiles, ALinkToARegularFileIsFollowedOnlyWhereTheDaemonFollowsIt) {
    for (const Opener& o : kOpeners) {
        SCOPED_TRACE(o.name);
        TempDir dir;
        write_text(dir.file("real"), "# nothing\n");
        ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
        std::string err = error_of([&](std::string& e) { return o.open(dir.file("link"), e); });
        EXPECT_EQ(err.empty(), o.follows_links) << err;
        EXPECT_EQ(read_file(dir.file("real")), "# nothing\n");
    }
}

// What stands at a path, without any effect on it.
TEST(OddFiles, LookAtNamesWhatStandsThere) {
    TempDir dir;
    write_text(dir.file("plain"), "x");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.file("none").c_str(), dir.file("dangling").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("plain").c_str(), dir.file("link").c_str()), 0);
    struct Case {
        const char* name;
        Found found;
        const char* what;
    } cases[] = {
        {"plain", Found::Regular, ""},         {"link", Found::Regular, ""},
        {"none", Found::Missing, "No such file or directory"},
        {"fifo", Found::Other, "a FIFO"},       {"dir", Found::Other, "a directory"},
        {"dangling", Found::Other, "a dangling symbolic link"},
    };
    for (const Case& c : cases) {
        std::string what;
        EXPECT_EQ(look_at(dir.file(c.name), what), c.found) << c.name;
        EXPECT_EQ(what, c.what) << c.name;
    }
}

// The temporary name of a file written whole: whatever stands there goes
// first (a link is not followed, a FIFO not opened); what cannot go fails
// the write, and the file in place stays.
TEST(WriteWhole, WhateverStandsAtTheTemporaryNameIsNotFollowed) {
    TempDir dir, elsewhere;
    write_text(elsewhere.file("target"), "keep\n");
    ASSERT_EQ(symlink(elsewhere.file("target").c_str(), dir.file(".a.html.tmp").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file(".b.html.tmp").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.file(".c.html.tmp").c_str(), 0755), 0);
    write_text(dir.file("c.html"), "old\n");
    for (const char* n : {"a.html", "b.html"}) {
        EXPECT_EQ(error_of([&](std::string& e) { return write_file_atomic(dir.path, n, "new\n", e); }), "") << n;
        EXPECT_EQ(read_file(dir.file(n)), "new\n") << n;
    }
    EXPECT_EQ(read_file(elsewhere.file("target")), "keep\n");
    EXPECT_EQ(error_of([&](std::string& e) { return write_file_atomic(dir.path, "c.html", "new\n", e); }),
              dir.file(".c.html.tmp") + ": a directory stands there");
    EXPECT_EQ(read_file(dir.file("c.html")), "old\n");
}

// The default lock_file lies under /run/quillbrix-rrd, which only the
// service or root can make: run by hand the lock goes beside the RRD files.
TEST(LockPlace, TheDefaultFallsBackToTheStateDirectory) {
    TempDir dir;
    std::string path, why;
    // A directory that can be made: made, and the lock is there.
    EXPECT_TRUE(lock_place(dir.file("run/x/rrd.lock"), true, dir.file("rrd"), path, why));
    EXPECT_EQ(path, dir.file("run/x/rrd.lock"));
    struct stat st;
    EXPECT_EQ(stat(dir.file("run/x").c_str(), &st), 0);
    // One that cannot (no directory can be made in /proc, not even by root).
    EXPECT_FALSE(lock_place("/proc/none/quillbrix-rrd.lock", true, dir.file("rrd"), path, why));
    EXPECT_EQ(path, dir.file("rrd") + "/quillbrix-rrd.lock");
    EXPECT_EQ(why.rfind("lock_file: /proc/none: ", 0), 0u) << why;
    EXPECT_NE(why.find("; the lock is " + path + " instead"), std::string::npos) << why;
    // A lock_file of one's own choice is not moved: its own error follows.
    EXPECT_TRUE(lock_place("/proc/none/my.lock", false, dir.file("rrd"), path, why));
    EXPECT_EQ(path, "/proc/none/my.lock");
}

// Files replaced whole (pages, metrics, the state): nothing planted at the
// temporary name is written through; a failure keeps the old file.
struct Replace : ::testing::Test {
    TempDir dir;
    std::string path = dir.file("quill.prom"), tmp = dir.file(".quill.prom.tmp");
};

TEST_F(Replace, ThroughTheTemporaryNameIntoPlace) {
    for (bool durable : {false, true}) {
        std::string text = durable ? "durable\n" : "plain\n";
        EXPECT_EQ(error_of([&](std::string& e) { return replace_file(path, text, durable, e); }), "");
        EXPECT_EQ(read_file(path), text);
        EXPECT_FALSE(file_exists(tmp));
    }
}

TEST_F(Replace, WhatStandsAtTheTemporaryNameIsNeverWrittenThrough) {
    std::string victim = dir.file("victim");
    write_text(victim, "keep\n");
    ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
    EXPECT_EQ(error_of([&](std::string& e) { return replace_file(path, "new\n", false, e); }), "");
    EXPECT_EQ(read_file(victim), "keep\n");
    EXPECT_EQ(read_file(path), "new\n");
}

TEST_F(Replace, AFailureKeepsTheOldFileAndLeavesNoTemporary) {
    write_text(path, "old\n");
    // A directory at the temporary name: it cannot be unlinked nor opened.
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    std::string err = error_of([&](std::string& e) { return replace_file(path, "new\n", false, e); });
    EXPECT_NE(err.find(tmp), std::string::npos) << err;
    EXPECT_EQ(read_file(path), "old\n");
    rmdir(tmp.c_str());
    // A directory at the name itself: the rename fails.
    std::string d = dir.file("adir");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    write_text(d + "/x", "x");
    err = error_of([&](std::string& e) { return replace_file(d, "new\n", false, e); });
    EXPECT_NE(err.find(d), std::string::npos) << err;
    EXPECT_FALSE(file_exists(dir.file(".adir.tmp")));
}

}  // namespace
