// Files the recorder replaces whole (pages, metrics, its state): a reader
// sees the old file or the new one, nothing planted at the temporary name
// is written through, and a failure leaves the old file and no leftover.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errors.h"
#include "recorder/files.h"
#include "testutil.h"

using namespace recorder;

namespace {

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
