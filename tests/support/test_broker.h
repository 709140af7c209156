// SPDX-License-Identifier: MIT
// A real MQTT broker for tests and benchmarks: Debian's mosquitto, started on
// a free loopback port with a generated configuration and stopped by its
// process id. restart() brings it back on the same port.
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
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
        if (port == 0)
            port = freePort();
        port_ = port;
        extra_ = extra;
        QFile conf(dir_.filePath(QStringLiteral("mosquitto.conf")));
        if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = conf.errorString();
            return false;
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
                       .arg(dir_.filePath(QStringLiteral("mosquitto.log")), runAs(), extra)
                       .toUtf8());
        conf.close();
        process_.setProgram(program());
        process_.setArguments({QStringLiteral("-c"), conf.fileName()});
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
        if (!process_.waitForStarted(10000)) {
            *error = QStringLiteral("mosquitto did not start: %1").arg(process_.errorString());
            return false;
        }
        // Ready once it accepts connections.
        for (int i = 0; i < 200; ++i) {
            QTcpSocket s;
            s.connectToHost(QStringLiteral("127.0.0.1"), quint16(port_));
            if (s.waitForConnected(100))
                return true;
            if (process_.state() != QProcess::Running)
                break;
            QThread::msleep(50);
        }
        *error = QStringLiteral("mosquitto does not listen on port %1; its log: %2")
                     .arg(port_)
                     .arg(log());
        stop();
        return false;
    }

    // SIGTERM to its process id, SIGKILL if it does not go.
    void stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        const qint64 pid = process_.processId();
        if (pid > 0)
            ::kill(pid_t(pid), SIGTERM);
        if (!process_.waitForFinished(5000)) {
            ::kill(pid_t(pid), SIGKILL);
            process_.waitForFinished(5000);
        }
    }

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

  private:
    QTemporaryDir dir_;
    QProcess process_;
    QString extra_;
    int port_ = 0;
};
