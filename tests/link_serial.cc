// The serial line on a real pseudo-terminal: line settings as the adapter
// needs them, commands on the wire, reads that never wait, and the "??"
// handling with its limit.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sys.h"
#include "link/serial.h"
#include "testutil.h"

namespace {

// ---- line settings ------------------------------------------------------

struct SpeedCase {
    int baud;
    tcflag_t cflag;  // decimal, as the Linux terminal interface has them
};

class LineSettings : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(LineSettings, ReadBackFromTheTerminal) {
    Pty pty;
    int fd = open_serial(pty.path.c_str(), GetParam().baud);
    ASSERT_GE(fd, 0);

    termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_cflag, GetParam().cflag);
    EXPECT_EQ(serial_cflags(GetParam().baud), GetParam().cflag);
    EXPECT_EQ(t.c_lflag, static_cast<tcflag_t>(ICANON));
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_cc[VTIME], 50);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    for (int i = 0; i < NCCS; ++i) {
        if (i == VTIME) continue;
        EXPECT_EQ(t.c_cc[i], 0) << "c_cc[" << i << "]";
    }

    int fl = fcntl(fd, F_GETFL);
    EXPECT_TRUE(fl & O_NONBLOCK);
    EXPECT_EQ(fl & O_ACCMODE, O_RDWR);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(EverySpeed, LineSettings,
                         ::testing::Values(SpeedCase{300, 2231}, SpeedCase{1200, 2233}, SpeedCase{9600, 2237},
                                           SpeedCase{38400, 2239}, SpeedCase{115200, 6322},
                                           // a speed the adapter does not offer falls back to the default
                                           SpeedCase{4800, 2239}, SpeedCase{0, 2239}),
                         [](const ::testing::TestParamInfo<SpeedCase>& i) {
                             return "b" + std::to_string(i.param.baud);
                         });

TEST(OpenSerial, InputQueuedBeforeTheOpenIsDiscarded) {
    Pty pty;
    // The terminal is still in its default (canonical) mode here, so the
    // stale line is complete and waiting when the line is opened.
    int early = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(early, 0);
    pty.feed("stale\n", early);
    close(early);

    auto r = make_run();
    r->fd = open_serial(pty.path.c_str(), 38400);
    EXPECT_EQ(read_reply(*r), 0);
    close(r->fd);
}

TEST(OpenSerialDeathTest, DeviceThatCannotBeOpened) {
    EXPECT_EXIT(open_serial("/nonexistent/ttyUSB7", 38400), ::testing::ExitedWithCode(255),
                "/nonexistent/ttyUSB7: No such file or directory");
}

TEST(OpenSerialDeathTest, DeviceThatIsNoTerminal) {
    EXPECT_EXIT(open_serial("/dev/zero", 38400), ::testing::ExitedWithCode(255),
                "^/dev/zero: not a terminal, so not a serial line\n$");
}

// The line is this process's alone: flock against everyone, TIOCEXCL
// against further opens by anyone but root. Another descriptor of the same
// terminal that holds the lock keeps a second open_serial out.
TEST(OpenSerialDeathTest, LineHeldByAnotherDescriptor) {
    Pty pty;
    int fd = open_serial(pty.path.c_str(), 38400);
    ASSERT_GE(fd, 0);
    if (geteuid() != 0) {
        EXPECT_LT(open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), 0);
        EXPECT_EQ(errno, EBUSY);
    }
    EXPECT_EXIT(open_serial(pty.path.c_str(), 38400), ::testing::ExitedWithCode(255),
                "^" + pty.path + ": in use by another process, the line is taken exclusively\n$");
    close(fd);
}

// ---- commands and replies -----------------------------------------------

class Line : public ::testing::Test {
  protected:
    void SetUp() override {
        snprintf(r->devpath, sizeof r->devpath, "%s", pty.path.c_str());
        r->fd = open_serial(r->devpath, 38400);
        ASSERT_GE(r->fd, 0);
    }
    void TearDown() override { close(r->fd); }

    // Writes the text to the adapter's end and waits until every line of it
    // is ready to be read on the daemon's end, not just the first.
    void feed(const std::string& text) {
        pty.feed(text, r->fd);
        size_t lines_end = text.rfind('\n') + 1;
        for (int i = 0; i < 200; ++i) {
            int ready = 0;
            ioctl(r->fd, FIONREAD, &ready);
            if (static_cast<size_t>(ready) >= lines_end) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "input did not arrive";
    }

    // In a death test the child's trace must go somewhere the parent sees:
    // the real console sink, with stdout sent to stderr.
    static void trace_to_stderr() {
        sys_real();
        dup2(2, 1);
    }

    Pty pty;
    FakeSys fs;
    std::unique_ptr<::Run> r = make_run();
};

TEST_F(Line, SendCommandEchoesThenWritesUpToTheNul) {
    char cmd[16] = "$5;11\n\0junk";
    send_command(*r, cmd);
    EXPECT_EQ(fs.take(), "o$5;11\n");
    // No output processing: the line end reaches the adapter as "\n" alone.
    EXPECT_EQ(pty.drain(), "$5;11\n");
}

TEST_F(Line, NothingWaitingReturnsAtOnce) {
    r->retryz = 3;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(next_reply(*r));
    EXPECT_FALSE(next_reply(*r));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::milliseconds(500));
    EXPECT_EQ(r->retryz, 3);
    EXPECT_EQ(fs.take(), "");
    EXPECT_EQ(pty.drain(), "");
}

TEST_F(Line, IncompleteLineIsNotDelivered) {
    pty.feed("1;o;28FF", -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(next_reply(*r));
    feed("3A017FFF0C10\r\n");
    ASSERT_TRUE(next_reply(*r));
    EXPECT_STREQ(r->rxbuf, "1;o;28FF3A017FFF0C10\r\n");  // carriage return kept
}

TEST_F(Line, OneLinePerRead) {
    feed("first\nsecond\n");
    ASSERT_TRUE(next_reply(*r));
    EXPECT_STREQ(r->rxbuf, "first\n");
    ASSERT_TRUE(next_reply(*r));
    EXPECT_STREQ(r->rxbuf, "second\n");
    EXPECT_FALSE(next_reply(*r));
}

TEST_F(Line, ReplyOfExactly255Bytes) {
    std::string line(254, 'A');
    line += "\n";
    memset(r->rxbuf, 'x', sizeof r->rxbuf);
    feed(line);
    EXPECT_EQ(read_reply(*r), 255);
    EXPECT_EQ(r->rxbuf[255], 0);
    EXPECT_EQ(std::string(r->rxbuf), line);
}

TEST_F(Line, LongerLineArrivesInPieces) {
    std::string head(200, 'B'), tail(100, 'C');
    pty.feed(head, -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(next_reply(*r));
    feed(tail + "\n");

    ASSERT_TRUE(next_reply(*r));
    std::string whole = head + tail + "\n";
    EXPECT_EQ(std::string(r->rxbuf), whole.substr(0, 255));
    ASSERT_TRUE(next_reply(*r));
    EXPECT_EQ(std::string(r->rxbuf), whole.substr(255));
    EXPECT_FALSE(next_reply(*r));
}

// Each "??" reply is answered with a line feed, and the line the adapter
// sends next is dropped; the reply after that is read in the same turn.
TEST_F(Line, FiveRetriesThenANormalLine) {
    std::string in;
    for (int i = 0; i < 5; ++i) in += "??\ndropped" + std::to_string(i) + "\n";
    in += "1;o;28FF3A017FFF0C10\n";
    feed(in);

    ASSERT_TRUE(next_reply(*r));
    EXPECT_STREQ(r->rxbuf, "1;o;28FF3A017FFF0C10\n");
    EXPECT_EQ(r->retryz, 0);
    std::string want;
    for (int i = 0; i < 5; ++i) want += "retry ??\n, retryz= " + std::to_string(i) + "\n";
    EXPECT_EQ(fs.take(), want);  // no "o" echo of the line feeds, no dropped lines
    EXPECT_EQ(pty.drain(), "\n\n\n\n\n");
}

TEST_F(Line, SixthRetryInARowEndsTheProgram) {
    std::string in;
    for (int i = 0; i < 6; ++i) in += "??\ndropped\n";
    in += "never\n";
    feed(in);
    EXPECT_EXIT(
        {
            trace_to_stderr();
            next_reply(*r);
        },
        ::testing::ExitedWithCode(255), "retryz= 4\n.*retryz= 5\n\nretry try serial ini\n$");
}

TEST_F(Line, RetriesCountAcrossEmptyTurns) {
    feed("??\n");  // the adapter has nothing to say to the line feed yet
    EXPECT_FALSE(next_reply(*r));
    EXPECT_EQ(r->retryz, 1);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(next_reply(*r));
    EXPECT_EQ(r->retryz, 1);
    feed("??\n");
    EXPECT_FALSE(next_reply(*r));
    EXPECT_EQ(r->retryz, 2);
    EXPECT_EQ(fs.take(), "retry ??\n, retryz= 0\nretry ??\n, retryz= 1\n");

    feed("OK\n");
    EXPECT_TRUE(next_reply(*r));
    EXPECT_EQ(r->retryz, 0);
}

TEST_F(Line, RetryCountSurvivesUpToTheLimitAcrossTurns) {
    r->retryz = 5;
    feed("??\n");
    EXPECT_EXIT(
        {
            trace_to_stderr();
            next_reply(*r);
        },
        ::testing::ExitedWithCode(255), "retryz= 5\n\nretry try serial ini\n$");
}

struct RetryCase {
    const char* line;
    bool retry;
};

class WhatCountsAsRetry : public Line, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(WhatCountsAsRetry, DoubleQuestionMarkAnywhere) {
    r->retryz = 2;
    feed(GetParam().line);
    bool got = next_reply(*r);
    std::string trace = fs.take();
    if (GetParam().retry) {
        EXPECT_FALSE(got);
        EXPECT_EQ(r->retryz, 3);
        EXPECT_EQ(trace, std::string("retry ") + GetParam().line + ", retryz= 2\n");
        EXPECT_EQ(pty.drain(), "\n");
    } else {
        EXPECT_TRUE(got);
        EXPECT_EQ(r->retryz, 0);
        EXPECT_STREQ(r->rxbuf, GetParam().line);
        EXPECT_EQ(trace, "");
        EXPECT_EQ(pty.drain(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, WhatCountsAsRetry,
                         ::testing::Values(RetryCase{"??\n", true}, RetryCase{"1;o;28FF??3A017FFF\n", true},
                                           RetryCase{"$3;ok;50 05 4B 46 7F FF 0C 10 1C 9C ???\n", true},
                                           RetryCase{"end??\n", true}, RetryCase{"?\n", false},
                                           RetryCase{"a?b?c\n", false}, RetryCase{"? ?\n", false}));

// ---- a line that hangs up -------------------------------------------------

TEST_F(Line, HangUpEndsTheProgram) {
    close(pty.master);
    pty.master = -1;
    EXPECT_EXIT(next_reply(*r), ::testing::ExitedWithCode(255), pty.path + ": ");
}

// A descriptor whose far end has stopped sending reads 0 (end of file): the
// same hang-up, here noticed by the read that drops the answer to the retry
// line feed.
TEST(HangUpDeathTest, EndOfFileOnTheDroppingRead) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "??\n", 3), 3);
    shutdown(sv[1], SHUT_WR);
    auto r = make_run();
    strcpy(r->devpath, "/dev/ttyUSB9");
    r->fd = sv[0];
    EXPECT_EXIT(
        {
            dup2(2, 1);
            next_reply(*r);
        },
        ::testing::ExitedWithCode(255), "retry \\?\\?\n, retryz= 0\n/dev/ttyUSB9: Input/output error\n");
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
