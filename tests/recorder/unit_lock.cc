// The single-instance lock: refused while held, handed on across an exec
// of the program's own image and taken over there, never let go in between;
// and the sweep that keeps every other descriptor from crossing the exec.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "recorder/lock.h"
#include "recorder/reexec.h"
#include "testutil.h"

using namespace recorder;

namespace {

bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Whether another open file description could take the lock now.
bool free_for_others(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool got = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return got;
}

struct Lock : ::testing::Test {
    TempDir dir;
    std::string path = dir.file("lock");
    std::string err;
    ~Lock() override { unsetenv(kLockFdVar); }
};

TEST_F(Lock, HeldAgainstASecondTaker) {
    int fd = -1;
    ASSERT_TRUE(take_lock(path, fd, err)) << err;
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(cloexec(fd));
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
    int second = -1;
    EXPECT_FALSE(take_lock(path, second, err));
    EXPECT_EQ(second, -1);
    EXPECT_EQ(err, "another quillbrix-rrd runs already (it holds " + path + ")");
    close(fd);
    EXPECT_TRUE(free_for_others(path));
}

TEST_F(Lock, HandedOnAndTakenOverWithoutALapse) {
    int fd = -1;
    ASSERT_TRUE(take_lock(path, fd, err)) << err;
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(lock_hand_on(fd, err)) << err;
    EXPECT_FALSE(cloexec(fd)) << "the descriptor must stay open across the exec";
    ASSERT_NE(getenv(kLockFdVar), nullptr);
    EXPECT_EQ(getenv(kLockFdVar), std::to_string(fd));
    EXPECT_FALSE(free_for_others(path));

    // As the new image's start does it.
    int again = -1;
    EXPECT_TRUE(take_lock(path, again, err)) << err;
    EXPECT_EQ(again, fd);
    EXPECT_TRUE(cloexec(fd)) << "handed on once, not twice";
    EXPECT_EQ(getenv(kLockFdVar), nullptr);
    EXPECT_FALSE(free_for_others(path));
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n") << "written over, not after the old PID";
    close(fd);
}

TEST_F(Lock, AfterAFailedExecTheLockStaysTheProcesss) {
    int fd = -1;
    ASSERT_TRUE(take_lock(path, fd, err)) << err;
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(lock_hand_on(fd, err)) << err;
    lock_keep(fd);
    EXPECT_TRUE(cloexec(fd));
    EXPECT_EQ(getenv(kLockFdVar), nullptr);
    EXPECT_FALSE(free_for_others(path));
    close(fd);
}

// What the variable may name that is not the lock: nothing is taken over,
// the lock is taken (or refused) as on a plain start.
struct Named {
    const char* name;
    const char* value;  // "OTHER": a descriptor open on another file
    bool held;          // another description holds the lock meanwhile
};

class LockVariable : public Lock, public ::testing::WithParamInterface<Named> {};

TEST_P(LockVariable, TakesNothingOverThatIsNotTheLock) {
    const Named& c = GetParam();
    int holder = -1;
    if (c.held) {
        holder = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    write_text(dir.file("other"), "x");
    int other = open(dir.file("other").c_str(), O_RDONLY);  // inheritable, as handed on
    ASSERT_GE(other, 3);
    std::string v = c.value == std::string("OTHER") ? std::to_string(other) : c.value;
    setenv(kLockFdVar, v.c_str(), 1);

    int fd = -1;
    const bool took = take_lock(path, fd, err);
    EXPECT_EQ(getenv(kLockFdVar), nullptr);
    if (c.held) {
        EXPECT_FALSE(took);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(err, "another quillbrix-rrd runs already (it holds " + path + ")");
    } else {
        EXPECT_TRUE(took) << err;
        EXPECT_GE(fd, 0);
        EXPECT_NE(fd, other);
        EXPECT_TRUE(cloexec(fd));
        EXPECT_FALSE(free_for_others(path));
    }
    // Left open, and not handed on to a further image.
    EXPECT_TRUE(is_open(other));
    if (v == std::to_string(other)) {
        EXPECT_TRUE(cloexec(other));
    }
    EXPECT_TRUE(is_open(2));
    if (fd >= 0) close(fd);
    close(other);
    if (holder >= 0) close(holder);
}

INSTANTIATE_TEST_SUITE_P(Values, LockVariable,
                         ::testing::Values(Named{"another_file", "OTHER", false},
                                           Named{"another_file_lock_held", "OTHER", true},
                                           Named{"standard_error", "2", false},
                                           Named{"not_open", "900", false},
                                           Named{"not_open_lock_held", "900", true},
                                           Named{"no_number", "3x", false},
                                           Named{"negative", "-4", false}),
                         [](const ::testing::TestParamInfo<Named>& i) { return i.param.name; });

TEST(ExecSweep, EveryDescriptorButTheKeptOneClosesOnExec) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    TempDir dir;
    write_text(dir.file("f"), "x");
    int f = open(dir.file("f").c_str(), O_RDONLY);
    int keep = open(dir.file("f").c_str(), O_RDONLY);
    ASSERT_GE(f, 0);
    ASSERT_GE(keep, 0);
    for (int fd : {p[0], p[1], f, keep}) ASSERT_FALSE(cloexec(fd));
    const int std_flags[3] = {fcntl(0, F_GETFD), fcntl(1, F_GETFD), fcntl(2, F_GETFD)};

    cloexec_all_but(keep);
    for (int fd : {p[0], p[1], f}) EXPECT_TRUE(cloexec(fd)) << fd;
    EXPECT_FALSE(cloexec(keep));
    for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(fcntl(fd, F_GETFD), std_flags[fd]) << "standard descriptor " << fd;
    for (int fd : {p[0], p[1], f, keep}) close(fd);
}

}  // namespace
