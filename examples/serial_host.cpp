// SPDX-License-Identifier: MIT
// A minimal host for the OS350 driver library over a serial port, written
// to be copied into your own program.
//
//   serial_host DEVICE [BAUD]        e.g. serial_host /dev/ttyUSB0 19200
//
// It polls ten holding registers (area 7, addresses 1 to 10) and sixteen
// coils (area 1, addresses 1 to 16) of station 1, 8 data bits, even parity,
// 1 stop bit. Type `ADDRESS=VALUE` and Enter to write a register, `q` to quit.
//
// Threads, as a real HMI splits them:
//   - the exchange thread owns the port and is the only one that calls
//     ComCommunication and DataCom, and the only one that touches ComInfo
//     after start-up;
//   - the UI thread (here: main) reads values from the driver's cache with
//     GetRegisterData and writes with SetRegisterData. Both may be called
//     while the exchange thread runs; the driver locks its lists and cache.
//
// The port is plain POSIX termios, so the example needs nothing beyond the
// driver's own development package (Qt Core comes with it).
#include <entry_points.h>
#include <os350_version.h>
#include <result_codes.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::atomic<bool> running{true};
std::atomic<int> cycles{0};

// --- The serial port ---------------------------------------------------------

speed_t speedOf(int baud) {
    // One line a rate reads as the table it is.
    // clang-format off
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
    }
    // clang-format on
}

// Opens DEVICE raw, 8 data bits, even parity, 1 stop bit.
int openPort(const char *device, int baud) {
    const speed_t speed = speedOf(baud);
    if (speed == B0) {
        std::fprintf(stderr, "unsupported baud rate %d\n", baud);
        return -1;
    }
    const int fd = ::open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s\n", device, std::strerror(errno));
        return -1;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        std::fprintf(stderr, "%s: not a serial port: %s\n", device, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD | PARENB; // even parity
    tio.c_cflag &= ~(PARODD | CSTOPB | CSIZE);
    tio.c_cflag |= CS8;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        std::fprintf(stderr, "%s: %s\n", device, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const QByteArray &bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return tcdrain(fd) == 0;
}

// Reads until `expected` bytes, a complete Modbus exception reply (5 bytes,
// function code with bit 7 set) or the timeout.
QByteArray readReply(int fd, int expected, int timeoutMs) {
    QByteArray reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (expected < 0 || reply.size() < expected) {
        if (reply.size() >= 5 && (quint8(reply.at(1)) & 0x80))
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            reply.append(buffer, int(n));
    }
    return reply;
}

// --- The driver --------------------------------------------------------------

// Called on the exchange thread, inside DataCom, when a one-off read
// finishes. It may read the cache (GetRegisterData); it must not wait for
// the UI thread.
void onceReadDone(int /*callbackArg*/, int hostKey, int hostSubKey, int outcome) {
    std::printf("one-off read %d/%d: %s\n", hostKey, hostSubKey, outcome == 1 ? "done" : "failed");
}

void exchangeLoop(int fd, ComInfo *info) {
    const QByteArray none;
    while (running.load()) {
        RequestRecord *pending = ComCommunication();
        if (!pending) {
            // Nothing to send now (every list empty): do not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // Copy what is needed: the record belongs to the driver and is freed
        // by the DataCom call that finishes it.
        const QByteArray frame = pending->frame.left(pending->frameLength);
        const int expected = pending->expectedLength;
        const int station = pending->item.station;

        tcflush(fd, TCIFLUSH); // a late reply is never taken for this one
        if (!writeAll(fd, frame)) {
            std::fprintf(stderr, "write to the port failed: %s\n", std::strerror(errno));
            running = false;
            break;
        }
        VarRecord *result;
        if (expected == 0) {
            // Broadcast to station 0: no reply comes; give the stations time.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            result = DataCom(&none, 0);
        } else {
            const QByteArray reply = readReply(fd, expected, 1000);
            result = DataCom(&reply, int(reply.size()));
        }
        // 1 or 100 success, 0 the same request goes again, others gave up.
        if (!os350::isSuccess(result->status))
            std::printf("exchange with station %d: result %d\n", station, result->status);
        // cycleComplete stays 1 once set; clearing it here (the exchange
        // thread owns ComInfo) makes the driver count again: it is set after
        // the next read-list size + 1 completed items.
        if (info->cycleComplete) {
            info->cycleComplete = 0;
            ++cycles;
        }
        // 3.5 characters of silence between frames (about 2 ms at 19200 baud).
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void printValues() {
    const QString registers = QStringLiteral("1"), coils = QStringLiteral("1");
    QByteArray words, bits;
    if (!GetRegisterData(0, 7, &registers, 1, &words, 10) ||
        !GetRegisterData(0, 1, &coils, 1, &bits, 16))
        return;
    std::printf("cycle %d  registers:", cycles.load());
    for (int i = 0; i < 10; ++i) // two bytes per word, low byte first
        std::printf(" %u", quint8(words.at(2 * i)) | quint8(words.at(2 * i + 1)) << 8);
    std::printf("  coils: ");
    for (int i = 0; i < 16; ++i) // one byte per bit
        std::printf("%c", bits.at(i) ? '1' : '0');
    std::printf("\n");
}

// `ADDRESS=VALUE`: writes one holding register (area 7) of station 1.
void writeRegister(const std::string &line) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
        std::printf("type ADDRESS=VALUE, or q to quit\n");
        return;
    }
    const QString address = QString::fromStdString(line.substr(0, eq)).trimmed();
    const int value = QString::fromStdString(line.substr(eq + 1)).trimmed().toInt();
    QByteArray data;
    data.append(char(value & 0xFF)); // low byte first
    data.append(char((value >> 8) & 0xFF));
    const QString name = QStringLiteral("register");
    // With writeMode 2 the value is queued for the PLC; the result is the
    // length of the write list, 0 when nothing was done.
    if (SetRegisterData(&name, 7, &address, 1, &data, 1, 1, 0) == 0)
        std::printf("write refused (address %s)\n", qPrintable(address));
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DEVICE [BAUD]\n", argv[0]);
        return 2;
    }
    std::printf("ostrel_os350 %s for Qt %d\n", OS350_VERSION_STRING, OS350_QT_MAJOR);
    const int fd = openPort(argv[1], argc > 2 ? std::atoi(argv[2]) : 19200);
    if (fd < 0)
        return 1;

    // The settings block lives as long as the driver is used.
    static ComInfo info{};   // every field 0 first: the host fields are the host's
    info.blockSize = 32;     // at most 32 words (or 32 bytes of bits) per request
    info.defaultStation = 1; // the station of every item with one station
    info.retryLimit = 2;     // a request is tried at most 3 times
    info.multiStation = 0;
    info.encapsulated = 0; // plain Modbus RTU
    info.linkId = 0;
    info.writeMode = 2; // SetRegisterData sends writes to the PLC
    SetComInfo(&info);
    RegistCallBackFuncIntf(&onceReadDone, 0);

    // What to poll every cycle: a list of host variables, copied by the driver.
    QList<HostVarDesc> variables;
    HostVarDesc registers{};
    registers.areaType = 7;
    registers.addressText = QStringLiteral("1");
    registers.name = QStringLiteral("registers");
    registers.count = 10;
    HostVarDesc coils{};
    coils.areaType = 1;
    coils.addressText = QStringLiteral("1");
    coils.name = QStringLiteral("coils");
    coils.count = 16;
    variables << registers << coils;
    if (ReCreatReadVarList(&variables) == 0) {
        std::fprintf(stderr, "the driver made no read requests\n");
        return 1;
    }

    std::thread exchange(exchangeLoop, fd, &info);

    // The UI thread: values once a second, writes as they are typed.
    while (running.load()) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, 1000);
        if (ready == 0) {
            printValues();
            continue;
        }
        std::string line;
        char c = 0;
        ssize_t got = 0;
        while ((got = ::read(STDIN_FILENO, &c, 1)) == 1 && c != '\n')
            line += c;
        if (ready < 0 || (got <= 0 && line.empty()) || line == "q")
            break; // stdin closed, or quit
        if (!line.empty())
            writeRegister(line);
    }
    running = false;
    exchange.join();
    ::close(fd);
    return 0;
}
