// SPDX-License-Identifier: MIT
#include "line/links.h"

#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace os350host {

// Moves bytes over a serial port, a TCP connection or a pseudo-terminal. The serial and
// pseudo-terminal links share DescriptorLink's input and output on fd_, which their open() sets
// and close() puts back to -1; TcpLink works through a Qt socket. A read that returns true without
// adding bytes means that nothing came in time, while false means that the link failed and error_
// says why. This default readFor() rounds microseconds up to whole milliseconds for read(), so
// 1500 waits 2 ms and a negative time waits 0; DescriptorLink goes the other way and builds read()
// on its finer readFor().
bool Link::readFor(QByteArray *into, int maxBytes, qint64 timeoutUs) {
    return read(into, maxBytes, int(qMax<qint64>(0, (timeoutUs + 999) / 1000)));
}

// ---- file descriptor

bool DescriptorLink::fail(const QString &text) {
    error_ = text;
    return false;
}

// An err of 0 stands for an end of file or a hang-up, for which there is no errno.
QString DescriptorLink::failureText(int err) const {
    return err ? QString::fromLocal8Bit(std::strerror(err)) : QStringLiteral("hung up");
}

// Returns true only when all the bytes were taken by the descriptor; after a failure some of them
// may already have gone out. Empty input succeeds without a system call.
bool DescriptorLink::write(const QByteArray &bytes) {
    if (fd_ < 0)
        return fail(QStringLiteral("not open"));
    qsizetype done = 0;
    int stalls = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            // Only stalls in a row count, so a slow port that keeps taking a few bytes is never
            // given up.
            stalls = 0;
            continue;
        }
        // EAGAIN, EINTR and a write of 0 bytes count as a stall and are tried again; any other
        // error ends the write.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return fail(failureText(errno));
        // The output buffer is full: a port that takes nothing for seconds
        // has failed (flow control stuck, adapter gone).
        if (++stalls > 20)
            return fail(QStringLiteral("the device takes no output"));
        // Waits up to 100 ms for room and returns earlier when there is some. Twenty such waits
        // without progress, about two seconds, lead to the failure above. The result is not
        // needed, as the next write shows the state.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
    return true;
}

// The time is widened before it is multiplied: 2500000 ms are 2500000000 us, more than an int
// holds. A negative time becomes 0, which only looks for input.
bool DescriptorLink::read(QByteArray *into, int maxBytes, int timeoutMs) {
    return readFor(into, maxBytes, qint64(qMax(0, timeoutMs)) * 1000);
}

// Does at most one read of up to 512 bytes, so a caller that needs more has to call again.
bool DescriptorLink::readFor(QByteArray *into, int maxBytes, qint64 timeoutUs) {
    if (fd_ < 0)
        return fail(QStringLiteral("not open"));
    pollfd p{fd_, POLLIN, 0};
    // Stays zero for a timeout of 0 or less, and ppoll then returns at once. 1500250 us become 1 s
    // and 500250000 ns.
    timespec wait{};
    if (timeoutUs > 0) {
        wait.tv_sec = time_t(timeoutUs / 1000000);
        wait.tv_nsec = long(timeoutUs % 1000000) * 1000;
    }
    const int ready = ::ppoll(&p, 1, &wait, nullptr);
    // A signal that ends the wait early is not a failure; the caller sees a read without bytes.
    if (ready < 0)
        return errno == EINTR ? true : fail(failureText(errno));
    if (ready == 0)
        return true;
    // A hang-up is not checked here, because bytes that came before it may still be waiting. They
    // are read first, and the failure shows once none are left.
    if (p.revents & POLLNVAL)
        return fail(QStringLiteral("the descriptor was closed"));
    char buffer[512];
    // At least one byte is asked for, even with a maxBytes of 0: a read of 0 bytes returns 0,
    // which would be taken for the end of file below.
    const ssize_t n = ::read(fd_, buffer, std::size_t(qBound(1, maxBytes, int(sizeof buffer))));
    if (n > 0) {
        into->append(buffer, int(n));
        return true;
    }
    // No data together with a hang-up or an error has to fail. Were it reported as a quiet line,
    // each further poll would return at once and a caller could spin.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return (p.revents & (POLLHUP | POLLERR)) ? fail(failureText(0)) : true;
    // End of file or an error (EIO when a serial device or the far side of a
    // pseudo-terminal is gone).
    return fail(failureText(n < 0 ? errno : 0));
}

// Needs the O_NONBLOCK that open() sets, or the last read would wait for new input. Errors just
// end the loop and are left for the next read or write to report.
QByteArray DescriptorLink::takeStaleInput() {
    QByteArray stale;
    if (fd_ < 0)
        return stale;
    char buffer[512];
    // Ends the loop on a line that never falls quiet. The size is checked before each read, so the
    // result can exceed the limit by up to 511 bytes.
    while (stale.size() < staleInputLimit) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        stale.append(buffer, int(n));
    }
    return stale;
}

// ---- serial port

namespace {

// Any letter other than E and O counts as none, the same choice that SerialLink::open() makes.
QString parityName(char parity) {
    return parity == 'E'   ? QStringLiteral("even")
           : parity == 'O' ? QStringLiteral("odd")
                           : QStringLiteral("none");
}

// The pseudo-terminals of Linux take no parity and no other character size:
// say so, since a user trying a socat line meets it first.
bool isPseudoTerminal(const QString &device) {
    // Follows symbolic links, so a link that points to /dev/pts/3 is recognised too. A path that
    // does not exist gives an empty text and so false.
    return QFileInfo(device).canonicalFilePath().startsWith(QLatin1String("/dev/pts/"));
}

// The program named in the port's lock file, as " (process PID, NAME)", when
// there is one: the UUCP-style lock files of /var/lock and /run/lock hold the
// process id, then (Qt's) the program's name.
QString lockHolder(const QString &device) {
    QString flat = device;
    flat.replace(QLatin1Char('/'), QLatin1Char('_'));
    // For /dev/ttyUSB0 the names tried are LCK..ttyUSB0 and LCK.._dev_ttyUSB0.
    const QStringList names = {QStringLiteral("LCK..") + QFileInfo(device).fileName(),
                               QStringLiteral("LCK..") + flat};
    for (const QString &dir : {QStringLiteral("/var/lock"), QStringLiteral("/run/lock")}) {
        for (const QString &name : names) {
            QFile f(dir + QLatin1Char('/') + name);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QStringList lines = QString::fromLocal8Bit(f.read(256)).split(QLatin1Char('\n'));
            bool ok = false;
            const qint64 pid = lines.value(0).trimmed().toLongLong(&ok);
            // A file whose first line is not a positive decimal number is passed over and the
            // search goes on.
            if (!ok || pid <= 0)
                continue;
            // A missing second line gives an empty text, and the result is then " (process 412)"
            // without a name.
            const QString program = lines.value(1).trimmed();
            return program.isEmpty() ? QStringLiteral(" (process %1)").arg(pid)
                                     : QStringLiteral(" (process %1, %2)").arg(pid).arg(program);
        }
    }
    return QString();
}

} // namespace

SerialLink::SerialLink(const SerialSettings &settings) : settings_(settings) {}
SerialLink::~SerialLink() {
    close();
}

// Must be called while port_ still holds the port that failed to open, since the error is read
// from it; open() drops the port only afterwards.
QString SerialLink::openFailure() const {
    const QString &device = settings_.device;
    switch (port_->error()) {
    case QSerialPort::DeviceNotFoundError:
        return QStringLiteral("cannot open serial port %1: no such device (is the adapter "
                              "plugged in?)")
            .arg(device);
    case QSerialPort::PermissionError: {
        const QByteArray path = QFile::encodeName(device);
        // Qt gives the same error for missing rights and for a port in use, so the file's rights
        // are tested here to tell them apart.
        if (::access(path.constData(), R_OK | W_OK) != 0 && errno == EACCES)
            return QStringLiteral("serial port %1: permission denied (the user needs read and "
                                  "write access, usually membership of the device's group, "
                                  "e.g. dialout)")
                .arg(device);
        // Qt's serial port takes a lock file; the port is refused when
        // another program holds it, or has the port open for itself alone.
        return QStringLiteral("serial port %1 is busy: another program%2 is using it (close "
                              "that program first)")
            .arg(device, lockHolder(device));
    }
    default:
        return QStringLiteral("cannot open serial port %1: %2").arg(device, port_->errorString());
    }
}

// Starts with close(), so it also serves to reopen. fd_ is set only after every setting was
// accepted; until then reads and writes fail as not open.
bool SerialLink::open(QString *error) {
    close();
    error_.clear();
    port_ = std::make_unique<QSerialPort>(settings_.device);
    if (!port_->open(QIODevice::ReadWrite)) {
        error_ = openFailure();
        *error = error_;
        port_.reset();
        return false;
    }
    const QSerialPort::Parity parity = settings_.parity == 'E'   ? QSerialPort::EvenParity
                                       : settings_.parity == 'O' ? QSerialPort::OddParity
                                                                 : QSerialPort::NoParity;
    // Each setting on its own, so that a refusal names the one refused.
    struct Setting {
        const char *name;
        QString value;
        std::function<bool()> apply;
    };
    // The lambdas refer to port_ and to the local parity, so they may run only within this call,
    // while the port exists.
    const Setting settings[] = {
        {"baud rate", QString::number(settings_.baud),
         [&] { return port_->setBaudRate(settings_.baud); }},
        {"data bits", QString::number(settings_.dataBits),
         [&] { return port_->setDataBits(QSerialPort::DataBits(settings_.dataBits)); }},
        {"parity", parityName(settings_.parity), [&] { return port_->setParity(parity); }},
        {"stop bits", QString::number(settings_.stopBits),
         [&] {
             return port_->setStopBits(settings_.stopBits == 2 ? QSerialPort::TwoStop
                                                               : QSerialPort::OneStop);
         }},
        {"flow control", QStringLiteral("none"),
         [&] { return port_->setFlowControl(QSerialPort::NoFlowControl); }},
    };
    for (const Setting &s : settings) {
        if (s.apply())
            continue;
        // The text has to be made before close(), which destroys the port that errorString() asks.
        error_ = QStringLiteral("serial port %1 refused %2 %3 (%4)")
                     .arg(settings_.device, QLatin1String(s.name), s.value, port_->errorString());
        if (isPseudoTerminal(settings_.device) &&
            (settings_.parity != 'N' || settings_.dataBits != 8))
            error_ += QStringLiteral("; a pseudo-terminal takes no parity and only 8 data bits: "
                                     "use --parity none");
        *error = error_;
        close();
        return false;
    }
    // The descriptor still belongs to port_; DescriptorLink only reads and writes through it.
    // Non-blocking mode is added to the flags already set, and both the stall count in write() and
    // the loop in takeStaleInput() depend on it.
    fd_ = int(port_->handle());
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
}

// fd_ is only forgotten here, because the port closes the descriptor itself. error_ is kept, so
// the reason of a failure outlives the close, and a second call does nothing.
void SerialLink::close() {
    fd_ = -1;
    if (port_) {
        if (port_->isOpen())
            port_->close();
        port_.reset();
    }
}

// The device file is looked for first: when it is gone, that tells the user more than the errno of
// the failed call.
QString SerialLink::failureText(int err) const {
    if (!QFileInfo::exists(settings_.device))
        return QStringLiteral("serial port %1 vanished (unplugged?)").arg(settings_.device);
    return QStringLiteral("serial port %1 failed: %2")
        .arg(settings_.device, err ? QString::fromLocal8Bit(std::strerror(err))
                                   : QStringLiteral("the device hung up"));
}

// Gives for example "serial /dev/ttyUSB0, 9600 baud, 8N1".
QString SerialLink::describe() const {
    return QStringLiteral("serial %1, %2 baud, %3%4%5")
        .arg(settings_.device)
        .arg(settings_.baud)
        .arg(settings_.dataBits)
        .arg(QLatin1Char(settings_.parity))
        .arg(settings_.stopBits);
}

// ---- TCP to a serial gateway

TcpLink::TcpLink(const QString &host, quint16 port, int connectTimeoutMs)
    : host_(host), port_(port), connectTimeoutMs_(connectTimeoutMs) {}
TcpLink::~TcpLink() = default;

// Keeps the first error: later calls on a dead connection return false without replacing the text
// that tells how it was lost. open() clears it.
bool TcpLink::fail() {
    if (error_.isEmpty())
        error_ = QStringLiteral("connection to %1:%2 lost: %3")
                     .arg(host_)
                     .arg(port_)
                     .arg(socket_ ? socket_->errorString() : QStringLiteral("not open"));
    return false;
}

bool TcpLink::open(QString *error) {
    close();
    error_.clear();
    socket_ = std::make_unique<QTcpSocket>();
    // With a full buffer Qt stops reading from the connection, so a peer that floods it cannot
    // make the memory grow without limit.
    socket_->setReadBufferSize(maxBufferedBytes);
    socket_->connectToHost(host_, port_);
    if (!socket_->waitForConnected(connectTimeoutMs_)) {
        error_ = QStringLiteral("cannot connect to %1:%2: %3")
                     .arg(host_)
                     .arg(port_)
                     .arg(socket_->errorString());
        *error = error_;
        socket_.reset();
        return false;
    }
    // Sends small requests at once instead of holding them back to be joined with later ones.
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return true;
}

void TcpLink::close() {
    if (socket_) {
        // Drops unsent bytes and closes at once, without waiting for the peer.
        socket_->abort();
        socket_.reset();
    }
}

bool TcpLink::write(const QByteArray &bytes) {
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState ||
        socket_->write(bytes) != bytes.size())
        return fail();
    // The socket's write() only queues the bytes; this loop sends them. Each wait may take a
    // second, and one in which nothing goes out fails the link.
    while (socket_->bytesToWrite() > 0)
        if (!socket_->waitForBytesWritten(1000))
            return fail();
    return true;
}

bool TcpLink::read(QByteArray *into, int maxBytes, int timeoutMs) {
    if (!socket_)
        return fail();
    // Buffered bytes are looked at first, since waitForReadyRead() waits for new ones and would
    // leave these lying. So bytes that came before a disconnect are still delivered, and the loss
    // shows in a later read.
    if (socket_->bytesAvailable() == 0 && !socket_->waitForReadyRead(timeoutMs)) {
        if (socket_->state() == QAbstractSocket::ConnectedState)
            return true;
        return fail();
    }
    into->append(socket_->read(maxBytes));
    return true;
}

QByteArray TcpLink::takeStaleInput() {
    if (!socket_)
        return {};
    // Fetches what has already arrived into the socket's buffer without waiting; readAll() returns
    // only what is in that buffer.
    socket_->waitForReadyRead(0);
    return socket_->readAll();
}

// Counts what Qt has already read from the connection, not what the system still holds.
qint64 TcpLink::bufferedBytes() const {
    return socket_ ? socket_->bytesAvailable() : 0;
}

QString TcpLink::describe() const {
    return QStringLiteral("tcp %1:%2").arg(host_).arg(port_);
}

// ---- pseudo-terminal

PtyLink::PtyLink(int fd, const QString &name) : ownFd_(fd), name_(name) {}

// Closes ownFd_ and not fd_, which is either the same descriptor or -1.
PtyLink::~PtyLink() {
    if (ownFd_ >= 0)
        ::close(ownFd_);
}

bool PtyLink::open(QString *error) {
    error_.clear();
    if (ownFd_ < 0) {
        error_ = QStringLiteral("%1: no pseudo-terminal").arg(name_);
        *error = error_;
        return false;
    }
    ::fcntl(ownFd_, F_SETFL, ::fcntl(ownFd_, F_GETFL) | O_NONBLOCK);
    // fd_ is a second name for the owned descriptor, and setting it lets DescriptorLink read and
    // write.
    fd_ = ownFd_;
    return true;
}

// The terminal itself stays open until the destructor, so open() can bring the link back with the
// same descriptor.
void PtyLink::close() {
    fd_ = -1;
}

} // namespace os350host
