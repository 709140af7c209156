// SPDX-License-Identifier: MIT
#include "links.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QTcpSocket>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace os350host {

// ---- serial port

SerialLink::SerialLink(const SerialSettings &settings) : settings_(settings) {}
// Defaulted here and not in the header, where QSerialPort is only declared: unique_ptr needs the
// full type to delete it.
SerialLink::~SerialLink() = default;

// Creates the port object that write, read and takeStaleInput use without a null check, so this
// must succeed before them. On a second call the assignment destroys the old object, which closes
// the device before it is opened again.
bool SerialLink::open(QString *error) {
    port_ = std::make_unique<QSerialPort>(settings_.device);
    if (!port_->open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot open serial port %1: %2")
                     .arg(settings_.device, port_->errorString());
        return false;
    }
    const QSerialPort::Parity parity = settings_.parity == 'E'   ? QSerialPort::EvenParity
                                       : settings_.parity == 'O' ? QSerialPort::OddParity
                                                                 : QSerialPort::NoParity;
    // The chain stops at the first setting refused, so errorString() still tells of that one.
    if (!port_->setBaudRate(settings_.baud) || !port_->setParity(parity) ||
        !port_->setDataBits(QSerialPort::DataBits(settings_.dataBits)) ||
        !port_->setStopBits(settings_.stopBits == 2 ? QSerialPort::TwoStop
                                                    : QSerialPort::OneStop) ||
        !port_->setFlowControl(QSerialPort::NoFlowControl)) {
        *error = QStringLiteral("cannot set up serial port %1: %2")
                     .arg(settings_.device, port_->errorString());
        return false;
    }
    return true;
}

bool SerialLink::write(const QByteArray &bytes) {
    if (port_->write(bytes) != bytes.size())
        return false;
    // write() above only queues the bytes; this loop sends them out without an event loop. The
    // 1000 ms limit applies to each wait, not to the whole frame.
    while (port_->bytesToWrite() > 0)
        if (!port_->waitForBytesWritten(1000))
            return false;
    return true;
}

bool SerialLink::read(QByteArray *into, int maxBytes, int timeoutMs) {
    // Buffered bytes are checked first because waitForReadyRead waits for new ones. If 10 bytes
    // came and maxBytes was 4, the other 6 are returned by the next calls without waiting. A plain
    // timeout returns true with nothing appended.
    if (port_->bytesAvailable() == 0 && !port_->waitForReadyRead(timeoutMs))
        return port_->error() == QSerialPort::NoError ||
               port_->error() == QSerialPort::TimeoutError;
    into->append(port_->read(maxBytes));
    return true;
}

QByteArray SerialLink::takeStaleInput() {
    // A zero wait moves what the system has already received into Qt's buffer, so that readAll
    // takes it too.
    port_->waitForReadyRead(0);
    return port_->readAll();
}

QString SerialLink::describe() const {
    // Gives, for example, "serial /dev/ttyS0, 19200 baud, 8E1".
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

bool TcpLink::open(QString *error) {
    socket_ = std::make_unique<QTcpSocket>();
    socket_->connectToHost(host_, port_);
    if (!socket_->waitForConnected(connectTimeoutMs_)) {
        *error = QStringLiteral("cannot connect to %1:%2: %3")
                     .arg(host_)
                     .arg(port_)
                     .arg(socket_->errorString());
        return false;
    }
    // Turns off Nagle's algorithm, so a short request goes out at once instead of waiting to be
    // joined with later data.
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return true;
}

bool TcpLink::write(const QByteArray &bytes) {
    if (socket_->state() != QAbstractSocket::ConnectedState ||
        socket_->write(bytes) != bytes.size())
        return false;
    while (socket_->bytesToWrite() > 0)
        if (!socket_->waitForBytesWritten(1000))
            return false;
    return true;
}

bool TcpLink::read(QByteArray *into, int maxBytes, int timeoutMs) {
    // With nothing to read, the socket's state tells a timeout from a lost connection. Bytes
    // buffered before a disconnect are still handed out first; the failure shows once the buffer
    // is empty.
    if (socket_->bytesAvailable() == 0 && !socket_->waitForReadyRead(timeoutMs))
        return socket_->state() == QAbstractSocket::ConnectedState;
    into->append(socket_->read(maxBytes));
    return true;
}

QByteArray TcpLink::takeStaleInput() {
    socket_->waitForReadyRead(0);
    return socket_->readAll();
}

QString TcpLink::describe() const {
    return QStringLiteral("tcp %1:%2").arg(host_).arg(port_);
}

// ---- pseudo-terminal

PtyLink::PtyLink(int fd, const QString &name) : fd_(fd), name_(name) {}

PtyLink::~PtyLink() {
    if (fd_ >= 0)
        ::close(fd_);
}

// The descriptor came open with the constructor; this only makes it non-blocking, which the loop
// in takeStaleInput needs in order to end.
bool PtyLink::open(QString *error) {
    if (fd_ < 0) {
        *error = QStringLiteral("%1: no pseudo-terminal").arg(name_);
        return false;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
}

bool PtyLink::write(const QByteArray &bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        // The terminal may take part of the data: of 8 bytes it may accept 5, and the next turn
        // offers the remaining 3.
        const ssize_t n = ::write(fd_, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // A full buffer or an interrupted call is tried again after waiting for room, up to 100 ms
        // a turn, rather than spinning.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
    return true;
}

bool PtyLink::read(QByteArray *into, int maxBytes, int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    // poll takes a negative timeout as "wait forever", so it becomes 0 here.
    const int ready = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    // A signal during the wait counts as no bytes yet, not as a failed link.
    if (ready < 0)
        return errno == EINTR;
    if (ready == 0)
        return true;
    char buffer[512];
    // One call takes at most 512 bytes even when maxBytes is 4096; the rest waits in the terminal
    // for the next call.
    const ssize_t n = ::read(fd_, buffer, std::size_t(qMin(maxBytes, int(sizeof buffer))));
    if (n > 0)
        into->append(buffer, int(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
        return false;
    return true;
}

QByteArray PtyLink::takeStaleInput() {
    QByteArray stale;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        // An emptied line ends the loop with EAGAIN. A real error ends it as well and is not
        // reported; the bytes gathered so far are returned.
        if (n <= 0)
            break;
        stale.append(buffer, int(n));
    }
    return stale;
}

} // namespace os350host
