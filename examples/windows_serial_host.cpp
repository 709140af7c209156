// SPDX-License-Identifier: MIT
// A minimal Windows host for the OS350 driver library over a COM port,
// written to be copied into your own program.
//
//   windows_serial_host COM5 [--baud 19200] [--parity E] [--stop-bits 1]
//                       [--station 1] [--cycles 3] [--timeout 1000]
//                       [--write ADDRESS=VALUE[,VALUE...]]
//
// It loads the driver DLL from its own folder at run time (LoadLibraryExW and
// GetProcAddress: no import library), polls ten holding registers (area 7,
// addresses 1 to 10) and sixteen coils (area 1, addresses 1 to 16) of the
// station, writes two holding registers once (20 and 21 unless --write says
// otherwise) and reads four holding registers (101 to 104) once, then stops
// after the cycles asked for. It exits with 0 only when every cycle was read,
// the write was carried out and the one-off read reported success; otherwise
// with 1 and a message saying what went wrong.
//
// Everything runs on one thread here, for a short program to read. A real
// HMI keeps the exchange loop on a thread of its own that owns the port, and
// reads and writes values from its UI thread: serial_host.cpp shows that
// split.
//
// Build: Qt Core (the records carry QString and QByteArray) and the driver's
// headers; the DLL and Qt5Core.dll go beside the program.
#include <entry_points.h>
#include <os350_version.h>
#include <result_codes.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

// What the command line sets.
struct Options {
    QString port;
    int baud = 19200;
    char parity = 'E'; // N, E or O
    int stopBits = 1;  // 1 or 2
    int station = 1;
    int cycles = 3;
    int replyTimeoutMs = 1000;
    int writeAddress = 20; // 1-based holding register
    QList<int> writeValues{4660, 43981};
};

// The polled variables and the one-off read, as printed and checked.
constexpr int registerCount = 10;
constexpr int coilCount = 16;
constexpr int onceAddress = 101;
constexpr int onceCount = 4;
// hostKeys: how the exchanges of the cyclic reads, the write and the one-off
// read, and the callback, are told apart.
constexpr int cyclicKey = 0; // what ReCreatReadVarList gives its items
constexpr int writeKey = 1;
constexpr int onceKey = 2;

void printUsage(FILE *to) {
    std::fprintf(to,
                 "usage: windows_serial_host COMn [--baud N] [--parity N|E|O] [--stop-bits 1|2]\n"
                 "                           [--station N] [--cycles N] [--timeout MS]\n"
                 "                           [--write ADDRESS=VALUE[,VALUE...]]\n"
                 "\n"
                 "Polls holding registers 1 to 10 and coils 1 to 16 of a Modbus RTU station\n"
                 "through the OS350 driver, writes holding registers once (default\n"
                 "20=4660,43981), reads holding registers 101 to 104 once and stops after\n"
                 "the cycles asked for. Exits with 0 only when all of that succeeded.\n"
                 "The driver is %s in this program's folder.\n"
                 "\n"
                 "  --baud N        bits per second (default 19200)\n"
                 "  --parity P      N, E or O (default E); 8 data bits always\n"
                 "  --stop-bits N   1 or 2 (default 1)\n"
                 "  --station N     station 1 to 247 (default 1)\n"
                 "  --cycles N      cycles of the read list to run, 1 or more (default 3)\n"
                 "  --timeout MS    reply timeout in milliseconds (default 1000)\n"
                 "  --write A=V,... 1-based holding register and 1 to 32 values 0 to 65535\n",
                 OS350_LIBRARY_DLL);
}

bool parseInt(const QString &text, int low, int high, int *out) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < low || value > high)
        return false;
    *out = value;
    return true;
}

bool parseWrite(const QString &text, Options *options) {
    const int eq = text.indexOf(QLatin1Char('='));
    if (eq < 0 || !parseInt(text.left(eq), 1, 65536, &options->writeAddress))
        return false;
    const QStringList parts = text.mid(eq + 1).split(QLatin1Char(','));
    if (parts.size() > 32 || options->writeAddress + parts.size() - 1 > 65536)
        return false;
    options->writeValues.clear();
    for (const QString &part : parts) {
        int value = 0;
        if (!parseInt(part, 0, 65535, &value))
            return false;
        options->writeValues << value;
    }
    return true;
}

// 0: run, 1: --help printed, 2: bad command line (said on stderr).
int parseCommandLine(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            printUsage(stdout);
            return 1;
        }
        if (!arg.startsWith(QLatin1String("--"))) {
            if (!options->port.isEmpty()) {
                std::fprintf(stderr, "one port only: %s\n", argv[i]);
                return 2;
            }
            options->port = arg;
            continue;
        }
        const char *option = argv[i];
        static const char *const known[] = {"--baud",   "--parity",  "--stop-bits", "--station",
                                            "--cycles", "--timeout", "--write"};
        if (std::find_if(std::begin(known), std::end(known), [&](const char *k) {
                return arg == QLatin1String(k);
            }) == std::end(known)) {
            std::fprintf(stderr, "unknown option %s (--help lists them)\n", option);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", option);
            return 2;
        }
        const QString value = QString::fromLocal8Bit(argv[++i]);
        bool ok = false;
        if (arg == QLatin1String("--baud")) {
            ok = parseInt(value, 50, 4000000, &options->baud);
        } else if (arg == QLatin1String("--parity")) {
            const QString p = value.toUpper();
            ok = p == QLatin1String("N") || p == QLatin1String("E") || p == QLatin1String("O");
            if (ok)
                options->parity = p.at(0).toLatin1();
        } else if (arg == QLatin1String("--stop-bits")) {
            ok = parseInt(value, 1, 2, &options->stopBits);
        } else if (arg == QLatin1String("--station")) {
            ok = parseInt(value, 1, 247, &options->station);
        } else if (arg == QLatin1String("--cycles")) {
            ok = parseInt(value, 1, 1000000, &options->cycles);
        } else if (arg == QLatin1String("--timeout")) {
            ok = parseInt(value, 1, 60000, &options->replyTimeoutMs);
        } else { // --write
            ok = parseWrite(value, options);
        }
        if (!ok) {
            std::fprintf(stderr, "bad value for %s: %s (--help lists the values)\n", option,
                         argv[i]);
            return 2;
        }
    }
    if (options->port.isEmpty()) {
        printUsage(stderr);
        return 2;
    }
    return 0;
}

// The text of a Win32 error code, for messages.
QString errorText(DWORD code) {
    wchar_t *text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString message = length ? QString::fromWCharArray(text, int(length)).trimmed()
                             : QStringLiteral("unknown error");
    if (text)
        LocalFree(text);
    return QStringLiteral("%1 (error %2)").arg(message).arg(code);
}

void fail(const char *what, const QString &detail) {
    std::fprintf(stderr, "%s: %s\n", what, qPrintable(detail));
}

// --- The serial port ---------------------------------------------------------

// Timing of the line, in whole milliseconds (the unit of COMMTIMEOUTS).
struct LineTiming {
    DWORD gapMs;     // longest pause inside a frame: 1.5 characters
    DWORD silenceMs; // pause kept between frames: 3.5 characters
    DWORD charMs;    // one character, for the write timeout
    DWORD replyMs;   // reply timeout
};

LineTiming lineTiming(const Options &o) {
    // Start bit, 8 data bits, parity bit, stop bits.
    const int bits = 1 + 8 + (o.parity == 'N' ? 0 : 1) + o.stopBits;
    const auto ms = [&](double characters) {
        const double value = characters * bits * 1000.0 / o.baud;
        const DWORD whole = DWORD(value);
        return whole < value ? whole + 1 : (whole ? whole : 1); // rounded up, at least 1
    };
    return {ms(1.5), ms(3.5), ms(1.0), DWORD(o.replyTimeoutMs)};
}

// Read timeouts: ReadFile returns when it has what it asked for, when a pause
// of more than gapMs follows a received byte, or after totalMs without
// enough bytes.
bool setReadTimeouts(HANDLE port, const LineTiming &t, DWORD totalMs) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = t.gapMs;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = totalMs;
    // A write of n bytes may take n characters and then some.
    timeouts.WriteTotalTimeoutMultiplier = t.charMs;
    timeouts.WriteTotalTimeoutConstant = 500;
    return SetCommTimeouts(port, &timeouts) != 0;
}

// Opens \\.\COMn with 8 data bits and the parity and stop bits asked for.
// No handshake; DTR and RTS held on, which a plain RS-232 line and an RS-485
// adapter that switches direction by itself want (some take their power
// from them).
HANDLE openPort(const Options &o, const LineTiming &timing) {
    QString path = o.port;
    if (!path.startsWith(QLatin1String("\\\\.\\")))
        path.prepend(QLatin1String("\\\\.\\")); // COM10 and above need the prefix
    const HANDLE port =
        CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_READ | GENERIC_WRITE,
                    0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        fail(qPrintable(o.port), QStringLiteral("cannot open the port: ") + errorText(error));
        return INVALID_HANDLE_VALUE;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) {
        const DWORD error = GetLastError();
        fail(qPrintable(o.port), QStringLiteral("not a serial port: ") + errorText(error));
        CloseHandle(port);
        return INVALID_HANDLE_VALUE;
    }
    dcb.BaudRate = DWORD(o.baud);
    dcb.ByteSize = 8;
    dcb.Parity = o.parity == 'E' ? EVENPARITY : o.parity == 'O' ? ODDPARITY : NOPARITY;
    dcb.StopBits = o.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = o.parity != 'N';
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE; // NUL bytes are data
    dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(port, &dcb)) {
        const DWORD error = GetLastError();
        fail(qPrintable(o.port),
             QStringLiteral("cannot set %1 baud, 8 data bits, parity %2, stop bits %3: %4")
                 .arg(o.baud)
                 .arg(QLatin1Char(o.parity))
                 .arg(o.stopBits)
                 .arg(errorText(error)));
        CloseHandle(port);
        return INVALID_HANDLE_VALUE;
    }
    if (!setReadTimeouts(port, timing, timing.replyMs)) {
        const DWORD error = GetLastError();
        fail(qPrintable(o.port), QStringLiteral("cannot set the timeouts: ") + errorText(error));
        CloseHandle(port);
        return INVALID_HANDLE_VALUE;
    }
    return port;
}

// Sends a whole frame and waits until it has left the port. Returns 0, or
// the Win32 error code.
DWORD writeFrame(HANDLE port, const QByteArray &frame) {
    int done = 0;
    while (done < frame.size()) {
        DWORD written = 0;
        if (!WriteFile(port, frame.constData() + done, DWORD(frame.size() - done), &written,
                       nullptr))
            return GetLastError();
        if (written == 0)
            return ERROR_TIMEOUT; // the write timeout passed: the port does not send
        done += int(written);
    }
    return FlushFileBuffers(port) ? 0 : GetLastError();
}

bool isExceptionReply(const QByteArray &reply) {
    return reply.size() >= 5 && (quint8(reply.at(1)) & 0x80);
}

// Reads one reply: until `expected` bytes (any number when -1), a complete
// exception reply (5 bytes) or the reply timeout. A frame is judged by its
// length, not by a pause: USB adapters hand a frame over in pieces with
// pauses longer than 1.5 characters between them. The gap timeout only ends
// each ReadFile early, so that an exception reply is seen at once; a frame of
// unknown length ends at the first gap. *error is 0, or the Win32 error
// code of a port that failed.
QByteArray readReply(HANDLE port, const LineTiming &timing, int expected, DWORD *error) {
    QByteArray reply;
    *error = 0;
    const ULONGLONG deadline = GetTickCount64() + timing.replyMs;
    if (!setReadTimeouts(port, timing, timing.replyMs)) {
        *error = GetLastError();
        return reply;
    }
    char buffer[512];
    for (;;) {
        const int wanted = expected > 0 ? expected - int(reply.size()) : int(sizeof buffer);
        DWORD got = 0;
        if (!ReadFile(port, buffer, DWORD(qMin(wanted, int(sizeof buffer))), &got, nullptr)) {
            *error = GetLastError();
            break;
        }
        reply.append(buffer, int(got));
        if ((expected > 0 && reply.size() >= expected) || isExceptionReply(reply))
            break;
        if (expected < 0 && got == 0 && !reply.isEmpty())
            break;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            break;
        // The rest of the reply time for the rest of the frame.
        if (!setReadTimeouts(port, timing, DWORD(deadline - now))) {
            *error = GetLastError();
            break;
        }
    }
    return reply;
}

// --- The driver --------------------------------------------------------------

// The entry points, resolved by name from the DLL.
struct Driver {
    HMODULE library = nullptr;
    OS350SetComInfoFn SetComInfo = nullptr;
    OS350RegistCallBackFuncIntfFn RegistCallBackFuncIntf = nullptr;
    OS350FlashLocalRegisterFn FlashLocalRegister = nullptr;
    OS350QueryFinishFlagFn QueryFinishFlag = nullptr;
    OS350PLCAddressChangeIntefFn PLCAddressChangeIntef = nullptr;
    OS350ComCommunicationFn ComCommunication = nullptr;
    OS350DataComFn DataCom = nullptr;
    OS350AddListWriteVarFn AddListWriteVar = nullptr;
    OS350AddListOnceReadVarFn AddListOnceReadVar = nullptr;
    OS350ReCreatReadVarListFn ReCreatReadVarList = nullptr;
    OS350AddListReadVarFn AddListReadVar = nullptr;
    OS350GetRegisterDataFn GetRegisterData = nullptr;
    OS350SetRegisterDataFn SetRegisterData = nullptr;
};

// The folder this program was started from, with a trailing backslash; empty
// (and said) when it cannot be told.
QString programFolder() {
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, path, DWORD(sizeof path / sizeof *path));
    if (length == 0 || length >= sizeof path / sizeof *path) {
        fail("GetModuleFileNameW", errorText(length ? ERROR_INSUFFICIENT_BUFFER : GetLastError()));
        return QString();
    }
    QString folder = QString::fromWCharArray(path, int(length));
    return folder.left(folder.lastIndexOf(QLatin1Char('\\')) + 1);
}

template <typename Fn> bool resolve(HMODULE library, const char *name, Fn *out) {
    const FARPROC address = GetProcAddress(library, name);
    if (!address) {
        const DWORD error = GetLastError();
        fail(
            "the driver",
            QStringLiteral("has no entry point %1: %2").arg(QLatin1String(name), errorText(error)));
        return false;
    }
    // Through void (*)(): the one function pointer type any other converts
    // from without a warning.
    *out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(address));
    return true;
}

// Prints the file version of the DLL's version resource, if it has one.
void printDriverVersion(const QString &path) {
    const auto *file = reinterpret_cast<const wchar_t *>(path.utf16());
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file, &ignored);
    QByteArray block(int(size), '\0');
    void *value = nullptr;
    UINT valueSize = 0;
    if (size == 0 || !GetFileVersionInfoW(file, 0, size, block.data()) ||
        !VerQueryValueW(block.constData(), L"\\", &value, &valueSize) ||
        valueSize < sizeof(VS_FIXEDFILEINFO) ||
        static_cast<const VS_FIXEDFILEINFO *>(value)->dwSignature != 0xFEEF04BD) {
        std::printf("driver %s: no version resource\n", qPrintable(path));
        return;
    }
    const auto *info = static_cast<const VS_FIXEDFILEINFO *>(value);
    std::printf("driver %s: file version %lu.%lu.%lu.%lu\n", qPrintable(path),
                static_cast<unsigned long>(HIWORD(info->dwFileVersionMS)),
                static_cast<unsigned long>(LOWORD(info->dwFileVersionMS)),
                static_cast<unsigned long>(HIWORD(info->dwFileVersionLS)),
                static_cast<unsigned long>(LOWORD(info->dwFileVersionLS)));
}

// Loads the DLL from this program's folder. A full path alone would not do:
// LoadLibrary would then look for the DLL's own dependencies (Qt5Core.dll)
// in the program's folder and the system's, not in the DLL's; with
// LOAD_WITH_ALTERED_SEARCH_PATH the DLL's folder is searched first.
bool loadDriver(Driver *d) {
    const QString folder = programFolder();
    if (folder.isEmpty())
        return false;
    const QString path = folder + QLatin1String(OS350_LIBRARY_DLL);
    d->library = LoadLibraryExW(reinterpret_cast<const wchar_t *>(path.utf16()), nullptr,
                                LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!d->library) {
        const DWORD error = GetLastError();
        fail(qPrintable(path), QStringLiteral("cannot load the driver: ") + errorText(error));
        return false;
    }
    printDriverVersion(path);
    return resolve(d->library, "SetComInfo", &d->SetComInfo) &&
           resolve(d->library, "RegistCallBackFuncIntf", &d->RegistCallBackFuncIntf) &&
           resolve(d->library, "FlashLocalRegister", &d->FlashLocalRegister) &&
           resolve(d->library, "QueryFinishFlag", &d->QueryFinishFlag) &&
           resolve(d->library, "PLCAddressChangeIntef", &d->PLCAddressChangeIntef) &&
           resolve(d->library, "ComCommunication", &d->ComCommunication) &&
           resolve(d->library, "DataCom", &d->DataCom) &&
           resolve(d->library, "AddListWriteVar", &d->AddListWriteVar) &&
           resolve(d->library, "AddListOnceReadVar", &d->AddListOnceReadVar) &&
           resolve(d->library, "ReCreatReadVarList", &d->ReCreatReadVarList) &&
           resolve(d->library, "AddListReadVar", &d->AddListReadVar) &&
           resolve(d->library, "GetRegisterData", &d->GetRegisterData) &&
           resolve(d->library, "SetRegisterData", &d->SetRegisterData);
}

// What the completion callback reported, for the exchange loop to print:
// the callback runs inside DataCom with the driver's list lock held, so it
// only takes note.
struct OnceReadNote {
    int hostKey = 0;
    int hostSubKey = 0;
    int outcome = 0; // 0 none yet, 1 done, 2 failed
};
OnceReadNote onceReadNote;

void onceReadDone(int /*callbackArg*/, int hostKey, int hostSubKey, int outcome) {
    onceReadNote = {hostKey, hostSubKey, outcome};
}

// Words of an area from the driver's cache (two bytes each, low byte
// first), as text.
QString words(const Driver &d, int areaType, int address, int station, int count) {
    const QString text = QString::number(address);
    QByteArray data;
    if (!d.GetRegisterData(0, areaType, &text, station, &data, count))
        return QStringLiteral("(not readable)");
    QStringList values;
    for (int i = 0; i < count; ++i)
        values << QString::number(quint8(data.at(2 * i)) | quint8(data.at(2 * i + 1)) << 8);
    return values.join(QLatin1Char(' '));
}

// Bits of an area from the driver's cache (one byte each), as 0s and 1s.
QString bits(const Driver &d, int areaType, int address, int station, int count) {
    const QString text = QString::number(address);
    QByteArray data;
    if (!d.GetRegisterData(0, areaType, &text, station, &data, count))
        return QStringLiteral("(not readable)");
    QString values;
    for (int i = 0; i < count; ++i)
        values += data.at(i) ? QLatin1Char('1') : QLatin1Char('0');
    return values;
}

// The outcome of the run, for the exit code.
struct Outcome {
    int cycles = 0;
    int writeResult = -1; // result code of the write's last exchange; -1 not yet
    int onceOutcome = 0;  // from the callback
    int giveUps = 0;      // exchanges that ended in a failure code
    bool portFailed = false;
};

// Prints what the callback reported, once, with the values it read.
void takeOnceReadNote(const Driver &d, const Options &o, Outcome *out) {
    if (onceReadNote.outcome == 0 || out->onceOutcome != 0)
        return;
    out->onceOutcome = onceReadNote.outcome;
    std::printf("one-off read %d/%d: %s", onceReadNote.hostKey, onceReadNote.hostSubKey,
                onceReadNote.outcome == 1 ? "done" : "failed");
    if (onceReadNote.outcome == 1)
        std::printf("  registers %d..%d: %s", onceAddress, onceAddress + onceCount - 1,
                    qPrintable(words(d, 7, onceAddress, o.station, onceCount)));
    std::printf("\n");
}

// The exchange loop: the driver's next request to the port, the reply back
// to the driver, until `cycles` cycles of the read list and the write and the
// one-off read are done, or a bound on the exchanges is reached.
Outcome exchange(const Driver &d, HANDLE port, const LineTiming &timing, const ComInfo *info,
                 const Options &o, int readItems) {
    Outcome out;
    // Every request may be tried retryLimit + 1 times; a cycle has readItems
    // of them, and the write and the one-off read come on top.
    const int limit = (o.cycles + 1) * (readItems + 2) * (info->retryLimit + 1);
    const QByteArray none;
    int readsThisCycle = 0;
    for (int turn = 0; turn < limit; ++turn) {
        if (out.cycles >= o.cycles && out.writeResult >= 0 && onceReadNote.outcome != 0)
            break;
        RequestRecord *pending = d.ComCommunication();
        if (!pending) {
            Sleep(20); // nothing to send now: do not spin
            continue;
        }
        // Copies: the record belongs to the driver and is freed by the
        // DataCom call that finishes it.
        const QByteArray frame = pending->frame.left(pending->frameLength);
        const int expected = pending->expectedLength;
        const VarRecord item = pending->item;

        // Bytes that came late for an earlier request are not this reply.
        PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
        if (const DWORD error = writeFrame(port, frame)) {
            fail("write to the port", errorText(error));
            out.portFailed = true;
            break;
        }
        const VarRecord *result;
        if (expected == 0) {
            // Broadcast to station 0: no reply comes; give the stations time.
            Sleep(100);
            result = d.DataCom(&none, 0);
        } else {
            DWORD error = 0;
            const QByteArray reply = readReply(port, timing, expected, &error);
            if (error) {
                fail("read from the port", errorText(error));
                out.portFailed = true;
                break;
            }
            result = d.DataCom(&reply, int(reply.size()));
        }
        const int status = result->status;
        // 3.5 characters of silence before the next frame. Sleep waits at
        // least as long, rounded up to the system timer's tick.
        Sleep(timing.silenceMs);

        const bool finished =
            status != os350::ResultRetry && !(os350::isSuccess(status) && info->framesDone > 0 &&
                                              info->framesDone < info->framesPerRequest);
        if (status == os350::ResultRetry) {
            std::printf("exchange with station %d: no good reply, tried again\n", item.station);
        } else if (!os350::isSuccess(status)) {
            ++out.giveUps;
            std::printf("exchange with station %d (area %d, address %d): gave up, result %d\n",
                        item.station, item.areaType, item.address + 1, status);
        }
        if (finished && item.operation == 1 && item.hostKey == writeKey) {
            out.writeResult = status;
            std::printf("write of registers %d..%d at station %d: %s (result %d)\n",
                        item.address + 1, item.address + item.count, item.station,
                        os350::isSuccess(status) ? "done" : "failed", status);
        }
        takeOnceReadNote(d, o, &out);
        // A cycle is over when every read of the read list has finished once.
        // (ComInfo.cycleComplete counts every finished item, the write and the
        // one-off read too, so it may come before the last read of a round.)
        if (finished && item.operation == 0 && item.hostKey == cyclicKey &&
            ++readsThisCycle == readItems) {
            readsThisCycle = 0;
            ++out.cycles;
            std::printf("cycle %d  registers: %s  coils: %s\n", out.cycles,
                        qPrintable(words(d, 7, 1, o.station, registerCount)),
                        qPrintable(bits(d, 1, 1, o.station, coilCount)));
        }
        std::fflush(stdout);
    }
    // The callback may also come from inside ComCommunication.
    takeOnceReadNote(d, o, &out);
    return out;
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    const int parsed = parseCommandLine(argc, argv, &options);
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;
    std::printf("windows_serial_host for ostrel_os350 %s (Qt %d)\n", OS350_VERSION_STRING,
                OS350_QT_MAJOR);

    Driver driver;
    if (!loadDriver(&driver))
        return 1;

    const LineTiming timing = lineTiming(options);
    const HANDLE port = openPort(options, timing);
    if (port == INVALID_HANDLE_VALUE)
        return 1;
    std::printf("port %s: %d baud, 8%c%d, gap %lu ms, silence %lu ms, reply timeout %lu ms\n",
                qPrintable(options.port), options.baud, options.parity, options.stopBits,
                static_cast<unsigned long>(timing.gapMs),
                static_cast<unsigned long>(timing.silenceMs),
                static_cast<unsigned long>(timing.replyMs));

    // The settings block lives as long as the driver is used.
    static ComInfo info{};                 // every field 0 first: the host fields are the host's
    info.blockSize = 32;                   // at most 32 words (or 32 bytes of bits) per request
    info.defaultStation = options.station; // the station of every item with one station
    info.retryLimit = 2;                   // a request is tried at most 3 times
    info.multiStation = 0;
    info.encapsulated = 0; // plain Modbus RTU
    info.linkId = 0;
    info.writeMode = 2; // SetRegisterData sends writes to the station
    driver.SetComInfo(&info);
    driver.RegistCallBackFuncIntf(&onceReadDone, 0);

    // What to poll every cycle: a list of host variables, copied by the driver.
    QList<HostVarDesc> variables;
    HostVarDesc registers{};
    registers.areaType = 7;
    registers.addressText = QStringLiteral("1");
    registers.name = QStringLiteral("registers");
    registers.count = registerCount;
    HostVarDesc coils{};
    coils.areaType = 1;
    coils.addressText = QStringLiteral("1");
    coils.name = QStringLiteral("coils");
    coils.count = coilCount;
    variables << registers << coils;
    const int readItems = driver.ReCreatReadVarList(&variables);
    if (readItems == 0) {
        std::fprintf(stderr, "the driver made no read requests\n");
        CloseHandle(port);
        return 1;
    }

    // One write, queued for the station (writeMode 2): two bytes per word,
    // low byte first. The result is the length of the write list.
    QByteArray data;
    for (int value : options.writeValues) {
        data.append(char(value & 0xFF));
        data.append(char((value >> 8) & 0xFF));
    }
    const QString writeName = QStringLiteral("setpoints");
    const QString writeAddress = QString::number(options.writeAddress);
    if (driver.SetRegisterData(&writeName, 7, &writeAddress, options.station, &data,
                               int(options.writeValues.size()), writeKey, 1) == 0) {
        std::fprintf(stderr, "the driver refused the write to register %d\n", options.writeAddress);
        CloseHandle(port);
        return 1;
    }

    // One one-off read; the callback reports it by hostKey and hostSubKey.
    VarRecord once;
    once.hostKey = onceKey;
    once.hostSubKey = 1;
    once.operation = 0;
    once.encapsulated = info.encapsulated;
    once.linkId = info.linkId;
    once.name = QStringLiteral("counters");
    once.addressText = QString::number(onceAddress);
    once.areaType = 7;
    once.station = options.station;
    once.count = onceCount;
    if (driver.AddListOnceReadVar(&once, 0) == 0) {
        std::fprintf(stderr, "the driver refused the one-off read of register %d\n", onceAddress);
        CloseHandle(port);
        return 1;
    }

    const Outcome out = exchange(driver, port, timing, &info, options, readItems);
    CloseHandle(port);

    QStringList missing;
    if (out.portFailed)
        missing << QStringLiteral("the port failed");
    if (out.cycles < options.cycles)
        missing << QStringLiteral("%1 of %2 cycles read").arg(out.cycles).arg(options.cycles);
    if (out.writeResult < 0)
        missing << QStringLiteral("the write was not carried out");
    else if (!os350::isSuccess(out.writeResult))
        missing << QStringLiteral("the write failed with result %1").arg(out.writeResult);
    if (out.onceOutcome == 0)
        missing << QStringLiteral("the one-off read did not report");
    else if (out.onceOutcome != 1)
        missing << QStringLiteral("the one-off read failed");
    if (out.giveUps > 0)
        missing << QStringLiteral("%1 exchanges gave up").arg(out.giveUps);
    if (!missing.isEmpty()) {
        std::fprintf(stderr, "FAILED: %s\n", qPrintable(missing.join(QStringLiteral("; "))));
        return 1;
    }
    std::printf("all done: %d cycles, the write and the one-off read\n", out.cycles);
    return 0;
}
