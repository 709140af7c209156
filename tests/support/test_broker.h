// SPDX-License-Identifier: MIT
// A real MQTT broker for tests and benchmarks: Debian's mosquitto, started on
// a free loopback port with a generated configuration and stopped by its
// process id. restart() brings it back on the same port.
//
// mosquitto cannot be given port 0 and asked which one it took, so a free
// port is picked and the broker counts as started only once the kernel shows
// a listening socket on that port held by the broker's own process: a port
// that another program took in the meantime is never mistaken for it, and
// the broker is started again on another port.
#pragma once

#include "test_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

class TestBroker {
  public:
    TestBroker() = default;
    ~TestBroker() { stop(); }
    TestBroker(const TestBroker &) = delete;
    TestBroker &operator=(const TestBroker &) = delete;

    static QString program() {
        QString p = QStandardPaths::findExecutable(
            QStringLiteral("mosquitto"),
            {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
        if (p.isEmpty())
            p = QStandardPaths::findExecutable(QStringLiteral("mosquitto"));
        return p;
    }

    // `extra` is appended to the generated configuration (e.g. a password
    // file). Port 0: a free one.
    bool start(QString *error, const QString &extra = QString(), int port = 0) {
        if (program().isEmpty()) {
            *error = QStringLiteral("mosquitto not found (Debian package mosquitto)");
            return false;
        }
        if (!dir_.isValid()) {
            *error = QStringLiteral("no temporary folder");
            return false;
        }
        extra_ = extra;
        // A fixed port (a restart) is tried again while the old socket is
        // still being released; a picked one is replaced by another.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = port != 0 ? port : freePort();
            const Outcome outcome = startOn(error);
            if (outcome == Outcome::Listening)
                return true;
            if (outcome == Outcome::Failed)
                return false;
            QThread::msleep(200);
        }
        *error = QStringLiteral("mosquitto could not listen on a port of its own; its log: %1")
                     .arg(log());
        return false;
    }

    // SIGTERM to its process group, SIGKILL if it does not go.
    void stop() { process_.stop(); }

    bool restart(QString *error) {
        stop();
        return start(error, extra_, port_);
    }

    int port() const { return port_; }
    qint64 pid() const { return process_.processId(); }
    QString url() const { return QStringLiteral("mqtt://127.0.0.1:%1").arg(port_); }
    QString folder() const { return dir_.path(); }
    QString log() const {
        QFile f(dir_.filePath(QStringLiteral("mosquitto.log")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Started as root, mosquitto changes to its own user unless told to
    // stay, and could then not write into the test's folder.
    static QString runAs() {
        const passwd *pw = getpwuid(getuid());
        return pw ? QStringLiteral("user %1\n").arg(QString::fromLocal8Bit(pw->pw_name))
                  : QString();
    }

    static int freePort() {
        QTcpServer s;
        s.listen(QHostAddress::LocalHost, 0);
        return s.serverPort();
    }

    // Whether process `pid` holds a socket listening on TCP `port` of IPv4:
    // the listening socket's inode from /proc/net/tcp among the process's
    // open files.
    static bool listensOn(qint64 pid, int port) {
        QFile tcp(QStringLiteral("/proc/net/tcp"));
        if (pid <= 0 || !tcp.open(QIODevice::ReadOnly))
            return false;
        const QByteArray portHex = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
        QList<QByteArray> inodes;
        for (const QByteArray &line : tcp.readAll().split('\n')) {
            const QList<QByteArray> f = line.simplified().split(' ');
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            if (f.size() > 9 && f.at(1).endsWith(':' + portHex) && f.at(3) == "0A")
                inodes.append("socket:[" + f.at(9) + ']');
        }
        if (inodes.isEmpty())
            return false;
        // A socket's link reads "socket:[inode]".
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
            char target[64] = {};
            const QByteArray path = fds.filePath(fd).toLocal8Bit();
            const ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
            if (n > 0 && inodes.contains(QByteArray(target, int(n))))
                return true;
        }
        return false;
    }

  private:
    enum class Outcome { Listening, Retry, Failed };

    Outcome startOn(QString *error) {
        const int port = port_;
        QFile conf(dir_.filePath(QStringLiteral("mosquitto.conf")));
        if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = conf.errorString();
            return Outcome::Failed;
        }
        conf.write(QStringLiteral("listener %1 127.0.0.1\n"
                                  "allow_anonymous true\n"
                                  "persistence false\n"
                                  "log_dest file %2\n"
                                  "log_type error\nlog_type warning\nlog_type notice\n"
                                  "max_queued_messages 200000\n"
                                  "%3"
                                  "%4\n")
                       .arg(port)
                       .arg(dir_.filePath(QStringLiteral("mosquitto.log")), runAs(), extra_)
                       .toUtf8());
        conf.close();
        process_.setProgram(program());
        process_.setArguments({QStringLiteral("-c"), conf.fileName()});
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
        if (!process_.waitForStarted(10000)) {
            *error = QStringLiteral("mosquitto did not start: %1").arg(process_.errorString());
            return Outcome::Failed;
        }
        // Ready once its own process listens on the port; a broker that
        // ended (the port was taken) is started again.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            if (listensOn(process_.processId(), port))
                return Outcome::Listening;
            if (process_.state() != QProcess::Running || process_.waitForFinished(20))
                return Outcome::Retry;
        }
        *error = QStringLiteral("mosquitto does not listen on port %1; its log: %2")
                     .arg(port)
                     .arg(log());
        stop();
        return Outcome::Failed;
    }

    QTemporaryDir dir_;
    TestProcess process_;
    QString extra_;
    int port_ = 0;
};
