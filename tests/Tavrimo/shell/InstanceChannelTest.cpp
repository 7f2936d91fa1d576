/*
 * Tests the local socket through which a second start of the program finds the first and asks it
 * to show its panel. The client calls block, and the listening channel needs this thread's event
 * loop to answer, so clients run on a thread of their own through whileServing(). Raw sockets are
 * used where a test must send what InstanceChannel would not, or leave a socket file behind.
 */
#include "Tavrimo/shell/InstanceChannel.h"
#include "tests/Tavrimo/shell/ShellTestSupport.h"

#include <gtest/gtest.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>

#include <atomic>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const bool qtApplicationForInstanceChannelTest = tavtest::makeQtApplicationBeforeTests(tavtest::QtKind::Widgets);

// Runs a client's blocking exchange on its own thread while this thread serves the channel.
template <class Result>
Result whileServing(const std::function<Result()>& client)
{
    // Set after result is written, so the loop below ends only once the answer is there. The flag
    // is atomic because both threads use it.
    std::atomic<bool> done{false};
    Result result{};
    std::thread thread([&] {
        result = client();
        done = true;
    });
    shelltest::processEventsUntil([&] { return done.load(); }, 10s);
    // If the ten seconds run out first, this still waits for the client, so result is never read
    // while the thread may be writing it.
    thread.join();
    return result;
}

// Sends raw bytes to the channel; what it answered before closing (or within 1 s).
QByteArray exchange(const QString& path, const QByteArray& request)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(2000)) {
        // A text of its own keeps a failed connection apart from the empty answer that a refused
        // request gets.
        return "no connection";
    }
    socket.write(request);
    socket.waitForBytesWritten(2000);
    QByteArray answer;
    // Ends when the channel closes the connection or when a second passes without data, so an
    // unanswered request yields an empty array.
    while (socket.waitForReadyRead(1000)) {
        answer += socket.readAll();
    }
    return answer;
}

} // namespace

TEST(InstanceChannel, ASecondStartAsksTheRunningProgramToShowItsPanel)
{
    tavtest::TempDir dir;
    const QString path = QString::fromStdString((dir / "instance").string());
    InstanceChannel running(path);
    InstanceChannel second(path);
    EXPECT_FALSE(second.isAnotherInstanceRunning());
    EXPECT_FALSE(second.askRunningInstanceToShow(1s));

    ASSERT_TRUE(running.listen());
    QSignalSpy shows(&running, &InstanceChannel::showRequested);
    // Only the user reaches the socket.
    struct stat info {};
    ASSERT_EQ(::stat(path.toUtf8().constData(), &info), 0);
    // The mask 077 covers all permission bits of group and others, and none of them may be set.
    EXPECT_EQ(info.st_mode & 077, 0u);

    EXPECT_TRUE(whileServing<bool>([&] { return second.isAnotherInstanceRunning(); }));
    EXPECT_TRUE(whileServing<bool>([&] { return second.askRunningInstanceToShow(2s); }));
    // The client can have its answer before the signal is seen here, so the loop is given time
    // before the exact count is checked.
    shelltest::processEventsUntil([&] { return shows.count() > 0; });
    EXPECT_EQ(shows.count(), 1);

    // A third program cannot take the channel while the first holds it.
    InstanceChannel third(path);
    EXPECT_FALSE(whileServing<bool>([&] { return third.listen(); }));
}

TEST(InstanceChannel, UnderstandsOnlyShow)
{
    tavtest::TempDir dir;
    const QString path = QString::fromStdString((dir / "instance").string());
    InstanceChannel running(path);
    ASSERT_TRUE(running.listen());
    QSignalSpy shows(&running, &InstanceChannel::showRequested);
    struct Case {
        const char* name;
        QByteArray request;
        QByteArray answer;
    };
    // The valid request comes last, which also shows that refused ones leave the channel usable.
    // The 64 bytes carry no newline, so that line never ends.
    const Case cases[] = {
        {"another request", "quit\n", ""},
        {"show with more", "show now\n", ""},
        {"an overlong line", QByteArray(64, 's'), ""},
        {"show", "show\n", "ok\n"},
    };
    int expectedShows = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(whileServing<QByteArray>([&] { return exchange(path, c.request); }), c.answer);
        expectedShows += c.answer.isEmpty() ? 0 : 1;
        shelltest::processEventsUntil([&] { return shows.count() == expectedShows; }, 1s);
        EXPECT_EQ(shows.count(), expectedShows);
    }
}

// A socket left by a program that ended without closing it is taken over.
TEST(InstanceChannel, ReplacesASocketLeftBehind)
{
    tavtest::TempDir dir;
    const std::string file = (dir / "instance").string();
    // Plain system calls are used because closing a bound Unix socket does not remove its file,
    // which is the state a crashed program leaves.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", file.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd); // bound, never listened on, file left

    InstanceChannel channel(QString::fromStdString(file));
    // The file exists but nobody listens on it, so the existence of the path alone must not count
    // as a running program.
    EXPECT_FALSE(channel.isAnotherInstanceRunning());
    EXPECT_TRUE(channel.listen());
    EXPECT_TRUE(channel.isListening());
}
