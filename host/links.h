// SPDX-License-Identifier: MIT
// The byte links a host talks to its PLC over: a serial port, Modbus RTU
// frames over TCP to a serial-to-Ethernet gateway, and a pseudo-terminal
// (the simulated PLC's line). All calls block for at most the time given.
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
    virtual bool open(QString *error) = 0;
    // Writes all bytes; false when the link failed.
    virtual bool write(const QByteArray &bytes) = 0;
    // Waits up to `timeoutMs` for bytes and appends at most `maxBytes` of
    // them to `into`; returns false only when the link failed.
    virtual bool read(QByteArray *into, int maxBytes, int timeoutMs) = 0;
    // Takes every byte already received and not read.
    virtual QByteArray takeStaleInput() = 0;
    virtual QString describe() const = 0;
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

class SerialLink : public Link {
  public:
    explicit SerialLink(const SerialSettings &settings);
    ~SerialLink() override;
    bool open(QString *error) override;
    bool write(const QByteArray &bytes) override;
    bool read(QByteArray *into, int maxBytes, int timeoutMs) override;
    QByteArray takeStaleInput() override;
    QString describe() const override;

  private:
    SerialSettings settings_;
    std::unique_ptr<QSerialPort> port_;
};

class TcpLink : public Link {
  public:
    TcpLink(const QString &host, quint16 port, int connectTimeoutMs);
    ~TcpLink() override;
    bool open(QString *error) override;
    bool write(const QByteArray &bytes) override;
    bool read(QByteArray *into, int maxBytes, int timeoutMs) override;
    QByteArray takeStaleInput() override;
    QString describe() const override;

  private:
    QString host_;
    quint16 port_;
    int connectTimeoutMs_;
    std::unique_ptr<QTcpSocket> socket_;
};

// The master side of a pseudo-terminal pair, as a file descriptor the link
// owns and closes.
class PtyLink : public Link {
  public:
    PtyLink(int fd, const QString &name);
    ~PtyLink() override;
    bool open(QString *error) override;
    bool write(const QByteArray &bytes) override;
    bool read(QByteArray *into, int maxBytes, int timeoutMs) override;
    QByteArray takeStaleInput() override;
    QString describe() const override { return name_; }

  private:
    int fd_;
    QString name_;
};

} // namespace os350host
