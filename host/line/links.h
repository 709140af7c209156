// SPDX-License-Identifier: MIT
// The byte links a host talks to its PLC over: a serial port, Modbus RTU
// frames over TCP to a serial-to-Ethernet gateway, and a pseudo-terminal
// (the simulated PLC's line). All calls block for at most the time given.
//
// A link that failed (a lost connection, a device that vanished) says why in
// errorString(); it can be closed and opened again.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QSerialPort;
class QTcpSocket;

namespace os350host {

class Link {
  public:
    virtual ~Link() = default;
    // Opens the link; may be called again after close() or after a failure.
    virtual bool open(QString *error) = 0;
    virtual void close() = 0;
    // Writes all bytes; false when the link failed.
    virtual bool write(const QByteArray &bytes) = 0;
    // Waits up to `timeoutMs` for bytes and appends at most `maxBytes` of
    // them to `into`; returns false only when the link failed.
    virtual bool read(QByteArray *into, int maxBytes, int timeoutMs) = 0;
    // As read(), the wait in microseconds. By default rounded up to whole
    // milliseconds.
    virtual bool readFor(QByteArray *into, int maxBytes, qint64 timeoutUs);
    // Takes the bytes already received and not read, at most about
    // staleInputLimit of them (a line that never stops sending has more).
    virtual QByteArray takeStaleInput() = 0;
    static constexpr int staleInputLimit = 4096;
    virtual QString describe() const = 0;
    // Why the link failed or could not be opened; empty when it did not.
    virtual QString errorString() const = 0;
};

struct SerialSettings {
    QString device;
    int baud = 19200;
    char parity = 'E'; // 'N', 'E' or 'O'
    int dataBits = 8;
    int stopBits = 1;
    // Bits on the line per character: start, data, parity, stop.
    int bitsPerChar() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
};

// Reads and writes straight on a file descriptor, waits with microsecond
// timeouts; the serial port and the pseudo-terminal share it.
class DescriptorLink : public Link {
  public:
    bool write(const QByteArray &bytes) override;
    bool read(QByteArray *into, int maxBytes, int timeoutMs) override;
    bool readFor(QByteArray *into, int maxBytes, qint64 timeoutUs) override;
    QByteArray takeStaleInput() override;
    QString errorString() const override { return error_; }

  protected:
    // The reason to give when the descriptor hangs up or fails with `err`.
    virtual QString failureText(int err) const;
    bool fail(const QString &text);
    int fd_ = -1;
    QString error_;
};

class SerialLink : public DescriptorLink {
  public:
    explicit SerialLink(const SerialSettings &settings);
    ~SerialLink() override;
    bool open(QString *error) override;
    void close() override;
    QString describe() const override;

  protected:
    QString failureText(int err) const override;

  private:
    QString openFailure() const;
    SerialSettings settings_;
    std::unique_ptr<QSerialPort> port_;
};

// What the host keeps of a TCP link's input is bounded: at most
// maxBufferedBytes received and not yet read (sixteen of the longest RTU
// frames). A peer that sends faster than the host reads (a flood of
// garbage) fills the kernel's socket buffer, and TCP's flow control then
// holds the sender back, instead of the host's memory growing without end;
// the host reads and discards the flood at that fixed size.
class TcpLink : public Link {
  public:
    static constexpr int maxBufferedBytes = 4096;
    TcpLink(const QString &host, quint16 port, int connectTimeoutMs);
    ~TcpLink() override;
    bool open(QString *error) override;
    void close() override;
    bool write(const QByteArray &bytes) override;
    bool read(QByteArray *into, int maxBytes, int timeoutMs) override;
    QByteArray takeStaleInput() override;
    QString describe() const override;
    QString errorString() const override { return error_; }
    // Bytes received and held in the link, not yet read.
    qint64 bufferedBytes() const;

  private:
    bool fail();
    QString host_;
    quint16 port_;
    int connectTimeoutMs_;
    std::unique_ptr<QTcpSocket> socket_;
    QString error_;
};

// The master side of a pseudo-terminal pair, as a file descriptor the link
// owns and closes when it is destroyed (close() keeps it for a reopen).
class PtyLink : public DescriptorLink {
  public:
    PtyLink(int fd, const QString &name);
    ~PtyLink() override;
    bool open(QString *error) override;
    void close() override;
    QString describe() const override { return name_; }

  private:
    int ownFd_;
    QString name_;
};

} // namespace os350host
