// SPDX-License-Identifier: MIT
// os350-host: a reference host for the driver library. It loads the library
// by path, polls the variables of a CSV file over a serial port, a TCP
// serial gateway or the built-in simulated PLC, and prints what it sees.
#include "driver_api.h"
#include "library_file.h"
#include "links.h"
#include "session.h"
#include "simulated_plc.h"
#include "variable_file.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>

using namespace os350host;

namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");

void onSignal(int) {
    stopRequested.store(true);
}

int fail(int code, const QString &message) {
    std::fprintf(stderr, "os350-host: %s\n", qPrintable(message));
    return code;
}

QString defaultLibrary() {
    const QString name = QStringLiteral(OS350_HOST_LIBRARY_NAME);
    const QDir here(QCoreApplication::applicationDirPath());
    const QStringList candidates = {
        here.filePath(QStringLiteral(OS350_HOST_LIBRARY_RELDIR) + QLatin1Char('/') + name),
        here.filePath(name),
        here.filePath(QStringLiteral(OS350_HOST_INSTALLED_LIBRARY_RELDIR "/") + name),
    };
    for (const QString &c : candidates)
        if (QFileInfo::exists(c))
            return QDir::cleanPath(c);
    return name; // the loader's own search path
}

bool parseStations(const QString &text, QList<int> *out) {
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int s = part.trimmed().toInt(&ok);
        if (!ok || s < 1 || s > 247)
            return false;
        out->append(s);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("os350-host"));

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Reference host for the OS350 driver library: loads the library, polls the variables of "
        "VARIABLES.csv (name, area type, 1-based address, count[, station]) and prints a table "
        "per completed cycle, the failed exchanges and a summary at the end. Without --serial "
        "or --tcp it talks to the built-in simulated PLC. Ctrl-C stops cleanly.\n\nExit "
        "status: 0 done, 1 link or driver failure, 2 bad input, 3 a --write or --once failed."));
    p.addHelpOption();
    p.addPositionalArgument(QStringLiteral("VARIABLES.csv"),
                            QStringLiteral("the variables to poll"));
    auto opt = [&](const QString &name, const QString &help, const QString &value = QString(),
                   const QString &fallback = QString()) {
        QCommandLineOption o(name, help, value, fallback);
        p.addOption(o);
        return o;
    };
    const auto library = opt(QStringLiteral("library"),
                             QStringLiteral("driver library to load (default: the one built "
                                            "beside os350-host)"),
                             QStringLiteral("PATH"));
    // Links.
    const auto serial = opt(QStringLiteral("serial"), QStringLiteral("use the serial port DEVICE"),
                            QStringLiteral("DEVICE"));
    const auto baud = opt(QStringLiteral("baud"), QStringLiteral("baud rate (default 19200)"),
                          QStringLiteral("N"), QStringLiteral("19200"));
    const auto parity =
        opt(QStringLiteral("parity"), QStringLiteral("none, even or odd (default even)"),
            QStringLiteral("P"), QStringLiteral("even"));
    const auto dataBits = opt(QStringLiteral("data-bits"), QStringLiteral("7 or 8 (default 8)"),
                              QStringLiteral("N"), QStringLiteral("8"));
    const auto stopBits = opt(QStringLiteral("stop-bits"), QStringLiteral("1 or 2 (default 1)"),
                              QStringLiteral("N"), QStringLiteral("1"));
    const auto tcp = opt(QStringLiteral("tcp"),
                         QStringLiteral("send Modbus RTU frames over TCP to a serial gateway"),
                         QStringLiteral("HOST:PORT"));
    const auto simulate = opt(QStringLiteral("simulate"),
                              QStringLiteral("use the built-in simulated PLC (the default)"));
    // Simulated PLC.
    const auto simStations =
        opt(QStringLiteral("sim-stations"),
            QStringLiteral("stations of the simulated PLC (default: those of the variables)"),
            QStringLiteral("LIST"));
    const auto simSilent =
        opt(QStringLiteral("sim-silent"), QStringLiteral("stations that never answer"),
            QStringLiteral("LIST"));
    const auto simDrop =
        opt(QStringLiteral("sim-drop"), QStringLiteral("percentage of replies lost"),
            QStringLiteral("PERCENT"), QStringLiteral("0"));
    const auto simCorrupt = opt(QStringLiteral("sim-corrupt"),
                                QStringLiteral("percentage of replies with one byte damaged"),
                                QStringLiteral("PERCENT"), QStringLiteral("0"));
    const auto simDelay =
        opt(QStringLiteral("sim-delay"), QStringLiteral("delay before every reply"),
            QStringLiteral("MS"), QStringLiteral("0"));
    const auto simDraws =
        opt(QStringLiteral("sim-draws"),
            QStringLiteral("number that picks the sequence of fault draws (default 1)"),
            QStringLiteral("N"), QStringLiteral("1"));
    const auto simMemory =
        opt(QStringLiteral("sim-memory"),
            QStringLiteral("coils, inputs and registers per station; beyond them the PLC answers "
                           "'illegal data address' (default 65536)"),
            QStringLiteral("N"), QStringLiteral("65536"));
    // Driver settings.
    const auto blockSize = opt(QStringLiteral("block-size"),
                               QStringLiteral("most words (or bytes of bits) per request "
                                              "(default 32)"),
                               QStringLiteral("N"), QStringLiteral("32"));
    const auto retries = opt(QStringLiteral("retries"),
                             QStringLiteral("repeats of a failed request before giving up "
                                            "(default 2)"),
                             QStringLiteral("N"), QStringLiteral("2"));
    const auto station =
        opt(QStringLiteral("station"), QStringLiteral("default station (default 1)"),
            QStringLiteral("N"), QStringLiteral("1"));
    const auto multi =
        opt(QStringLiteral("multi-station"), QStringLiteral("variables carry their own stations"));
    const auto encapsulated = opt(QStringLiteral("encapsulated"),
                                  QStringLiteral("encapsulated framing; the simulated PLC then "
                                                 "runs as a gateway"));
    const auto writeMode = opt(QStringLiteral("write-mode"),
                               QStringLiteral("2: writes go to the PLC; other values: into the "
                                              "driver's cache only (default 2)"),
                               QStringLiteral("N"), QStringLiteral("2"));
    const auto linkId =
        opt(QStringLiteral("link-id"), QStringLiteral("link id handed to the driver (default 0)"),
            QStringLiteral("N"), QStringLiteral("0"));
    // Timing.
    const auto timeout =
        opt(QStringLiteral("timeout"), QStringLiteral("reply timeout (default 1000)"),
            QStringLiteral("MS"), QStringLiteral("1000"));
    const auto turnaround =
        opt(QStringLiteral("turnaround"), QStringLiteral("wait after a broadcast (default 100)"),
            QStringLiteral("MS"), QStringLiteral("100"));
    const auto echo =
        opt(QStringLiteral("echo"), QStringLiteral("strip the local echo of half-duplex adapters"));
    // Run.
    const auto cycles = opt(QStringLiteral("cycles"),
                            QStringLiteral("stop after N completed cycles (default: run until "
                                           "Ctrl-C)"),
                            QStringLiteral("N"), QStringLiteral("0"));
    const auto write = opt(QStringLiteral("write"),
                           QStringLiteral("write VALUE (comma-separated for several) to variable "
                                          "NAME after the first cycle; may be repeated"),
                           QStringLiteral("NAME=VALUE"));
    const auto once = opt(QStringLiteral("once"),
                          QStringLiteral("read NAME once after the first cycle and print the "
                                         "callback's outcome; may be repeated"),
                          QStringLiteral("NAME"));
    const auto jsonOpt =
        opt(QStringLiteral("json"), QStringLiteral("one JSON object per line instead of tables"));
    const auto traceOpt = opt(QStringLiteral("trace"),
                              QStringLiteral("timestamped hex dump of every frame both ways"));
    const auto versionOpt = opt(QStringLiteral("version"),
                                QStringLiteral("print the versions of os350-host and of the "
                                               "library it would load, and exit"));

    if (!p.parse(QCoreApplication::arguments()))
        return fail(2, p.errorText() + QStringLiteral(" (see --help)"));
    if (p.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(p.helpText()), stdout);
        return 0;
    }
    if (p.isSet(versionOpt))
        return printVersion(p.isSet(library) ? p.value(library) : defaultLibrary(), stdout);
    const QStringList positional = p.positionalArguments();
    if (positional.size() != 1)
        return fail(2, QStringLiteral("expected one variable file (see --help)"));

    auto number = [&](const QCommandLineOption &o, int low, int high, int *value) {
        bool ok = false;
        *value = p.value(o).toInt(&ok);
        return ok && *value >= low && *value <= high;
    };
    SessionOptions options;
    SerialSettings serialSettings;
    SimulatedPlcOptions simOptions;
    int drop = 0, corrupt = 0, draws = 0, linkCount = 0;
    struct Check {
        const QCommandLineOption &option;
        int low, high;
        int *value;
    };
    const Check checks[] = {
        {baud, 1, 4000000, &serialSettings.baud},
        {dataBits, 7, 8, &serialSettings.dataBits},
        {stopBits, 1, 2, &serialSettings.stopBits},
        {simDrop, 0, 100, &drop},
        {simCorrupt, 0, 100, &corrupt},
        {simDelay, 0, 60000, &simOptions.delayMs},
        {simDraws, 0, 2147483647, &draws},
        {simMemory, 1, 65536, &simOptions.memorySize},
        {blockSize, 1, 125, &options.driver.blockSize},
        {retries, 0, 100, &options.driver.retryLimit},
        {station, 1, 247, &options.driver.defaultStation},
        {writeMode, 0, 255, &options.driver.writeMode},
        {linkId, 0, 255, &options.driver.linkId},
        {timeout, 1, 600000, &options.timing.replyTimeoutMs},
        {turnaround, 0, 60000, &options.timing.turnaroundMs},
        {cycles, 0, 2147483647, &options.cycles},
    };
    for (const Check &c : checks)
        if (!number(c.option, c.low, c.high, c.value))
            return fail(2, QStringLiteral("--%1 %2: expected a number from %3 to %4")
                               .arg(c.option.names().first(), p.value(c.option))
                               .arg(c.low)
                               .arg(c.high));
    const QString parityText = p.value(parity).toLower();
    if (parityText == QLatin1String("none"))
        serialSettings.parity = 'N';
    else if (parityText == QLatin1String("even"))
        serialSettings.parity = 'E';
    else if (parityText == QLatin1String("odd"))
        serialSettings.parity = 'O';
    else
        return fail(2, QStringLiteral("--parity %1: expected none, even or odd").arg(parityText));
    simOptions.dropShare = drop / 100.0;
    simOptions.corruptShare = corrupt / 100.0;
    simOptions.draws = quint32(draws);
    options.driver.multiStation = p.isSet(multi);
    options.driver.encapsulated = p.isSet(encapsulated);
    options.timing.stripEcho = p.isSet(echo);
    options.json = p.isSet(jsonOpt);
    options.trace = p.isSet(traceOpt);
    options.writes = p.values(write);
    options.onces = p.values(once);
    linkCount = int(p.isSet(serial)) + int(p.isSet(tcp)) + int(p.isSet(simulate));
    if (linkCount > 1)
        return fail(2, QStringLiteral("choose one link: --serial, --tcp or --simulate"));
    const bool simulated = !p.isSet(serial) && !p.isSet(tcp);
    if (!simulated) {
        for (const auto *o :
             {&simStations, &simSilent, &simDrop, &simCorrupt, &simDelay, &simDraws, &simMemory})
            if (p.isSet(*o))
                return fail(2, QStringLiteral("--%1 is an option of the simulated PLC")
                                   .arg(o->names().first()));
    }
    QString tcpHost;
    quint16 tcpPort = 0;
    if (p.isSet(tcp)) {
        const QString target = p.value(tcp);
        const int colon = int(target.lastIndexOf(QLatin1Char(':')));
        bool ok = false;
        const int port = colon > 0 ? target.mid(colon + 1).toInt(&ok) : 0;
        if (!ok || port < 1 || port > 65535)
            return fail(2, QStringLiteral("--tcp %1: expected HOST:PORT").arg(target));
        tcpHost = target.left(colon);
        tcpPort = quint16(port);
    }

    // The variables come first: a bad file stops the host before any link
    // is opened.
    QList<HostVariable> variables;
    QString error;
    if (!readVariableFile(positional.first(), options.driver.defaultStation, &variables, &error) ||
        !checkVariables(variables, positional.first(), options.driver.multiStation,
                        options.driver.defaultStation, &error))
        return fail(2, error);

    DriverApi api;
    if (!api.load(p.isSet(library) ? p.value(library) : defaultLibrary(), &error))
        return fail(1, error);
    // The link object is made now and opened after every check has passed.
    std::unique_ptr<SimulatedPlc> plc;
    std::unique_ptr<Link> link;
    if (p.isSet(serial)) {
        serialSettings.device = p.value(serial);
        link = std::make_unique<SerialLink>(serialSettings);
    } else if (p.isSet(tcp)) {
        link = std::make_unique<TcpLink>(tcpHost, tcpPort, 3000);
    } else {
        QList<int> stations;
        if (p.isSet(simStations) && !parseStations(p.value(simStations), &stations))
            return fail(2, QStringLiteral("--sim-stations %1: expected stations 1 to 247, "
                                          "comma-separated")
                               .arg(p.value(simStations)));
        if (!p.isSet(simStations)) {
            stations.append(options.driver.defaultStation);
            for (const HostVariable &v : variables)
                if (!stations.contains(v.station))
                    stations.append(v.station);
        }
        QList<int> silent;
        if (!parseStations(p.value(simSilent), &silent))
            return fail(2, QStringLiteral("--sim-silent %1: expected stations 1 to 247, "
                                          "comma-separated")
                               .arg(p.value(simSilent)));
        simOptions.stations = stations;
        simOptions.silentStations = QSet<int>(silent.begin(), silent.end());
        simOptions.gateway = options.driver.encapsulated;
        plc = std::make_unique<SimulatedPlc>(simOptions);
    }
    options.timing.baud = serialSettings.baud;
    options.timing.bitsPerChar = serialSettings.bitsPerChar();

    QTextStream out(stdout);
    std::unique_ptr<Session> session;
    if (plc) {
        if (!plc->start(&error))
            return fail(1, error);
        link = std::make_unique<PtyLink>(
            plc->takeMasterFd(), QStringLiteral("simulated PLC on %1").arg(plc->lineName()));
    }
    session = std::make_unique<Session>(api, *link, variables, options, out);
    if (!session->prepare(&error))
        return fail(2, error);
    if (!link->open(&error))
        return fail(1, error);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    if (!options.json)
        out << "os350-host: " << variables.size() << " variable(s) from " << positional.first()
            << " over " << link->describe() << ", driver " << api.fileName() << '\n';
    const int status = session->run(stopRequested);
    session->printSummary();
    session.reset();
    link.reset();
    plc.reset();
    return status;
}
