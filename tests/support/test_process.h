// SPDX-License-Identifier: MIT
// A child process that never outlives its test.
//
// The child is put in a process group of its own and asks the kernel for
// SIGKILL when the test process dies (PR_SET_PDEATHSIG), so a test that
// crashes or is killed by ctest's timeout leaves nothing running. stop()
// ends the whole group by its ID (SIGTERM, then SIGKILL), and the destructor
// calls it, so every exit path of a test stops what it started.
//
// When OS350_TEST_CHILDREN names a file, every child's PID and start time
// (from /proc) are appended to it, one line each, so that a script run after
// the tests can check by PID that none of them is still alive
// (scripts/check-children.sh).
#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

class TestProcess : public QProcess {
  public:
    explicit TestProcess(QObject *parent = nullptr) : QProcess(parent), parent_(::getpid()) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        setChildProcessModifier([pid = parent_] { inChild(pid); });
#endif
        QObject::connect(this, &QProcess::started, this, [this] { record(processId()); });
    }
    ~TestProcess() override {
        stop();
    }
    TestProcess(const TestProcess &) = delete;
    TestProcess &operator=(const TestProcess &) = delete;

    // Sends `sig` to the child's process group.
    void signalGroup(int sig) {
        const qint64 pid = processId();
        if (pid > 0 && state() != QProcess::NotRunning)
            ::kill(-pid_t(pid), sig);
    }

    // SIGTERM to the group, SIGKILL to it if the child has not ended within
    // `graceMs`; then the group once more, for anything the child left.
    void stop(int graceMs = 5000) {
        const qint64 pid = processId();
        if (state() != QProcess::NotRunning) {
            signalGroup(SIGTERM);
            if (!waitForFinished(graceMs)) {
                signalGroup(SIGKILL);
                waitForFinished(5000);
            }
        }
        if (pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
    }

    // Runs `program` to its end (at most `limitMs`) and gives its exit code,
    // -1 if it crashed, -2 if it could not start or did not finish.
    static int run(const QString &program, const QStringList &arguments, int limitMs = 30000) {
        TestProcess p;
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(program, arguments);
        if (!p.waitForStarted(10000))
            return -2;
        if (!p.waitForFinished(limitMs))
            return -2;
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

  protected:
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    void setupChildProcess() override {
        inChild(parent_);
    }
#endif

  private:
    // Between fork and exec: only async-signal-safe calls.
    static void inChild(pid_t parent) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The test may have died before the request took effect.
        if (::getppid() != parent)
            ::_exit(127);
    }

    static void record(qint64 pid) {
        const QByteArray log = qgetenv("OS350_TEST_CHILDREN");
        if (log.isEmpty() || pid <= 0)
            return;
        // Field 22 of /proc/PID/stat is the start time; with the PID it names
        // this process and no later one that reuses the number.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return;
        const QByteArray text = stat.readAll();
        const int close = text.lastIndexOf(')');
        if (close < 0)
            return;
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() < 20)
            return;
        const QByteArray line = QByteArray::number(pid) + ' ' + fields.at(19) + ' ' +
                                text.mid(text.indexOf('(') + 1, close - text.indexOf('(') - 1) +
                                '\n';
        // One write with O_APPEND: lines from tests running side by side do
        // not interleave.
        const int fd = ::open(log.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        const ssize_t written = ::write(fd, line.constData(), size_t(line.size()));
        (void)written;
        ::close(fd);
    }

    pid_t parent_;
};
