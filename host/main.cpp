// SPDX-License-Identifier: MIT
// os350-host: a reference host for the driver library. It loads the library
// by path, polls the variables of a CSV file over a serial port, a TCP
// serial gateway or the built-in simulated PLC, and prints what it sees.
#include "capture/capture_reader.h"
#include "capture/replay_link.h"
#include "config_file.h"
#include "input/variable_file.h"
#include "line/links.h"
#include "mqtt/mqtt_gateway.h"
#include "mqtt/mqtt_messages.h"
#include "mqtt/mqtt_reporter.h"
#include "options.h"
#include "output/log.h"
#include "run/driver_api.h"
#include "run/library_file.h"
#include "run/session.h"
#include "service.h"
#include "simulated/simulated_plc.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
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
    log::write(LogLevel::Error, message);
    return code;
}

// The MQTT password file: the one named, else the systemd credential; then
// checked, so that a wrong file stops the host before the broker is asked.
bool choosePasswordFile(MqttSettings &settings, QString *error) {
    QString option = QStringLiteral("--mqtt-password-file");
    if (settings.passwordFile.isEmpty() && !settings.user.isEmpty()) {
        settings.passwordFile = passwordCredentialFile();
        option = QStringLiteral("credential %1").arg(QLatin1String(passwordCredential()));
    }
    return settings.passwordFile.isEmpty() ||
           checkPasswordFile(settings.passwordFile, option, error);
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

// Reads and checks the variable file.
bool readVariables(const HostOptions &options, QList<HostVariable> *variables, QString *error) {
    const DriverSettings &driver = options.session.driver;
    if (!readVariableFile(options.variableFile, driver.defaultStation, variables, error) ||
        !checkVariables(*variables, options.variableFile, driver.multiStation,
                        driver.defaultStation, error) ||
        !checkIntervals(*variables, options.variableFile, options.session.intervalMs, error))
        return false;
    if (options.mqtt) {
        const QString names = mqtt::checkVariableNames(*variables, options.mqttSettings.prefix);
        if (!names.isEmpty()) {
            *error = QStringLiteral("%1: %2").arg(options.variableFile, names);
            return false;
        }
    }
    return true;
}

// The link the options name, not yet open; for the simulated PLC the PLC
// too, started. Null with the reason when the PLC does not start.
std::unique_ptr<Link> makeLink(const HostOptions &options, const QList<HostVariable> &variables,
                               std::unique_ptr<SimulatedPlc> *plc, QString *error) {
    if (options.link == LinkKind::Serial)
        return std::make_unique<SerialLink>(options.serial);
    if (options.link == LinkKind::Tcp)
        return std::make_unique<TcpLink>(options.tcpHost, options.tcpPort, 3000);
    SimulatedPlcOptions simulated = options.simulated;
    if (!options.simStationsGiven)
        simulated.stations =
            SimulatedPlc::stationsFor(variables, options.session.driver.defaultStation);
    *plc = std::make_unique<SimulatedPlc>(simulated);
    if (!(*plc)->start(error))
        return nullptr;
    return std::make_unique<PtyLink>((*plc)->takeMasterFd(),
                                     QStringLiteral("simulated PLC on %1").arg((*plc)->lineName()));
}

// The link that plays a capture back: its messages are the host's, and the
// end of the capture ends the session's run.
std::unique_ptr<ReplayLink> makeReplay(const HostOptions &options, LineCapture capture) {
    auto replay =
        std::make_unique<ReplayLink>(std::move(capture), options.replayMismatch,
                                     QStringLiteral("replay of %1").arg(options.replayFile));
    replay->onMessage = [](const QString &text) { log::write(LogLevel::Warning, text); };
    return replay;
}

} // namespace

int main(int argc, char **argv) {
    // Data lines reach a pipe (the journal, a logger) as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    log::init();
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

    // A stop from now on ends the run as soon as it starts, with the summary.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // The variables come first: a bad file stops the host before any link
    // is opened.
    QList<HostVariable> variables;
    QString error;
    const DriverSettings &driver = options.session.driver;
    if (!readVariables(options, &variables, &error))
        return fail(2, error);
    if (options.mqtt && !choosePasswordFile(options.mqttSettings, &error))
        return fail(2, error);
    // A capture to replay is read whole first: one that cannot be used is
    // bad input, found before the driver is loaded.
    LineCapture played;
    if (options.link == LinkKind::Replay && !readLineCapture(options.replayFile, &played, &error))
        return fail(2, error);

    DriverApi api;
    if (!api.load(options.library.isEmpty() ? defaultLibrary() : options.library, &error))
        return fail(1, error);
    // The link object is made now and opened by the session.
    std::unique_ptr<SimulatedPlc> plc;
    std::unique_ptr<ReplayLink> replay;
    if (options.link == LinkKind::Replay)
        replay = makeReplay(options, std::move(played));
    ReplayLink *const replayLink = replay.get();
    const std::unique_ptr<Link> link =
        replay ? std::move(replay) : makeLink(options, variables, &plc, &error);
    if (!link)
        return fail(1, error);

    QTextStream out(stdout);
    const std::unique_ptr<Reporter> sink = makeStreamReporter(options.session.json, out);
    std::unique_ptr<Reporter> quiet;
    if (options.quiet)
        quiet = std::make_unique<WithoutCycles>(*sink);
    Reporter *data = quiet ? quiet.get() : sink.get();
    // Tables for people: the link's and the stations' events and the notes
    // are messages, on standard error. JSON lines stay one stream.
    std::unique_ptr<LogReporter> split;
    if (!options.session.json)
        split = std::make_unique<LogReporter>(*data);
    FanOut reporter;
    reporter.add(split ? static_cast<Reporter *>(split.get()) : data);
    ServiceNotifier service;
    ServiceReporter serviceSink(service);
    reporter.add(&serviceSink);
    auto session = std::make_unique<Session>(api, *link, variables, options.session, reporter);
    if (!session->prepare(&error))
        return fail(2, error);
    // The capture's first file is made before the link opens: one that
    // cannot be made stops the host at once.
    std::unique_ptr<CaptureWriter> capture;
    if (options.captureOn) {
        capture = std::make_unique<CaptureWriter>(options.capture);
        if (!capture->open(&error))
            return fail(2, error);
        session->setCapture(capture.get());
    }
    if (replayLink)
        replayLink->onEnd = [&session] { session->control().requestStop(); };

    // The MQTT gateway: one more sink for the reports, and requests into the
    // session's run control. Its client runs on a thread of its own.
    std::unique_ptr<MqttGateway> gateway;
    std::unique_ptr<MqttReporter> mqttSink;
    if (options.mqtt) {
        gateway = std::make_unique<MqttGateway>(options.mqttSettings, variables);
        mqttSink = std::make_unique<MqttReporter>(*gateway, *session, variables,
                                                  driver.defaultStation, driver.multiStation);
        gateway->setRequests(mqttSink.get());
        gateway->onNotice = [](const QString &text) {
            log::write(text.startsWith(QLatin1String("MQTT: no connection")) ? LogLevel::Warning
                                                                             : LogLevel::Info,
                       text);
        };
        reporter.add(mqttSink.get());
        if (!gateway->start(&error))
            return fail(2, error);
    }

    if (!options.session.json) {
        out << "os350-host: " << variables.size() << " variable(s) from " << options.variableFile
            << " over " << link->describe() << ", driver " << api.fileName() << '\n';
        out.flush();
    }
    // Every turn of the exchange loop feeds the watchdog, whatever it does:
    // exchanges, waits between cycles, reopen tries, a run that only writes.
    session->onProgress = [&service] { service.progress(); };
    // A run of broadcast variables only polls nothing: there is no first
    // cycle to be ready at.
    const bool pollsNothing =
        std::none_of(variables.cbegin(), variables.cend(), [&](const HostVariable &v) {
            return (driver.multiStation ? v.station : driver.defaultStation) != 0;
        });
    if (pollsNothing) {
        service.ready();
        service.status(QStringLiteral("writes only"));
    }
    int status = session->run(stopRequested);
    service.stopping();
    // A stop asked for by a signal is the normal end of a service: the
    // state of the link or of the stations then is no failure.
    if (stopRequested.load() && status == 1 && session->startError().isEmpty())
        status = 0;
    if (!session->startError().isEmpty()) {
        if (gateway)
            gateway->stop(); // before the sink it calls goes
        return fail(status, session->startError());
    }
    // A replay whose first request is not the capture's was of another run.
    if (replayLink && replayLink->unusable()) {
        if (gateway)
            gateway->stop();
        return fail(
            2,
            QStringLiteral("--replay %1: %2").arg(options.replayFile, replayLink->unusableText()));
    }
    if (replayLink && replayLink->mismatches() > 0) {
        status = 1;
        session->overrideExitStatus(status);
    }
    session->printSummary();
    if (replayLink)
        log::write(replayLink->mismatches() > 0 ? LogLevel::Warning : LogLevel::Info,
                   replayLink->summary());
    if (gateway)
        gateway->stop(); // `offline` on the status topic, then disconnect
    session.reset();
    if (capture)
        capture->close();
    return status;
}
