// SPDX-License-Identifier: MIT
// The command line of os350-host, parsed into options or an error, without
// touching the driver, a link or a file, so that it can be tested in-process.
#pragma once

#include "capture/capture_writer.h"
#include "capture/replay_link.h"
#include "line/links.h"
#include "mqtt/mqtt_client.h"
#include "run/session.h"
#include "simulated/simulated_plc.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace os350host {

enum class LinkKind { Simulated, Serial, Tcp, Replay };

struct HostOptions {
    QString variableFile;
    QString library; // empty: the one built beside the program
    LinkKind link = LinkKind::Simulated;
    SerialSettings serial;
    QString tcpHost;
    quint16 tcpPort = 0;
    SimulatedPlcOptions simulated;
    QString replayFile; // --replay
    ReplayMismatch replayMismatch = ReplayMismatch::Stop;
    bool simStationsGiven = false; // else the stations of the variables
    SessionOptions session;
    bool captureOn = false; // --capture given
    CaptureSettings capture;
    bool quiet = false; // no output per cycle
    bool mqtt = false;  // --mqtt given: the host is also an MQTT gateway
    MqttSettings mqttSettings;
    bool help = false;
    bool version = false;
};

struct ParsedOptions {
    bool ok = false;
    HostOptions options;
    QString error; // one line, when !ok; the exit status is then 2
};

// `arguments` as QCoreApplication::arguments() gives them, program first.
// With --config FILE the file's options come first (see config_file.h).
ParsedOptions parseOptions(const QStringList &arguments);
// The --help text.
QString helpText();

} // namespace os350host
