// SPDX-License-Identifier: MIT
#include "options.h"

#include "config_file.h"
#include "mqtt/mqtt_discovery.h"
#include "mqtt/mqtt_messages.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <memory>

namespace os350host {

namespace {

// Turns the command line into one HostOptions, or into a single error message for the caller.
// OptionTable registers the options with Qt's parser and keeps a pointer to each, so the readers
// look values up by pointer instead of by name. parseOptions expands a configuration file into the
// arguments, gives the bare --echo and --mqtt-discovery their values, parses, and then runs the
// readers in a fixed order, because later ones depend on what earlier ones stored: the link
// decides which simulator options are accepted. The first failure ends the parse, leaving the
// options partly filled.
const char *const description =
    "Reference host for the OS350 driver library: loads the library, polls the variables of "
    "VARIABLES.csv (name, area type, 1-based address, count[, station]) and prints a table "
    "per completed cycle, the failed exchanges and a summary at the end. Without --serial "
    "or --tcp it talks to the built-in simulated PLC. Ctrl-C (SIGINT) or SIGTERM stops at "
    "once, with the summary and exit status 0 whatever the state of the link (3 when a "
    "--write or --once did not succeed on a working link). Data (tables, JSON lines) goes "
    "to standard output; messages (the link, stations, MQTT, notes) go to standard error, "
    "with the journal's priority prefixes when standard error is the journal (with --json "
    "the link and station events stay JSON lines on standard output).\n"
    "\n"
    "A lost link is reported with its reason and reopened, after 0.5 s and then twice as "
    "long each time up to 30 s, until it works or the run is stopped; a link that cannot "
    "be opened at the start ends a run of --cycles N at once and is retried the same way "
    "in a run without --cycles. With --multi-station a station that gives up without any "
    "reply is left out of the cyclic reads and probed with one read after 2 s, then twice "
    "as long each time up to 60 s; a reply brings it back.\n"
    "\n"
    "Exit status:\n"
    "  0  done: every --write confirmed (or sent, to station 0) and every --once succeeded\n"
    "  1  the driver could not be loaded (also a library built for another Qt major), the\n"
    "     link could not be opened (run of --cycles N) or was down at the end, or every\n"
    "     exchange of the run failed (not for a run stopped by SIGTERM or SIGINT), or a\n"
    "     --replay found a request other than the capture's\n"
    "  2  bad input: options, configuration, variable or password file, a --replay capture\n"
    "     that cannot be read or whose first request is not the first one built\n"
    "  3  otherwise, a --write or --once did not succeed (failed, refused or unfinished)";

// Every option of the host, made once per parse. An option's default is
// written once, as its value: the help text shows it where it says
// "{default}".
struct OptionTable {
    // Declared before `all` and the option pointers because the constructor body uses both through
    // opt(). Lookups go by an option's name, so the copy the parser keeps and the object in `all`
    // are interchangeable.
    QCommandLineParser p;
    // Owns the option objects. Each is allocated on its own, so the raw pointers below stay valid
    // when the vector grows; storing the options by value would leave them dangling after a
    // reallocation.
    std::vector<std::unique_ptr<QCommandLineOption>> all;

    // Registers one option and returns the stored object, whose address lasts as long as the
    // table. An empty `value` makes it a flag without an argument, which kindOf relies on. A null
    // `fallback` means no default, so value() gives an empty string and values() an empty list
    // when the option is absent.
    const QCommandLineOption &opt(const QString &name, QString help,
                                  const QString &value = QString(),
                                  const QString &fallback = QString()) {
        // Help text and behaviour take the default from the same argument. For --baud the fallback
        // 19200 turns "baud rate (default {default})" into "baud rate (default 19200)", and text
        // without the marker is left as it is.
        help.replace(QLatin1String("{default}"), fallback);
        all.push_back(std::make_unique<QCommandLineOption>(name, help, value, fallback));
        p.addOption(*all.back());
        return *all.back();
    }

    // Fills every pointer member; none has an initialiser, so a new member needs its assignment
    // here before a reader uses it. A numeric option also needs a row in readNumbers, and one that
    // belongs to the simulator or to MQTT needs an entry in simOnly or mqttOnly, or it is silently
    // accepted without its parent option.
    OptionTable() {
        p.setApplicationDescription(QString::fromLatin1(description));
        // The parser creates this option itself, so it does not enter `all`: kindOf("help") gives
        // Unknown, and parseOptions asks for it by name instead of by pointer.
        p.addHelpOption();
        p.addPositionalArgument(QStringLiteral("VARIABLES.csv"),
                                QStringLiteral("the variables to poll"));
        // The parser's own version option would know only the application's version. As an
        // ordinary flag it lets parseOptions note the request together with the --library path and
        // leave the printing to the caller.
        version = &opt(QStringLiteral("version"),
                       QStringLiteral("print the versions of os350-host and of the library it "
                                      "would load, and exit"));
        library = &opt(QStringLiteral("library"),
                       QStringLiteral("driver library to load (default: the one built beside "
                                      "os350-host)"),
                       QStringLiteral("PATH"));
        serial = &opt(QStringLiteral("serial"), QStringLiteral("use the serial port DEVICE"),
                      QStringLiteral("DEVICE"));
        baud = &opt(QStringLiteral("baud"), QStringLiteral("baud rate (default {default})"),
                    QStringLiteral("N"), QStringLiteral("19200"));
        parity =
            &opt(QStringLiteral("parity"), QStringLiteral("none, even or odd (default {default})"),
                 QStringLiteral("P"), QStringLiteral("even"));
        dataBits = &opt(QStringLiteral("data-bits"), QStringLiteral("7 or 8 (default {default})"),
                        QStringLiteral("N"), QStringLiteral("8"));
        stopBits = &opt(QStringLiteral("stop-bits"), QStringLiteral("1 or 2 (default {default})"),
                        QStringLiteral("N"), QStringLiteral("1"));
        tcp = &opt(QStringLiteral("tcp"),
                   QStringLiteral("send Modbus RTU frames over TCP to a serial gateway"),
                   QStringLiteral("HOST:PORT"));
        // Choosing the simulator needs no flag, since readLink falls back to it. Giving the flag
        // matters for the conflict checks: --simulate with --tcp or --replay is refused, while the
        // silent default gives way to them.
        simulate = &opt(QStringLiteral("simulate"),
                        QStringLiteral("use the built-in simulated PLC (the default)"));
        replay = &opt(QStringLiteral("replay"),
                      QStringLiteral("play the line capture FILE back instead of a serial, TCP "
                                     "or simulated line; the run ends with the capture"),
                      QStringLiteral("FILE"));
        replayMismatch =
            &opt(QStringLiteral("replay-mismatch"),
                 QStringLiteral("a request that differs from the capture's: stop (end the run, "
                                "exit status 1) or skip (answer it with silence and go on from "
                                "the next captured request equal to one built) (default "
                                "{default})"),
                 QStringLiteral("MODE"), QStringLiteral("stop"));
        simStations =
            &opt(QStringLiteral("sim-stations"),
                 QStringLiteral("stations of the simulated PLC (default: those of the variables)"),
                 QStringLiteral("LIST"));
        simSilent = &opt(QStringLiteral("sim-silent"), QStringLiteral("stations that never answer"),
                         QStringLiteral("LIST"));
        simDrop = &opt(QStringLiteral("sim-drop"), QStringLiteral("percentage of replies lost"),
                       QStringLiteral("PERCENT"), QStringLiteral("0"));
        simCorrupt = &opt(QStringLiteral("sim-corrupt"),
                          QStringLiteral("percentage of replies with one byte damaged"),
                          QStringLiteral("PERCENT"), QStringLiteral("0"));
        simDelay = &opt(QStringLiteral("sim-delay"), QStringLiteral("delay before every reply"),
                        QStringLiteral("MS"), QStringLiteral("0"));
        simDraws = &opt(
            QStringLiteral("sim-draws"),
            QStringLiteral("number that picks the sequence of fault draws (default {default})"),
            QStringLiteral("N"), QStringLiteral("1"));
        simMemory = &opt(QStringLiteral("sim-memory"),
                         QStringLiteral("coils, inputs and registers per station; beyond them the "
                                        "PLC answers 'illegal data address' (default {default})"),
                         QStringLiteral("N"), QStringLiteral("65536"));
        simRegisters =
            &opt(QStringLiteral("sim-registers"),
                 QStringLiteral("holding registers of every simulated station from a Modbus "
                                "address (0-based, as on the wire) set to the values given: "
                                "decimal 0 to 65535 or 0x hex; may be repeated"),
                 QStringLiteral("ADDRESS=VALUE[,VALUE...]"));
        blockSize = &opt(QStringLiteral("block-size"),
                         QStringLiteral("most words (or bytes of bits) per request, 1 to 123: "
                                        "what one Modbus write of registers carries (default "
                                        "{default})"),
                         QStringLiteral("N"), QStringLiteral("32"));
        readGap = &opt(QStringLiteral("read-gap"),
                       QStringLiteral("with several stations, one read may cover up to N unpolled "
                                      "registers or bits between two variables (default "
                                      "{default}: only touching ones share a read)"),
                       QStringLiteral("N"), QStringLiteral("0"));
        retries =
            &opt(QStringLiteral("retries"),
                 QStringLiteral("repeats of a failed request before giving up (default {default})"),
                 QStringLiteral("N"), QStringLiteral("2"));
        // Station 0 passes the range check in readNumbers because it means broadcast here. The
        // station lists of the simulator go through parseStations, which starts at 1.
        station =
            &opt(QStringLiteral("station"),
                 QStringLiteral("default station (default {default}); 0 broadcasts: a write-only "
                                "run, nothing is polled"),
                 QStringLiteral("N"), QStringLiteral("1"));
        multi = &opt(QStringLiteral("multi-station"),
                     QStringLiteral("variables carry their own stations"));
        encapsulated = &opt(QStringLiteral("encapsulated"),
                            QStringLiteral("encapsulated framing; the simulated PLC then runs as "
                                           "a gateway"));
        writeMode = &opt(QStringLiteral("write-mode"),
                         QStringLiteral("2: writes go to the PLC; other values: into the driver's "
                                        "cache only (default {default})"),
                         QStringLiteral("N"), QStringLiteral("2"));
        linkId = &opt(QStringLiteral("link-id"),
                      QStringLiteral("link id handed to the driver (default {default})"),
                      QStringLiteral("N"), QStringLiteral("0"));
        timeout =
            &opt(QStringLiteral("timeout"), QStringLiteral("reply timeout (default {default})"),
                 QStringLiteral("MS"), QStringLiteral("1000"));
        turnaround = &opt(QStringLiteral("turnaround"),
                          QStringLiteral("wait after a broadcast (default {default})"),
                          QStringLiteral("MS"), QStringLiteral("100"));
        echo = &opt(QStringLiteral("echo"),
                    QStringLiteral("local echo of half-duplex adapters: auto (learn it from the "
                                   "read requests), on (strip it) or off (default {default})"),
                    QStringLiteral("MODE"), QStringLiteral("auto"));
        // The default -1 stands for "not given" and is stored as it is in the session's timing.
        // readNumbers has to admit -1 for this option and for --char-timeout, or a plain run
        // without them would be refused.
        guard = &opt(QStringLiteral("guard"),
                     QStringLiteral("silence the line must keep after a timeout before the next "
                                    "request; bytes in it are thrown away (default: half the "
                                    "reply timeout, at least the inter-character timeout)"),
                     QStringLiteral("MS"), QStringLiteral("-1"));
        charTimeout = &opt(QStringLiteral("char-timeout"),
                           QStringLiteral("a reply ends when the line is silent this long after "
                                          "a byte (default: 3.5 characters at the baud rate, at "
                                          "least 20 ms for USB adapters)"),
                           QStringLiteral("MS"), QStringLiteral("-1"));
        interval =
            &opt(QStringLiteral("interval"),
                 QStringLiteral("start a cycle every MS (default {default}: as fast as the line "
                                "allows)"),
                 QStringLiteral("MS"), QStringLiteral("0"));
        cycles = &opt(QStringLiteral("cycles"),
                      QStringLiteral("stop after N completed cycles (default: run until Ctrl-C)"),
                      QStringLiteral("N"), QStringLiteral("0"));
        write = &opt(QStringLiteral("write"),
                     QStringLiteral("write VALUE (comma-separated for several) to variable NAME "
                                    "after the first cycle, as the variable's type takes it; "
                                    "may be repeated"),
                     QStringLiteral("NAME=VALUE"));
        writeRaw = &opt(QStringLiteral("write-raw"),
                        QStringLiteral("write the raw values V (one per bit or register) to "
                                       "variable NAME whatever its type, after the first cycle; "
                                       "may be repeated"),
                        QStringLiteral("NAME=V[,V...]"));
        once = &opt(QStringLiteral("once"),
                    QStringLiteral("read NAME once after the first cycle and print the "
                                   "callback's outcome; may be repeated"),
                    QStringLiteral("NAME"));
        json = &opt(QStringLiteral("json"),
                    QStringLiteral("one JSON object per line instead of tables"));
        trace = &opt(QStringLiteral("trace"),
                     QStringLiteral("timestamped hex dump of every frame both ways"));
        capture = &opt(QStringLiteral("capture"),
                       QStringLiteral("write every frame both ways, the bytes set aside, the "
                                      "timeouts and the link's changes to the pcap file FILE, "
                                      "for Wireshark (see docs/capture.md)"),
                       QStringLiteral("FILE"));
        // Has no fallback, unlike the options in the readNumbers table, where an absent value
        // would be an empty text and fail the number check. It is therefore parsed in readCapture,
        // and only when given.
        captureSize = &opt(QStringLiteral("capture-size"),
                           QStringLiteral("begin a new capture file once one has passed MB "
                                          "megabytes (1 to 1048576); the files are numbered "
                                          "before the extension: FILE.000.pcap, ..."),
                           QStringLiteral("MB"));
        captureFiles = &opt(QStringLiteral("capture-files"),
                            QStringLiteral("with --capture-size: keep at most N files (2 to "
                                           "100000), numbered 000 to N-1, the oldest overwritten"),
                            QStringLiteral("N"));
        quiet = &opt(QStringLiteral("quiet"),
                     QStringLiteral("no table or JSON line per cycle, only events and the "
                                    "summary (for a gateway that runs for months)"));
        linkWait = &opt(QStringLiteral("link-wait"),
                        QStringLiteral("a write or one-off read asked for by another program "
                                       "(MQTT) waits this long for a lost link, then fails "
                                       "(default {default})"),
                        QStringLiteral("MS"), QStringLiteral("10000"));
        // FILE is dealt with before the parser runs: parseOptions hands the raw arguments to
        // expandConfigFile and parses the expanded list.
        config = &opt(QStringLiteral("config"),
                      QStringLiteral("read options from FILE, one 'option = value' per line; "
                                     "options on the command line win"),
                      QStringLiteral("FILE"));
        // The MQTT gateway.
        mqtt = &opt(QStringLiteral("mqtt"),
                    QStringLiteral("also publish to and take requests from the MQTT broker at "
                                   "mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS)"),
                    QStringLiteral("URL"));
        mqttPrefix =
            &opt(QStringLiteral("mqtt-prefix"), QStringLiteral("topic prefix (default {default})"),
                 QStringLiteral("TOPIC"), QStringLiteral("os350"));
        mqttClientId = &opt(QStringLiteral("mqtt-client-id"),
                            QStringLiteral("client id (default os350-host-HOSTNAME-PID)"),
                            QStringLiteral("ID"));
        mqttRefresh = &opt(QStringLiteral("mqtt-refresh"),
                           QStringLiteral("publish the values and counters again every SECONDS; "
                                          "0: values only on change (default {default})"),
                           QStringLiteral("SECONDS"), QStringLiteral("60"));
        mqttQos = &opt(QStringLiteral("mqtt-qos"),
                       QStringLiteral("QoS of what the host publishes and subscribes to: 0, 1 or "
                                      "2 (default {default})"),
                       QStringLiteral("N"), QStringLiteral("0"));
        mqttKeepalive =
            &opt(QStringLiteral("mqtt-keepalive"),
                 QStringLiteral("MQTT keepalive: the broker tells subscribers (the will) that a "
                                "hung host is gone within 1.5 times SECONDS, 5 to 65535 "
                                "(default {default})"),
                 QStringLiteral("SECONDS"), QStringLiteral("30"));
        mqttVersion = &opt(QStringLiteral("mqtt-version"),
                           QStringLiteral("MQTT protocol: 5 or 3.1.1 (default {default})"),
                           QStringLiteral("V"), QStringLiteral("5"));
        mqttCa = &opt(QStringLiteral("mqtt-ca"),
                      QStringLiteral("TLS: CA certificates to check the broker with (default: "
                                     "the system's)"),
                      QStringLiteral("FILE"));
        mqttCert = &opt(QStringLiteral("mqtt-cert"),
                        QStringLiteral("TLS: client certificate (with --mqtt-key)"),
                        QStringLiteral("FILE"));
        mqttKey = &opt(QStringLiteral("mqtt-key"),
                       QStringLiteral("TLS: the client certificate's key"), QStringLiteral("FILE"));
        mqttUser = &opt(QStringLiteral("mqtt-user"), QStringLiteral("user name at the broker"),
                        QStringLiteral("NAME"));
        mqttPasswordFile =
            &opt(QStringLiteral("mqtt-password-file"),
                 QStringLiteral("the password: the first line of FILE, a text file of at most "
                                "4096 bytes (else the systemd credential mqtt-password, else "
                                "the environment variable OS350_MQTT_PASSWORD; never on the "
                                "command line)"),
                 QStringLiteral("FILE"));
        // The value name makes the parser demand a value, so a bare --mqtt-discovery would swallow
        // the next word. withDiscoveryValue rewrites the bare form before parsing, which is what
        // makes the value optional.
        mqttDiscovery = &opt(QStringLiteral("mqtt-discovery"),
                             QStringLiteral("publish Home Assistant discovery configs under "
                                            "PREFIX (--mqtt-discovery alone: homeassistant; a "
                                            "prefix is given as --mqtt-discovery=PREFIX)"),
                             QStringLiteral("PREFIX"));
    }

    // Borrowed from `all`, and valid only while the table lives. Copying the pointers out of
    // parseOptions or helpText would leave them dangling, as both keep their table on the stack.
    const QCommandLineOption *version, *library, *serial, *baud, *parity, *dataBits, *stopBits,
        *tcp, *simulate, *simStations, *simSilent, *simDrop, *simCorrupt, *simDelay, *simDraws,
        *simMemory, *simRegisters, *blockSize, *readGap, *retries, *station, *multi, *encapsulated,
        *writeMode, *linkId, *timeout, *turnaround, *echo, *guard, *charTimeout, *interval, *cycles,
        *write, *writeRaw, *once, *json, *trace, *capture, *captureSize, *captureFiles, *quiet,
        *linkWait, *config, *mqtt, *mqttPrefix, *mqttClientId, *mqttRefresh, *mqttQos, *mqttVersion,
        *mqttCa, *mqttCert, *mqttKey, *mqttUser, *mqttPasswordFile, *mqttDiscovery, *mqttKeepalive;
    const QCommandLineOption *replay, *replayMismatch;

    // Tells expandConfigFile whether a name takes a value. Flag and Value follow from the value
    // name given to opt(), so a new option needs no entry here unless its value is optional.
    OptionKind kindOf(const QString &name) const {
        // Tested before the loop because this option has a value name and would otherwise be
        // reported as one that requires a value.
        if (name == QLatin1String("mqtt-discovery"))
            return OptionKind::OptionalValue;
        // A linear search, comparing with all names of an option. The text must be the bare name
        // without leading dashes, as names() holds them.
        for (const auto &o : all)
            if (o->names().contains(name))
                return o->valueName().isEmpty() ? OptionKind::Flag : OptionKind::Value;
        // Reached for misspelt names and for the help option that the parser adds itself.
        return OptionKind::Unknown;
    }
};

// Appends the stations of a comma-separated list to `out`, in order and with duplicates kept. On
// failure `out` may already hold the stations before the bad one: "3,300" appends 3 and returns
// false. Both callers pass a fresh list and drop it on failure.
bool parseStations(const QString &text, QList<int> *out) {
    // Empty parts are skipped, so "1,,2" gives 1 and 2, and an empty text succeeds without
    // appending anything. readSimulated depends on that when --sim-silent is absent.
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int s = part.trimmed().toInt(&ok);
        // 247 is the highest Modbus unit address. 0 is refused because it is the broadcast
        // address, to which no single station answers.
        if (!ok || s < 1 || s > 247)
            return false;
        out->append(s);
    }
    // True also when nothing was appended.
    return true;
}

// The old bare --echo (strip the echo) still works: it means --echo on.
// The word after a bare --echo, when it is not an option, goes into
// `after`: a misspelt mode (--echo maybe) is then told apart from a
// variable file.
QStringList withEchoValue(QStringList arguments, QStringList *after) {
    // Starts at 1 because element 0 is the program's name, which the parser skips as well.
    for (int i = 1; i < arguments.size(); ++i) {
        // Everything after "--" is positional for the parser, so a variable file named --echo
        // there must stay untouched.
        if (arguments.at(i) == QLatin1String("--"))
            break;
        // Compares the whole word: --echo=off already carries its value and is left to
        // readChoices, which also reports a bad one.
        if (arguments.at(i) != QLatin1String("--echo"))
            continue;
        // Lower case here matches the lower-casing in readChoices, so "--echo ON" counts as a
        // value in both places. An empty string stands for the end of the list and falls into the
        // bare case.
        const QString next = i + 1 < arguments.size() ? arguments.at(i + 1).toLower() : QString();
        if (next != QLatin1String("auto") && next != QLatin1String("on") &&
            next != QLatin1String("off")) {
            // The value is joined with '=', so the parser cannot take the following word for it.
            // "--echo vars.csv" becomes "--echo=on vars.csv", and vars.csv stays the variable
            // file.
            arguments[i] = QStringLiteral("--echo=on");
            // Only noted, not judged, since at this point a file name and a misspelt mode look
            // alike. parseOptions decides once it knows how many positional words there are.
            if (i + 1 < arguments.size() && !arguments.at(i + 1).startsWith(QLatin1Char('-')))
                after->append(arguments.at(i + 1));
        }
    }
    // The list keeps its length and order, because words are replaced in place.
    return arguments;
}

// A bare --mqtt-discovery is the default prefix: its value, when there is
// one, is given with '=', so that the variable file after it is never taken
// for a prefix.
QStringList withDiscoveryValue(QStringList arguments) {
    // Same walk as in withEchoValue: the program's name is skipped and "--" ends the search.
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--"))
            break;
        // Only the bare word matches. "--mqtt-discovery=home" keeps its own prefix, while
        // "--mqtt-discovery vars.csv" gets the default prefix and vars.csv stays the variable
        // file.
        if (arguments.at(i) == QLatin1String("--mqtt-discovery"))
            arguments[i] = QStringLiteral("--mqtt-discovery=") + mqtt::defaultDiscoveryPrefix();
    }
    return arguments;
}

} // namespace

// Builds a table of its own, so it works without a previous parse and shows the same defaults that
// parsing applies.
QString helpText() {
    OptionTable table;
    return table.p.helpText();
}

namespace {

// One block size serves every request: reads of registers (at most 125
// per request) and of bits (2000 bits, 250 bytes), writes of registers
// (function 16: 123) and of bits (function 15: 1968 bits, 246 bytes; the
// host writes bits one at a time). The smallest, 123, fits them all; a
// larger one would give requests that no Modbus frame carries (the byte
// count of a function-16 write of 128 registers does not fit its byte).
constexpr int maxBlockSize = 123;

// Sets *error and tells the caller to stop.
bool failWith(QString *error, const QString &message) {
    *error = message;
    // The constant result lets a reader write "return failWith(...)" and leave with its message
    // set in one statement.
    return false;
}

// The numeric options, each checked against its range.
bool readNumbers(OptionTable &table, HostOptions &o, QString *error) {
    // Runs before the other readers and for every link and mode. Each option in the table has a
    // default, and value() returns it when the option is absent, so the defaults take the same
    // path as given values and overwrite whatever the option structures were initialised with.
    QCommandLineParser &p = table.p;
    SessionOptions &s = o.session;
    // These three have no int field to write to: the shares are stored as fractions and the draws
    // as an unsigned number, so they are converted after the loop.
    int drop = 0, corrupt = 0, draws = 0;
    // One row per option: inclusive bounds and the int to fill. The targets point into `o` and the
    // locals above, which outlive the loop.
    struct Check {
        const QCommandLineOption *option;
        int low, high;
        int *value;
    };
    // The order of the rows decides which error is reported when several values are wrong. Upper
    // bounds of 2147483647 are the limit of int, beyond which toInt fails by itself.
    const Check checks[] = {
        {table.baud, 1, 4000000, &o.serial.baud},
        {table.dataBits, 7, 8, &o.serial.dataBits},
        {table.stopBits, 1, 2, &o.serial.stopBits},
        {table.simDrop, 0, 100, &drop},
        {table.simCorrupt, 0, 100, &corrupt},
        {table.simDelay, 0, 60000, &o.simulated.delayMs},
        {table.simDraws, 0, 2147483647, &draws},
        {table.simMemory, 1, 65536, &o.simulated.memorySize},
        {table.blockSize, 1, maxBlockSize, &s.driver.blockSize},
        {table.readGap, 0, 65535, &s.readGap},
        {table.retries, 0, 100, &s.driver.retryLimit},
        {table.station, 0, 247, &s.driver.defaultStation},
        {table.writeMode, 0, 255, &s.driver.writeMode},
        {table.linkId, 0, 255, &s.driver.linkId},
        {table.timeout, 1, 600000, &s.timing.replyTimeoutMs},
        {table.turnaround, 0, 60000, &s.timing.turnaroundMs},
        {table.guard, -1, 60000, &s.timing.guardMs},
        {table.charTimeout, -1, 60000, &s.timing.charTimeoutMs},
        {table.interval, 0, 86400000, &s.intervalMs},
        {table.cycles, 0, 2147483647, &s.cycles},
        {table.linkWait, 0, 86400000, &s.linkWaitMs},
        {table.mqttRefresh, 0, 86400, &o.mqttSettings.refreshSeconds},
        {table.mqttQos, 0, 2, &o.mqttSettings.qos},
        {table.mqttKeepalive, 5, 65535, &o.mqttSettings.keepAliveSeconds},
    };
    // Stops at the first bad value; rows before it have already been stored in `o`.
    for (const Check &c : checks) {
        // toInt clears this for an empty text, for trailing characters such as "100ms" and for a
        // number that does not fit an int, so overflow ends in the same message as a value out of
        // range.
        bool ok = false;
        const QString text = p.value(*c.option).trimmed();
        // Base 10 is fixed, so "010" is ten rather than octal and "0x10" is refused.
        const int value = text.toInt(&ok, 10);
        // The message shows -1 as 0, since -1 is the internal mark for an absent option.
        // --block-size 128 is reported with the range 1 to 123 plus the note on Modbus writes;
        // --block-size 0 and text that is no number get the range alone.
        if (!ok || value < c.low || value > c.high)
            return failWith(error, QStringLiteral("--%1 %2: expected a number from %3 to %4%5")
                                       .arg(c.option->names().first(), p.value(*c.option))
                                       .arg(c.low == -1 ? 0 : c.low)
                                       .arg(c.high)
                                       .arg(c.option == table.blockSize && ok && value > c.high
                                                ? QStringLiteral(" (a Modbus write carries at "
                                                                 "most 123 registers)")
                                                : QString()));
        *c.value = value;
    }
    // Percent to fraction: 5 becomes 0.05. The divisor must stay floating-point, as integer
    // division would turn every share below 100 into 0.
    o.simulated.dropShare = drop / 100.0;
    o.simulated.corruptShare = corrupt / 100.0;
    // The range check has already excluded negative numbers, so the conversion keeps the value.
    o.simulated.draws = quint32(draws);
    return true;
}

// Parity and echo, from their words.
bool readChoices(OptionTable &table, HostOptions &o, QString *error) {
    QCommandLineParser &p = table.p;
    SessionOptions &s = o.session;
    // Words are compared in lower case, so "Even" is accepted, and the default "even" passes
    // through the same branch when the option is absent.
    const QString parityText = p.value(*table.parity).toLower();
    if (parityText == QLatin1String("none"))
        o.serial.parity = 'N';
    else if (parityText == QLatin1String("even"))
        o.serial.parity = 'E';
    else if (parityText == QLatin1String("odd"))
        o.serial.parity = 'O';
    else
        return failWith(error,
                        QStringLiteral("--parity %1: expected none, even or odd").arg(parityText));
    // withEchoValue has given a bare --echo its value by now, so a word that ends in the error
    // branch was written with '=' or came from the expanded arguments.
    const QString echoText = p.value(*table.echo).toLower();
    if (echoText == QLatin1String("auto"))
        s.timing.echo = EchoMode::Auto;
    else if (echoText == QLatin1String("on"))
        s.timing.echo = EchoMode::On;
    else if (echoText == QLatin1String("off"))
        s.timing.echo = EchoMode::Off;
    else
        return failWith(error, QStringLiteral("--echo %1: expected auto, on or off").arg(echoText));

    return true;
}

// --replay: a line capture in place of the other links.
bool readReplay(OptionTable &table, HostOptions &o, QString *error) {
    QCommandLineParser &p = table.p;
    // Without --replay the link chosen by readLink stands. The check below has to use isSet:
    // value() would return the default "stop" even when the user gave no --replay-mismatch.
    if (!p.isSet(*table.replay)) {
        if (p.isSet(*table.replayMismatch))
            return failWith(error, QStringLiteral("--replay-mismatch needs --replay"));
        return true;
    }
    // Looks at the flags rather than at o.link, which at this point is Simulated whenever no link
    // was named. Testing o.link would refuse every plain --replay run.
    if (p.isSet(*table.serial) || p.isSet(*table.tcp) || p.isSet(*table.simulate))
        return failWith(error, QStringLiteral("--replay replaces the line: not with --serial, "
                                              "--tcp or --simulate"));
    // Replaces the Simulated default set by readLink. From here on readSimulated treats the run as
    // one without a simulator and refuses the --sim options.
    o.link = LinkKind::Replay;
    o.replayFile = p.value(*table.replay);
    const QString mode = p.value(*table.replayMismatch).trimmed().toLower();
    if (mode == QLatin1String("stop"))
        o.replayMismatch = ReplayMismatch::Stop;
    else if (mode == QLatin1String("skip"))
        o.replayMismatch = ReplayMismatch::Skip;
    else
        return failWith(error,
                        QStringLiteral("--replay-mismatch %1: expected stop or skip").arg(mode));
    return true;
}

// Which link, and the TCP target.
bool readLink(OptionTable &table, HostOptions &o, QString *error) {
    QCommandLineParser &p = table.p;
    // Counts the links named on the command line. None is fine and means the simulated PLC; two or
    // more are contradictory and are refused instead of ranked.
    const int links =
        int(p.isSet(*table.serial)) + int(p.isSet(*table.tcp)) + int(p.isSet(*table.simulate));
    if (links > 1)
        return failWith(error, QStringLiteral("choose one link: --serial, --tcp or --simulate"));
    if (p.isSet(*table.serial)) {
        o.link = LinkKind::Serial;
        o.serial.device = p.value(*table.serial);
    } else if (p.isSet(*table.tcp)) {
        o.link = LinkKind::Tcp;
        const QString target = p.value(*table.tcp);
        // The last colon separates the port, so a host that contains colons itself is kept whole:
        // "::1:502" gives host "::1" and port 502.
        const int colon = int(target.lastIndexOf(QLatin1Char(':')));
        bool ok = false;
        // Requires at least one character before the colon. With ":502" or no colon at all, `ok`
        // stays false and the target is refused; "plc:" fails in toInt because the port is empty.
        const int port = colon > 0 ? target.mid(colon + 1).toInt(&ok) : 0;
        if (!ok || port < 1 || port > 65535)
            return failWith(error, QStringLiteral("--tcp %1: expected HOST:PORT").arg(target));
        o.tcpHost = target.left(colon);
        // Fits because the port was checked against 65535 above.
        o.tcpPort = quint16(port);
    } else {
        o.link = LinkKind::Simulated;
    }
    // Has to come last, since readReplay overrides the link set in the branches above.
    return readReplay(table, o, error);
}

// One --sim-registers value: ADDRESS=VALUE[,VALUE...], the values in
// decimal or 0x hex, none past Modbus address 65535.
bool parseRegisterPreset(const QString &text, SimulatedPlcOptions::Registers *preset) {
    // The first '=' ends the address. Any further one lands in the values and fails the number
    // check.
    const int equals = int(text.indexOf(QLatin1Char('=')));
    if (equals < 0)
        return false;
    bool ok = false;
    // The address is decimal only, unlike the values: "0x10=1" is refused.
    const int address = text.left(equals).trimmed().toInt(&ok, 10);
    if (!ok || address < 0 || address > 65535)
        return false;
    // Collected apart from `preset`, which is written only after every check has passed, so a
    // refused text leaves the caller's object unchanged.
    QList<quint16> values;
    // Empty parts are kept here, unlike in parseStations. "100=" and "100=1,,2" therefore fail on
    // the empty part instead of shifting later values to lower addresses.
    for (const QString &part : text.mid(equals + 1).split(QLatin1Char(','))) {
        const QString v = part.trimmed();
        const bool hex = v.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
        // The prefix is cut off before the base-16 conversion. "100=7,0x10" gives the values 7 and
        // 16 for addresses 100 and 101.
        const uint n = hex ? v.mid(2).toUInt(&ok, 16) : v.toUInt(&ok, 10);
        // Both conversions are unsigned, so a negative number clears `ok`. The bound of 65535
        // keeps the value within one 16-bit register.
        if (!ok || n > 65535 || (hex && v.size() == 2))
            return false;
        values.append(quint16(n));
    }
    // The sum is one past the last address used, hence 65536. "65535=1" gives 65536 and passes;
    // "65535=1,2" gives 65537 and is refused.
    if (address + values.size() > 65536)
        return false;
    preset->address = address;
    preset->values = values;
    return true;
}

// The simulated PLC's options, refused with another link.
bool readSimulated(OptionTable &table, HostOptions &o, QString *error) {
    QCommandLineParser &p = table.p;
    SessionOptions &s = o.session;
    // The options that make sense only with the simulated PLC. Their numbers have been
    // range-checked in readNumbers already, so this list serves just to refuse them with another
    // link.
    const QCommandLineOption *simOnly[] = {table.simStations, table.simSilent,   table.simDrop,
                                           table.simCorrupt,  table.simDelay,    table.simDraws,
                                           table.simMemory,   table.simRegisters};
    // Needs the final link, so it runs after readLink and the replay check within it. Only options
    // actually given are refused; their defaults are present on every run.
    if (o.link != LinkKind::Simulated) {
        for (const QCommandLineOption *opt : simOnly)
            if (p.isSet(*opt))
                return failWith(error, QStringLiteral("--%1 is an option of the simulated PLC")
                                           .arg(opt->names().first()));
    } else {
        if (p.isSet(*table.simStations)) {
            // Lets later code tell a list the user gave from the default, which is to take the
            // stations from the variables.
            o.simStationsGiven = true;
            QList<int> stations;
            if (!parseStations(p.value(*table.simStations), &stations))
                return failWith(error,
                                QStringLiteral("--sim-stations %1: expected stations 1 to 247, "
                                               "comma-separated")
                                    .arg(p.value(*table.simStations)));
            o.simulated.stations = stations;
        }
        // Parsed even when the option is absent: the empty text gives an empty list and so no
        // silent stations.
        QList<int> silent;
        if (!parseStations(p.value(*table.simSilent), &silent))
            return failWith(error, QStringLiteral("--sim-silent %1: expected stations 1 to 247, "
                                                  "comma-separated")
                                       .arg(p.value(*table.simSilent)));
        // The set drops duplicates, so "3,3" silences station 3 once.
        o.simulated.silentStations = QSet<int>(silent.begin(), silent.end());
        // Reads the driver's setting, so parseOptions must store --encapsulated before calling
        // this. Otherwise driver and simulated PLC would disagree on the framing.
        o.simulated.gateway = s.driver.encapsulated;
        // One preset per occurrence, kept in the order given. The loop body does not run when the
        // option is absent.
        for (const QString &given : p.values(*table.simRegisters)) {
            SimulatedPlcOptions::Registers preset;
            if (!parseRegisterPreset(given, &preset))
                return failWith(error, QStringLiteral("--sim-registers %1: expected ADDRESS=VALUE"
                                                      "[,VALUE...], an address 0 to 65535 and "
                                                      "values 0 to 65535 or 0x0 to 0xFFFF that "
                                                      "end by address 65535")
                                           .arg(given));
            o.simulated.presetRegisters.append(preset);
        }
    }
    return true;
}

// The capture's options: the size and count only with a file.
bool readCapture(OptionTable &table, HostOptions &o, QString *error) {
    QCommandLineParser &p = table.p;
    // The other two options describe how the capture is split, so without a file to write they are
    // refused rather than ignored.
    o.captureOn = p.isSet(*table.capture);
    if (!o.captureOn) {
        for (const QCommandLineOption *opt : {table.captureSize, table.captureFiles})
            if (p.isSet(*opt))
                return failWith(error,
                                QStringLiteral("--%1 needs --capture").arg(opt->names().first()));
        return true;
    }
    o.capture.path = p.value(*table.capture);
    // An empty name can still arrive as "--capture=", which counts as given.
    if (o.capture.path.isEmpty())
        return failWith(error, QStringLiteral("--capture: expected a file name"));
    if (p.isSet(*table.captureSize)) {
        bool ok = false;
        // 64 bits are needed for the product below: the largest size, 1048576 megabytes, is about
        // 1.05e12 bytes and far beyond an int.
        const qint64 mb = p.value(*table.captureSize).trimmed().toLongLong(&ok, 10);
        if (!ok || mb < 1 || mb > 1048576)
            return failWith(error, QStringLiteral("--capture-size %1: expected megabytes from 1 "
                                                  "to 1048576")
                                       .arg(p.value(*table.captureSize)));
        // Decimal megabytes: 10 gives 10000000 bytes. Without --capture-size the field keeps its
        // initial value.
        o.capture.fileBytes = mb * 1000000;
    }
    if (p.isSet(*table.captureFiles)) {
        // A number of files has a meaning only when a size limit causes a new one to begin.
        if (!p.isSet(*table.captureSize))
            return failWith(error, QStringLiteral("--capture-files needs --capture-size"));
        bool ok = false;
        const int n = p.value(*table.captureFiles).trimmed().toInt(&ok, 10);
        // At least 2, so that the file being started is not the one just finished. With 2 the
        // numbers 000 and 001 take turns.
        if (!ok || n < 2 || n > 100000)
            return failWith(error, QStringLiteral("--capture-files %1: expected a number from 2 "
                                                  "to 100000")
                                       .arg(p.value(*table.captureFiles)));
        o.capture.files = n;
    }
    return true;
}

// The MQTT options, refused without --mqtt.
bool readMqtt(OptionTable &table, HostOptions &o, QString *error) {
    QCommandLineParser &p = table.p;
    // A new option that belongs to MQTT goes here as well, or it would be accepted without --mqtt
    // and have no effect. The numeric ones are stored by readNumbers whether or not --mqtt is
    // given.
    const QCommandLineOption *mqttOnly[] = {
        table.mqttPrefix,  table.mqttClientId,     table.mqttRefresh,   table.mqttQos,
        table.mqttVersion, table.mqttCa,           table.mqttCert,      table.mqttKey,
        table.mqttUser,    table.mqttPasswordFile, table.mqttDiscovery, table.mqttKeepalive};
    o.mqtt = p.isSet(*table.mqtt);
    if (!o.mqtt) {
        for (const QCommandLineOption *opt : mqttOnly)
            if (p.isSet(*opt))
                return failWith(error,
                                QStringLiteral("--%1 needs --mqtt").arg(opt->names().first()));
    } else {
        MqttSettings &m = o.mqttSettings;
        // The mqtt functions set `error` themselves, so their failures are passed on without a
        // message from here. The scheme decides broker.tls, which the certificate checks below
        // depend on.
        if (!mqtt::parseBrokerUrl(p.value(*table.mqtt), &m.broker, error))
            return false;
        m.prefix = p.value(*table.mqttPrefix);
        // The default prefix goes through the check too, so no prefix reaches the settings
        // unchecked.
        if (!mqtt::checkPrefix(m.prefix, error))
            return false;
        m.clientId = p.value(*table.mqttClientId);
        // An absent id stays empty and is let through, while an id given as empty is an error. The
        // limit counts UTF-8 bytes, not characters, because an MQTT string has a 16-bit length: a
        // letter such as "é" takes two of them.
        if (p.isSet(*table.mqttClientId) &&
            (m.clientId.isEmpty() || m.clientId.toUtf8().size() > 65535))
            return failWith(error, QStringLiteral("--mqtt-client-id: expected 1 to 65535 bytes"));
        const QString version = p.value(*table.mqttVersion).trimmed();
        // The stored number is the protocol level that MQTT sends when connecting, which is 4 for
        // version 3.1.1. That is why the level itself, "4", is accepted as well.
        if (version == QLatin1String("5"))
            m.protocolVersion = 5;
        else if (version == QLatin1String("3.1.1") || version == QLatin1String("4"))
            m.protocolVersion = 4;
        else
            return failWith(error,
                            QStringLiteral("--mqtt-version %1: expected 5 or 3.1.1").arg(version));
        m.caFile = p.value(*table.mqttCa);
        m.certFile = p.value(*table.mqttCert);
        m.keyFile = p.value(*table.mqttKey);
        if (!m.broker.tls &&
            (p.isSet(*table.mqttCa) || p.isSet(*table.mqttCert) || p.isSet(*table.mqttKey)))
            return failWith(error,
                            QStringLiteral("--mqtt-ca, --mqtt-cert and --mqtt-key need an mqtts:// "
                                           "broker"));
        // True when exactly one of the two is empty. Neither and both are fine; a certificate
        // without its key cannot prove the client's identity.
        if (m.certFile.isEmpty() != m.keyFile.isEmpty())
            return failWith(error, QStringLiteral("--mqtt-cert and --mqtt-key go together"));
        m.user = p.value(*table.mqttUser);
        m.passwordFile = p.value(*table.mqttPasswordFile);
        // MQTT 3.1.1 does not allow a password without a user name, so the pair is checked before
        // any connection is tried.
        if (!m.passwordFile.isEmpty() && m.user.isEmpty())
            return failWith(error, QStringLiteral("--mqtt-password-file needs --mqtt-user"));
        // The prefix is set only on request. withDiscoveryValue has put in the default for the
        // bare form, so value() returns a usable text in both cases.
        if (p.isSet(*table.mqttDiscovery)) {
            m.discoveryPrefix = p.value(*table.mqttDiscovery);
            if (!mqtt::checkPrefix(m.discoveryPrefix, error, QStringLiteral("--mqtt-discovery")))
                return false;
        }
    }
    return true;
}

} // namespace

// The result counts as a success only where `ok` is set explicitly. --help and --version return
// early with it set, before the variable file or any number is looked at, so the caller has to
// test those two flags before using the other options.
ParsedOptions parseOptions(const QStringList &arguments) {
    ParsedOptions result;
    // Refers into `result`, so the readers fill in the object that is returned.
    HostOptions &o = result.options;
    // Captures `result` by reference and returns a copy of it, so "return fail(...)" ends the
    // parse with the message and whatever options were stored so far.
    auto fail = [&](const QString &message) {
        result.ok = false;
        result.error = message;
        return result;
    };
    // Must exist before the configuration file is expanded, because kindOf answers from it which
    // options take a value.
    OptionTable table;
    QCommandLineParser &p = table.p;
    QStringList expanded;
    QString configError;
    // Comes first, so that the two rewriting functions and the parser see a single list that
    // includes the options from the file.
    if (!expandConfigFile(
            arguments, [&](const QString &name) { return table.kindOf(name); }, &expanded,
            &configError))
        return fail(configError);
    QStringList afterEcho;
    // parse() only reports, whereas process() would print and end the program on an error or on
    // --help. An unknown option therefore fails here even when --help stands beside it.
    if (!p.parse(withDiscoveryValue(withEchoValue(expanded, &afterEcho))))
        return fail(p.errorText() + QStringLiteral(" (see --help)"));
    if (p.isSet(QStringLiteral("help"))) {
        o.help = true;
        result.ok = true;
        return result;
    }
    // Read before --version is handled, as the version output names the library that would be
    // loaded and must see the chosen path.
    if (p.isSet(*table.library))
        o.library = p.value(*table.library);
    if (p.isSet(*table.version)) {
        o.version = true;
        result.ok = true;
        return result;
    }
    const QStringList positional = p.positionalArguments();
    // With more than one positional word, one that followed a bare --echo is taken for a misspelt
    // mode. "--echo maybe vars.csv" gives two words, and "maybe" is reported; "--echo vars.csv"
    // gives one and passes.
    if (positional.size() > 1)
        for (const QString &word : afterEcho)
            if (positional.contains(word))
                return fail(QStringLiteral("--echo %1: expected auto, on or off").arg(word));
    // None and several are both errors. The more specific --echo message has to be tried first, or
    // this one would hide it.
    if (positional.size() != 1)
        return fail(QStringLiteral("expected one variable file (see --help)"));
    o.variableFile = positional.first();

    QString error;
    // The || stops at the first reader that fails, so `error` holds its message and is not
    // overwritten by the next one.
    if (!readNumbers(table, o, &error) || !readChoices(table, o, &error))
        return fail(error);
    SessionOptions &s = o.session;
    // Stored before readSimulated runs, which copies the encapsulated setting into the simulated
    // PLC.
    s.driver.multiStation = p.isSet(*table.multi);
    s.driver.encapsulated = p.isSet(*table.encapsulated);
    // The driver and the line timing each keep a copy, and both must hold the same framing.
    s.timing.encapsulated = s.driver.encapsulated;
    s.json = p.isSet(*table.json);
    s.trace = p.isSet(*table.trace);
    o.quiet = p.isSet(*table.quiet);
    // --write and --write-raw in the order given: a later write to the same
    // place lands after an earlier one.
    {
        // values() groups by option and loses the order between the two, so it is rebuilt from
        // optionNames(), which lists a name once per occurrence in the order found. "--write A=1
        // --write-raw B=2 --write A=3" gives the writes A=1, B=2, A=3 with the raw marks false,
        // true, false.
        const QStringList typed = p.values(*table.write), raw = p.values(*table.writeRaw);
        // Positions of the next unused value in each list. The size tests in the loop keep them
        // within bounds even if names and values did not match in number.
        qsizetype t = 0, r = 0;
        // The two lists grow together, one mark per write, so an index into `writes` is valid in
        // `rawWrites` too.
        for (const QString &name : p.optionNames()) {
            if (name == QLatin1String("write") && t < typed.size()) {
                s.writes.append(typed.at(t++));
                s.rawWrites.push_back(false);
            } else if (name == QLatin1String("write-raw") && r < raw.size()) {
                s.writes.append(raw.at(r++));
                s.rawWrites.push_back(true);
            }
        }
    }
    // Kept in the order given, repeats included. The names are not compared with the variable file
    // here, which has not been read yet.
    s.onces = p.values(*table.once);
    if (p.isSet(*table.library))
        o.library = p.value(*table.library);

    // The order matters: readSimulated decides by the link that readLink, with --replay taken into
    // account, has settled.
    if (!readLink(table, o, &error) || !readSimulated(table, o, &error))
        return fail(error);
    // Copied once readNumbers and readChoices have filled the serial settings, and for every kind
    // of link: a TCP run carries the default of 19200 baud unless --baud is given.
    s.timing.baud = o.serial.baud;
    s.timing.bitsPerChar = o.serial.bitsPerChar();

    // Both are independent of the link, so a capture or a broker can be combined with any of them,
    // the replay included.
    if (!readCapture(table, o, &error) || !readMqtt(table, o, &error))
        return fail(error);
    result.ok = true;
    return result;
}

} // namespace os350host
