// SPDX-License-Identifier: MIT
// os350-host: a reference host for the driver library. It loads the library
// by path, polls the variables of a CSV file over a serial port, a TCP
// serial gateway or the built-in simulated PLC, and prints what it sees.
#include "driver_api.h"
#include "json_reporter.h"
#include "library_file.h"
#include "links.h"
#include "options.h"
#include "session.h"
#include "simulated_plc.h"
#include "table_reporter.h"
#include "variable_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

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

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("os350-host"));

    const ParsedOptions parsed = parseOptions(QCoreApplication::arguments());
    if (!parsed.ok)
        return fail(2, parsed.error);
    HostOptions options = parsed.options;
    if (options.help) {
        std::fputs(qPrintable(helpText()), stdout);
        return 0;
    }
    if (options.version)
        return printVersion(options.library.isEmpty() ? defaultLibrary() : options.library, stdout);

    // The variables come first: a bad file stops the host before any link
    // is opened.
    QList<HostVariable> variables;
    QString error;
    const DriverSettings &driver = options.session.driver;
    if (!readVariableFile(options.variableFile, driver.defaultStation, &variables, &error) ||
        !checkVariables(variables, options.variableFile, driver.multiStation, driver.defaultStation,
                        &error))
        return fail(2, error);

    DriverApi api;
    if (!api.load(options.library.isEmpty() ? defaultLibrary() : options.library, &error))
        return fail(1, error);
    // The link object is made now and opened by the session.
    std::unique_ptr<SimulatedPlc> plc;
    std::unique_ptr<Link> link;
    if (options.link == LinkKind::Serial) {
        link = std::make_unique<SerialLink>(options.serial);
    } else if (options.link == LinkKind::Tcp) {
        link = std::make_unique<TcpLink>(options.tcpHost, options.tcpPort, 3000);
    } else {
        if (!options.simStationsGiven) {
            QList<int> stations;
            if (driver.defaultStation != 0)
                stations.append(driver.defaultStation);
            for (const HostVariable &v : variables)
                if (v.station != 0 && !stations.contains(v.station))
                    stations.append(v.station);
            if (stations.isEmpty())
                stations.append(1);
            options.simulated.stations = stations;
        }
        plc = std::make_unique<SimulatedPlc>(options.simulated);
        if (!plc->start(&error))
            return fail(1, error);
        link = std::make_unique<PtyLink>(
            plc->takeMasterFd(), QStringLiteral("simulated PLC on %1").arg(plc->lineName()));
    }

    QTextStream out(stdout);
    std::unique_ptr<Reporter> sink;
    if (options.session.json)
        sink = std::make_unique<JsonReporter>(out);
    else
        sink = std::make_unique<TableReporter>(out);
    FanOut reporter;
    reporter.add(sink.get());
    auto session = std::make_unique<Session>(api, *link, variables, options.session, reporter);
    if (!session->prepare(&error))
        return fail(2, error);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    if (!options.session.json)
        out << "os350-host: " << variables.size() << " variable(s) from " << options.variableFile
            << " over " << link->describe() << ", driver " << api.fileName() << '\n';
    const int status = session->run(stopRequested);
    if (!session->startError().isEmpty())
        return fail(status, session->startError());
    session->printSummary();
    session.reset();
    link.reset();
    plc.reset();
    return status;
}
