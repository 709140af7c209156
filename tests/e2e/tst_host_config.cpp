// SPDX-License-Identifier: MIT
// The host's --config file and MQTT options, parsed in-process through the
// same parseOptions() the program uses.
#include "config_file.h"
#include "options.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace os350host;

namespace {

// The first element stands where argv has the program name, so a test lists the options alone.
// Option parsing takes what follows as input.
ParsedOptions parse(const QStringList &arguments) {
    return parseOptions(QStringList{QStringLiteral("os350-host")} + arguments);
}

} // namespace

// Qt Test runs each private slot as a test, and a slot with a partner ending in _data once per row
// of that table. All of them run on one object, so dir_ and the file in it are shared between
// tests and rows.
class HostConfigTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    // Returns the path of a file in dir_ that holds exactly these bytes. The name is fixed, so a
    // second call replaces the file of the first; a test can work with one config at a time. The
    // file is closed and flushed when f goes out of scope, before the caller parses it.
    QString config(const QByteArray &text) {
        const QString path = dir_.filePath(QStringLiteral("host.conf"));
        QFile f(path);
        // Truncate keeps the tail of a longer earlier text out of a shorter one. Without the Text
        // flag the line ends and NUL bytes reach the disk as given.
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text);
        return path;
    }

  private slots:
    void fileOptionsAndCommandLineWins() {
        // One file with the forms the parser has to take: a comment, CRLF ends, blanks around key
        // and value, a key with leading dashes, a flag alone, a flag with a value, and a key given
        // twice.
        const QString path = config("# gateway of line 3\r\n"
                                    "mqtt = mqtt://broker:1884\r\n"
                                    "  mqtt-prefix =  plant/line3  \r\n"
                                    "--interval = 250\r\n"
                                    "multi-station\r\n"
                                    "json = false\r\n"
                                    "write = data=1,2\r\n"
                                    "write = coils=1\r\n"
                                    "variables = /etc/os350/line3.csv\r\n");
        ParsedOptions p = parse({QStringLiteral("--config"), path});
        QVERIFY2(p.ok, qPrintable(p.error));
        // No variable file is given as an argument here, so the name can come only from the
        // variables key.
        QCOMPARE(p.options.variableFile, QStringLiteral("/etc/os350/line3.csv"));
        QVERIFY(p.options.mqtt);
        QCOMPARE(p.options.mqttSettings.broker.host, QStringLiteral("broker"));
        // 1884 differs from the usual MQTT port 1883, so a default cannot pass for the port in the
        // URL.
        QCOMPARE(p.options.mqttSettings.broker.port, 1884);
        // The value stood between two blanks on each side; both ends are trimmed.
        QCOMPARE(p.options.mqttSettings.prefix, QStringLiteral("plant/line3"));
        QCOMPARE(p.options.session.intervalMs, 250);
        QVERIFY(p.options.session.driver.multiStation);
        // "json = false" leaves the flag off; the key being there is not enough to set it.
        QVERIFY(!p.options.session.json);
        // The line "write = data=1,2" splits at its first '=' only, so the rest stays whole as the
        // value. Repeated keys keep the order of the file.
        QCOMPARE(p.options.session.writes,
                 (QStringList{QStringLiteral("data=1,2"), QStringLiteral("coils=1")}));

        // The command line wins for single options and the variable file;
        // repeated options add up.
        p = parse({QStringLiteral("--interval"), QStringLiteral("50"), QStringLiteral("--config"),
                   path, QStringLiteral("--mqtt-prefix=other"), QStringLiteral("--write"),
                   QStringLiteral("x=3"), QStringLiteral("mine.csv")});
        QVERIFY2(p.ok, qPrintable(p.error));
        QCOMPARE(p.options.variableFile, QStringLiteral("mine.csv"));
        // --interval stands before --config in the arguments and still beats the file's 250, so
        // the order of the two does not decide.
        QCOMPARE(p.options.session.intervalMs, 50);
        QCOMPARE(p.options.mqttSettings.prefix, QStringLiteral("other"));
        // Two writes from the file and one from the command line make three.
        QCOMPARE(p.options.session.writes.size(), 3);
        // The file's writes come first, those of the command line after them.
        QCOMPARE(p.options.session.writes.last(), QStringLiteral("x=3"));
    }

    // The example shipped for a gateway under systemd parses as it stands.
    void exampleGatewayConfig() {
        // OS350_EXAMPLE_CONFIG comes from outside this source and must expand to a string literal,
        // as QStringLiteral takes nothing else.
        const ParsedOptions p =
            parse({QStringLiteral("--config"), QStringLiteral(OS350_EXAMPLE_CONFIG)});
        QVERIFY2(p.ok, qPrintable(p.error));
        QVERIFY(p.options.mqtt);
        QVERIFY(p.options.mqttSettings.broker.tls);
        QCOMPARE(p.options.mqttSettings.broker.port, 8883);
        QCOMPARE(p.options.mqttSettings.qos, 1);
        QVERIFY(p.options.quiet);
        QCOMPARE(p.options.link, LinkKind::Serial);
        // With no variable file among the arguments, this shows that the example names one itself.
        // Moving it in the example means changing this line too.
        QCOMPARE(p.options.variableFile, QStringLiteral("/etc/os350/line3.csv"));
    }

    // The complaint is a part of the message, not all of it, so a row pins only the words that
    // matter for its case.
    void badConfig_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("complaint");
        // A bare file name is read as a key. In the file the variable file has to be given as
        // "variables = ...".
        QTest::newRow("unknown option")
            << QByteArray("a.csv\n") << "line 1: unknown option 'a.csv'";
        QTest::newRow("password on no line")
            << QByteArray("mqtt-password = secret\n") << "unknown option 'mqtt-password'";
        QTest::newRow("flag with a value") << QByteArray("json = maybe\n") << "'json' is a flag";
        QTest::newRow("value missing")
            << QByteArray("\n\ninterval\n") << "line 3: 'interval' needs a value";
        // The config key is refused inside a config file, so files cannot include each other.
        QTest::newRow("another config") << QByteArray("config = x\n") << "cannot name another one";
        // The message has the command line's form, with dashes, although the value came from the
        // file.
        QTest::newRow("bad value") << QByteArray("interval = soon\n") << "--interval soon";
        // The length is given because the text holds a NUL, at which a plain literal would end: 4
        // letters and 3 control bytes make 7.
        QTest::newRow("binary") << QByteArray("json\0\1\2", 7) << "not a text file";
        // One byte over the limit. The text is a single long comment, which leaves its size as the
        // only reason to refuse it.
        QTest::newRow("too large") << QByteArray(maxConfigBytes + 1, '#') << "larger than";
    }
    void badConfig() {
        QFETCH(QByteArray, text);
        QFETCH(QString, complaint);
        // v.csv is given so that a missing variable file cannot be what makes the parse fail.
        const ParsedOptions p =
            parse({QStringLiteral("--config"), config(text), QStringLiteral("v.csv")});
        QVERIFY(!p.ok);
        QVERIFY2(p.error.contains(complaint), qPrintable(p.error));
    }

    void missingConfigFile() {
        const ParsedOptions p =
            parse({QStringLiteral("--config"), dir_.filePath(QStringLiteral("none.conf"))});
        QVERIFY(!p.ok);
        QVERIFY2(p.error.contains(QStringLiteral("none.conf")), qPrintable(p.error));
        // --config as the last argument, with no path after it, is an error too.
        QVERIFY(!parse({QStringLiteral("--config")}).ok);
    }

    // Every row ends in v.csv, so a refusal is about the MQTT options and not about a missing
    // variable file.
    void mqttOptions_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("complaint"); // empty: accepted
        QTest::newRow("plain") << QStringList{"--mqtt", "mqtt://localhost", "v.csv"} << "";
        // The test creates none of these files, so parsing has to take the names without needing
        // the files to exist.
        QTest::newRow("tls with files") << QStringList{"--mqtt",
                                                       "mqtts://b",
                                                       "--mqtt-ca",
                                                       "ca.pem",
                                                       "--mqtt-cert",
                                                       "c.pem",
                                                       "--mqtt-key",
                                                       "k.pem",
                                                       "--mqtt-user",
                                                       "gw",
                                                       "--mqtt-password-file",
                                                       "pw",
                                                       "--mqtt-version",
                                                       "3.1.1",
                                                       "v.csv"}
                                        << "";
        QTest::newRow("prefix without --mqtt")
            << QStringList{"--mqtt-prefix", "x", "v.csv"} << "--mqtt-prefix needs --mqtt";
        // A host and port without a scheme is refused; the scheme also tells TLS from plain.
        QTest::newRow("bad url") << QStringList{"--mqtt", "localhost:1883", "v.csv"}
                                 << "expected mqtt://HOST";
        QTest::newRow("password in url")
            << QStringList{"--mqtt", "mqtt://u:pw@h", "v.csv"} << "--mqtt-password-file";
        // '#' is a wildcard for subscriptions in MQTT and may not stand in a topic that is
        // published to.
        QTest::newRow("bad prefix")
            << QStringList{"--mqtt", "mqtt://h", "--mqtt-prefix", "a/#", "v.csv"}
            << "--mqtt-prefix 'a/#'";
        // MQTT has the levels 0, 1 and 2.
        QTest::newRow("qos 3") << QStringList{"--mqtt", "mqtt://h", "--mqtt-qos", "3", "v.csv"}
                               << "--mqtt-qos 3";
        // "3" is not taken as short for 3.1.1.
        QTest::newRow("version") << QStringList{"--mqtt", "mqtt://h", "--mqtt-version", "3",
                                                "v.csv"}
                                 << "expected 5 or 3.1.1";
        QTest::newRow("ca without tls")
            << QStringList{"--mqtt", "mqtt://h", "--mqtt-ca", "x", "v.csv"}
            << "need an mqtts:// broker";
        QTest::newRow("cert without key")
            << QStringList{"--mqtt", "mqtts://h", "--mqtt-cert", "c", "v.csv"} << "go together";
        QTest::newRow("password file without user")
            << QStringList{"--mqtt", "mqtt://h", "--mqtt-password-file", "pw", "v.csv"}
            << "needs --mqtt-user";
        // MQTT brokers keep topics starting with '$' for themselves, $SYS for their own status.
        QTest::newRow("dollar prefix")
            << QStringList{"--mqtt", "mqtt://h", "--mqtt-prefix", "$SYS", "v.csv"}
            << "starting with '$'";
        // 4 and 65536 are the first values outside the range on either side; keepalive_data has 5
        // and 65535 as accepted. MQTT sends the keepalive as a 16-bit number, hence the upper end.
        QTest::newRow("keepalive 4")
            << QStringList{"--mqtt", "mqtt://h", "--mqtt-keepalive", "4", "v.csv"}
            << "--mqtt-keepalive 4: expected a number from 5 to 65535";
        QTest::newRow("keepalive 65536")
            << QStringList{"--mqtt", "mqtt://h", "--mqtt-keepalive", "65536", "v.csv"}
            << "from 5 to 65535";
        QTest::newRow("keepalive without --mqtt")
            << QStringList{"--mqtt-keepalive", "10", "v.csv"} << "--mqtt-keepalive needs --mqtt";
        QTest::newRow("no password option")
            << QStringList{"--mqtt", "mqtt://h", "--mqtt-password", "pw", "v.csv"}
            << "Unknown option";
    }
    void mqttOptions() {
        QFETCH(QStringList, args);
        QFETCH(QString, complaint);
        const ParsedOptions p = parse(args);
        // An accepted row must also have switched MQTT on, so a parse that ignored --mqtt would
        // not pass.
        if (complaint.isEmpty()) {
            QVERIFY2(p.ok, qPrintable(p.error));
            QVERIFY(p.options.mqtt);
        } else {
            QVERIFY(!p.ok);
            QVERIFY2(p.error.contains(complaint), qPrintable(p.error));
        }
    }
    // The keepalive from the command line, from the file, and its default.
    void keepalive_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("file"); // empty: no --config
        QTest::addColumn<int>("seconds");
        const QStringList mqtt = {"--mqtt", "mqtt://h"};
        // Neither the arguments nor a file give a keepalive, so this pins the default of 30
        // seconds.
        QTest::newRow("default") << mqtt + QStringList{"v.csv"} << QByteArray() << 30;
        QTest::newRow("lowest") << mqtt + QStringList{"--mqtt-keepalive", "5", "v.csv"}
                                << QByteArray() << 5;
        // Written with '=', while the row before gives the value as an argument of its own; both
        // forms must work.
        QTest::newRow("highest") << mqtt + QStringList{"--mqtt-keepalive=65535", "v.csv"}
                                 << QByteArray() << 65535;
        QTest::newRow("file") << mqtt + QStringList{"v.csv"} << QByteArray("mqtt-keepalive = 12\n")
                              << 12;
        QTest::newRow("command line wins") << mqtt + QStringList{"--mqtt-keepalive", "7", "v.csv"}
                                           << QByteArray("mqtt-keepalive = 12\n") << 7;
    }
    void keepalive() {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, file);
        QFETCH(int, seconds);
        // QFETCH makes args a local copy, so putting --config in front changes this row alone. The
        // file is written only for rows that have one.
        if (!file.isEmpty())
            args = QStringList{QStringLiteral("--config"), config(file)} + args;
        const ParsedOptions p = parse(args);
        QVERIFY2(p.ok, qPrintable(p.error));
        QCOMPARE(p.options.mqttSettings.keepAliveSeconds, seconds);
    }

    // --mqtt-discovery alone is the default prefix, a prefix is given with
    // '=' (the variable file after it stays the variable file); in the file
    // the key alone, true or false, or a prefix.
    void discoveryOption_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("file"); // empty: no --config
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("complaint"); // empty: accepted
        const QStringList mqtt = {"--mqtt", "mqtt://h"};
        // If the option took the next argument as its value, v.csv would become the prefix and the
        // variable file would be missing.
        QTest::newRow("alone") << mqtt + QStringList{"--mqtt-discovery", "v.csv"} << QByteArray()
                               << "homeassistant"
                               << "";
        QTest::newRow("prefix") << mqtt + QStringList{"--mqtt-discovery=ha/disc", "v.csv"}
                                << QByteArray() << "ha/disc"
                                << "";
        // An empty prefix means that discovery is off.
        QTest::newRow("not given") << mqtt + QStringList{"v.csv"} << QByteArray() << ""
                                   << "";
        QTest::newRow("without --mqtt")
            << QStringList{"--mqtt-discovery", "v.csv"} << QByteArray() << ""
            << "--mqtt-discovery needs --mqtt";
        // '+' is the other MQTT wildcard, refused as '#' is for --mqtt-prefix.
        QTest::newRow("bad prefix")
            << mqtt + QStringList{"--mqtt-discovery=a/+", "v.csv"} << QByteArray() << ""
            << "--mqtt-discovery 'a/+'";
        QTest::newRow("broker's own prefix")
            << mqtt + QStringList{"--mqtt-discovery=$SYS/ha", "v.csv"} << QByteArray() << ""
            << "starting with '$'";
        QTest::newRow("file: key alone")
            << mqtt + QStringList{"v.csv"} << QByteArray("mqtt-discovery\n") << "homeassistant"
            << "";
        QTest::newRow("file: true") << mqtt + QStringList{"v.csv"}
                                    << QByteArray("mqtt-discovery = true\n") << "homeassistant"
                                    << "";
        // "false" turns discovery off; it is not taken as a prefix of that name. The same goes for
        // "true" in the row before.
        QTest::newRow("file: false")
            << mqtt + QStringList{"v.csv"} << QByteArray("mqtt-discovery = false\n") << ""
            << "";
        QTest::newRow("file: prefix") << mqtt + QStringList{"v.csv"}
                                      << QByteArray("mqtt-discovery = plant/ha\n") << "plant/ha"
                                      << "";
        // A '=' with nothing after it differs from the key alone: that one gives the default
        // prefix, this one is an error.
        QTest::newRow("file: empty value")
            << mqtt + QStringList{"v.csv"} << QByteArray("mqtt-discovery =\n") << ""
            << "'mqtt-discovery' needs a value, or none";
    }
    void discoveryOption() {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, file);
        QFETCH(QString, prefix);
        QFETCH(QString, complaint);
        if (!file.isEmpty())
            args = QStringList{QStringLiteral("--config"), config(file)} + args;
        const ParsedOptions p = parse(args);
        // A refused row ends here, as its options are not meant to be looked at.
        if (!complaint.isEmpty()) {
            QVERIFY(!p.ok);
            QVERIFY2(p.error.contains(complaint), qPrintable(p.error));
            return;
        }
        QVERIFY2(p.ok, qPrintable(p.error));
        QCOMPARE(p.options.mqttSettings.discoveryPrefix, prefix);
        // Checked for every accepted row, to show that the discovery option did not swallow the
        // argument after it.
        QCOMPARE(p.options.variableFile, QStringLiteral("v.csv"));
    }
};

// The guiless main sets up a QCoreApplication, so the test runs without a display. The moc file is
// included below because the Q_OBJECT class is defined in this source.
QTEST_GUILESS_MAIN(HostConfigTest)
#include "tst_host_config.moc"
