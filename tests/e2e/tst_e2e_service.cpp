// SPDX-License-Identifier: MIT
// os350-host as a service: the watchdog fed by the exchange loop (a fake
// NOTIFY_SOCKET the test binds), the MQTT password from a systemd
// credential against a real broker that checks it, and a TCP link flooded
// with garbage, whose input stays bounded. Timing-bound: run in the plain
// build only (label "peers").
#include "line/links.h"
#include "support/test_broker.h"
#include "support/test_process.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString host = QStringLiteral(OS350_HOST_PATH);
const QString examples = QStringLiteral(OS350_EXAMPLE_VARIABLES);
const QString peersDir = QStringLiteral(OS350_PEERS_DIR);
const QString python = QStringLiteral("/usr/bin/python3");

// The receiving end of sd_notify: a unix datagram socket at a path.
class NotifySocket {
  public:
    explicit NotifySocket(const QString &path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        qstrncpy(a.sun_path, p.constData(), sizeof a.sun_path);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return ok_; }
    // The messages that arrive within `ms`, one per datagram.
    QList<QByteArray> receive(int ms) {
        QList<QByteArray> got;
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            timeval tv{0, 20000};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0)
                got.append(QByteArray(buffer, int(n)));
        }
        return got;
    }

  private:
    QString path_;
    int fd_ = -1;
    bool ok_ = false;
};

QString readPort(const QString &portFile) {
    if (!QTest::qWaitFor([&] { return QFileInfo(portFile).size() > 0; }, 15000))
        return QString();
    QFile pf(portFile);
    return pf.open(QIODevice::ReadOnly) ? QString::fromLatin1(pf.readAll()).trimmed() : QString();
}

} // namespace

class ServiceTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

  private slots:
    // READY=1 at the first cycle, WATCHDOG=1 while the cycles go on, none
    // while the loop is stuck in an exchange (the station stopped with
    // SIGSTOP, the reply timeout ten minutes), and again once it answers;
    // STOPPING=1 and status 0 on SIGTERM.
    void watchdogFollowsTheExchangeLoop() {
#ifndef OS350_HAVE_SYSTEMD
        if (qEnvironmentVariableIsSet("CI"))
            QFAIL("os350-host was built without libsystemd (Debian libsystemd-dev)");
        QSKIP("os350-host was built without libsystemd: it sends no notifications");
#endif
        const QString portFile = dir_.filePath(QStringLiteral("watchdog.port"));
        TestProcess station;
        station.start(python,
                      {peersDir + QStringLiteral("/bad_station.py"), QStringLiteral("--tcp"),
                       QStringLiteral("0"), QStringLiteral("--port-file"), portFile});
        QVERIFY(station.waitForStarted());
        const QString port = readPort(portFile);
        QVERIFY(!port.isEmpty());
        NotifySocket notify(dir_.filePath(QStringLiteral("notify")));
        QVERIFY(notify.ok());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NOTIFY_SOCKET"), dir_.filePath(QStringLiteral("notify")));
        env.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("400000"));
        TestProcess h;
        h.setProcessEnvironment(env);
        h.start(host,
                {examples, QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:") + port,
                 QStringLiteral("--timeout"), QStringLiteral("600000"),
                 QStringLiteral("--interval"), QStringLiteral("50"), QStringLiteral("--quiet")});
        QVERIFY(h.waitForStarted());
        const QList<QByteArray> running = notify.receive(2000);
        QVERIFY2(running.contains("READY=1"), running.join(' ').constData());
        // Pinged at most twice per interval, at least once per interval.
        QVERIFY2(running.count("WATCHDOG=1") >= 4, running.join(' ').constData());
        ::kill(pid_t(station.processId()), SIGSTOP);
        notify.receive(300); // an exchange under way may still finish
        const QList<QByteArray> stuck = notify.receive(2000);
        ::kill(pid_t(station.processId()), SIGCONT);
        QVERIFY2(!stuck.contains("WATCHDOG=1"), stuck.join(' ').constData());
        const QList<QByteArray> again = notify.receive(1500);
        QVERIFY2(again.contains("WATCHDOG=1"), again.join(' ').constData());
        ::kill(pid_t(h.processId()), SIGTERM);
        QVERIFY(h.waitForFinished(10000));
        QCOMPARE(h.exitCode(), 0);
        QVERIFY(notify.receive(200).contains("STOPPING=1"));
    }

    // A run of broadcast variables only has no first cycle: it is ready
    // once its run starts, with "writes only" as its status, and its loop
    // feeds the watchdog all the same.
    void readyWithoutCycles() {
#ifndef OS350_HAVE_SYSTEMD
        QSKIP("os350-host was built without libsystemd: it sends no notifications");
#endif
        QFile vars(dir_.filePath(QStringLiteral("broadcast.csv")));
        QVERIFY(vars.open(QIODevice::WriteOnly));
        vars.write("setpoint, 7, 1, 1, 0\n");
        vars.close();
        NotifySocket notify(dir_.filePath(QStringLiteral("notify-broadcast")));
        QVERIFY(notify.ok());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NOTIFY_SOCKET"),
                   dir_.filePath(QStringLiteral("notify-broadcast")));
        env.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("400000"));
        TestProcess h;
        h.setProcessEnvironment(env);
        h.start(host,
                {vars.fileName(), QStringLiteral("--multi-station"), QStringLiteral("--quiet")});
        QVERIFY(h.waitForStarted());
        const QList<QByteArray> got = notify.receive(1500);
        QVERIFY2(got.contains("READY=1") && got.contains("STATUS=writes only"),
                 got.join(' ').constData());
        QVERIFY2(got.count("WATCHDOG=1") >= 2, got.join(' ').constData());
        ::kill(pid_t(h.processId()), SIGTERM);
        QVERIFY(h.waitForFinished(10000));
        QCOMPARE(h.exitCode(), 0);
    }

    // Variables read on intervals of their own, with no base cycle: between
    // their reads the loop only waits for the next one to become due, and
    // it feeds the watchdog all the same (a 10 s interval is far beyond the
    // 400 ms watchdog).
    void watchdogWhileNothingIsDue() {
#ifndef OS350_HAVE_SYSTEMD
        QSKIP("os350-host was built without libsystemd: it sends no notifications");
#endif
        QFile vars(dir_.filePath(QStringLiteral("slow.csv")));
        QVERIFY(vars.open(QIODevice::WriteOnly));
        vars.write("name, area, address, count, interval\nslow, 7, 1, 2, 10s\n");
        vars.close();
        NotifySocket notify(dir_.filePath(QStringLiteral("notify-slow")));
        QVERIFY(notify.ok());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NOTIFY_SOCKET"), dir_.filePath(QStringLiteral("notify-slow")));
        env.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("400000"));
        TestProcess h;
        h.setProcessEnvironment(env);
        h.start(host, {vars.fileName(), QStringLiteral("--simulate"), QStringLiteral("--quiet")});
        QVERIFY(h.waitForStarted());
        const QList<QByteArray> first = notify.receive(1000);
        QVERIFY2(first.contains("READY=1"), first.join(' ').constData());
        // The first read is long done; the next is nine seconds away.
        const QList<QByteArray> waiting = notify.receive(2000);
        QVERIFY2(waiting.count("WATCHDOG=1") >= 4, waiting.join(' ').constData());
        ::kill(pid_t(h.processId()), SIGTERM);
        QVERIFY(h.waitForFinished(10000));
        QCOMPARE(h.exitCode(), 0);
    }

    // The credential mqtt-password is the password when the options name
    // no file; an empty one, or one empty line (the unit's fallback for an
    // instance without a password file), counts as none, and
    // OS350_MQTT_PASSWORD is used.
    void credentialIsThePassword_data() {
        QTest::addColumn<QByteArray>("credential");
        QTest::addColumn<QByteArray>("environment");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("right credential") << QByteArray("s3cret\n") << QByteArray() << true;
        QTest::newRow("wrong credential") << QByteArray("guess\n") << QByteArray("s3cret") << false;
        QTest::newRow("empty credential") << QByteArray() << QByteArray("s3cret") << true;
        QTest::newRow("the unit's fallback") << QByteArray("\n") << QByteArray("s3cret") << true;
    }
    void credentialIsThePassword() {
        QFETCH(QByteArray, credential);
        QFETCH(QByteArray, environment);
        QFETCH(bool, accepted);
        QTemporaryDir dir;
        const QString passwd = dir.filePath(QStringLiteral("passwd"));
        QCOMPARE(TestProcess::run(QStringLiteral("mosquitto_passwd"),
                                  {QStringLiteral("-c"), QStringLiteral("-b"), passwd,
                                   QStringLiteral("line3"), QStringLiteral("s3cret")}),
                 0);
        QFile::setPermissions(passwd, QFile::ReadOwner | QFile::WriteOwner);
        TestBroker broker;
        QString error;
        QVERIFY2(
            broker.start(&error,
                         QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(passwd)),
            qPrintable(error));
        QDir(dir.path()).mkdir(QStringLiteral("credentials"));
        QFile c(dir.filePath(QStringLiteral("credentials/mqtt-password")));
        QVERIFY(c.open(QIODevice::WriteOnly));
        c.write(credential);
        c.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("CREDENTIALS_DIRECTORY"),
                   dir.filePath(QStringLiteral("credentials")));
        if (!environment.isEmpty())
            env.insert(QStringLiteral("OS350_MQTT_PASSWORD"), QString::fromUtf8(environment));
        TestProcess h;
        h.setProcessEnvironment(env);
        h.start(host, {examples, QStringLiteral("--quiet"), QStringLiteral("--mqtt"), broker.url(),
                       QStringLiteral("--mqtt-user"), QStringLiteral("line3")});
        QVERIFY(h.waitForStarted());
        QByteArray err;
        const QByteArray wanted = accepted ? "MQTT: connected" : "refused";
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         err += h.readAllStandardError();
                         return err.contains(wanted);
                     },
                     20000),
                 err.constData());
        QVERIFY(accepted == !err.contains("refused"));
        h.stop();
    }

    // A peer that floods the TCP link with garbage as fast as loopback
    // carries it: what the link holds of it stays within its bound while
    // the host reads (before the bound, the socket took in everything the
    // kernel had, megabytes at a time), and the reads go on.
    void tcpInputStaysBounded() {
        const QString portFile = dir_.filePath(QStringLiteral("flood.port"));
        TestProcess flood;
        flood.start(python,
                    {peersDir + QStringLiteral("/tcp_flood.py"), QStringLiteral("--port-file"),
                     portFile, QStringLiteral("--seconds"), QStringLiteral("3"),
                     QStringLiteral("--megabytes"), QStringLiteral("1000000")});
        QVERIFY(flood.waitForStarted());
        const QString port = readPort(portFile);
        QVERIFY(!port.isEmpty());
        os350host::TcpLink link(QStringLiteral("127.0.0.1"), quint16(port.toUInt()), 3000);
        QString error;
        QVERIFY2(link.open(&error), qPrintable(error));
        qint64 most = 0, read = 0;
        QDeadlineTimer deadline(1500);
        QByteArray bytes;
        while (!deadline.hasExpired()) {
            bytes.clear();
            QVERIFY2(link.read(&bytes, 256, 50), qPrintable(link.errorString()));
            read += bytes.size();
            most = qMax(most, link.bufferedBytes());
            bytes.clear();
            if (read % 8 == 0)
                link.takeStaleInput();
        }
        QVERIFY2(most <= os350host::TcpLink::maxBufferedBytes, qPrintable(QString::number(most)));
        QVERIFY2(read > 100000, qPrintable(QString::number(read)));
    }

    // The host itself on a flooded link: its peak memory (VmHWM) after the
    // flood is far below what the flood sent.
    void floodedHostKeepsItsMemory() {
        const QString portFile = dir_.filePath(QStringLiteral("host-flood.port"));
        TestProcess flood;
        flood.start(python,
                    {peersDir + QStringLiteral("/tcp_flood.py"), QStringLiteral("--port-file"),
                     portFile, QStringLiteral("--seconds"), QStringLiteral("3")});
        QVERIFY(flood.waitForStarted());
        const QString port = readPort(portFile);
        QVERIFY(!port.isEmpty());
        TestProcess h;
        h.start(host,
                {examples, QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:") + port,
                 QStringLiteral("--quiet"), QStringLiteral("--timeout"), QStringLiteral("100")});
        QVERIFY(h.waitForStarted());
        QVERIFY(flood.waitForFinished(20000));
        const QByteArray sentLine = flood.readAllStandardOutput().trimmed();
        QVERIFY2(sentLine.startsWith("sent "), sentLine.constData());
        const qint64 sent = sentLine.mid(5).toLongLong();
        QFile status(QStringLiteral("/proc/%1/status").arg(h.processId()));
        QVERIFY(status.open(QIODevice::ReadOnly));
        qint64 peakKiB = -1;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmHWM:"))
                peakKiB = line.mid(6).trimmed().split(' ').first().toLongLong();
        h.stop();
        QVERIFY(peakKiB > 0);
        // The host takes some tens of MiB of its own (Qt, the driver).
        QVERIFY2(peakKiB < 100 * 1024,
                 qPrintable(QStringLiteral("peak %1 KiB after %2 bytes").arg(peakKiB).arg(sent)));
    }
};

QTEST_GUILESS_MAIN(ServiceTest)
#include "tst_e2e_service.moc"
