// SPDX-License-Identifier: MIT
// The --config FILE of os350-host: every command-line option, one per line,
//
//     # a comment
//     mqtt = mqtt://broker.plant:1883
//     multi-station                 (a flag; also "multi-station = true")
//     write = setpoints=1,2         (options that may be repeated: one line each)
//     mqtt-discovery                (alone or "= true": its default value;
//                                    "= false": not given; "= VALUE")
//     variables = /etc/os350/line3.csv
//
// Names are the long options without "--"; "variables" is the variable file.
// Spaces around names and values are ignored; a value is taken as it stands
// up to the end of its line (no quotes, no escapes). Options given on the
// command line win over the file's: the file's options are put in front of
// the command line's, and a later value of an option replaces an earlier
// one (repeatable options such as --write add up); the file's variable file
// is used only when the command line names none. A flag set in the file
// cannot be unset on the command line.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace os350host {

// The files are small; anything larger is refused as not being one.
constexpr int maxConfigBytes = 256 * 1024;

// OptionalValue: an option given alone or with "=VALUE" (in the file: "name",
// "name = true" or "false", or "name = VALUE").
enum class OptionKind { Unknown, Flag, Value, OptionalValue };

// `arguments` with the program first, as QCoreApplication::arguments()
// gives them. Without --config returns them unchanged. With --config FILE
// (or --config=FILE), reads the file and returns the arguments it stands
// for, followed by the command line's own. False with a message naming the
// file and line when the file cannot be read or holds something wrong.
bool expandConfigFile(const QStringList &arguments,
                      const std::function<OptionKind(const QString &name)> &kindOf,
                      QStringList *expanded, QString *error);

// The same for the text of a file; `fileName` is used in messages only.
bool expandConfigText(const QString &text, const QString &fileName, const QStringList &arguments,
                      const std::function<OptionKind(const QString &name)> &kindOf,
                      QStringList *expanded, QString *error);

// A password file holds the password on its first line; the MQTT client
// reads at most this much of it.
constexpr int maxPasswordFileBytes = 4096;

// The name of the systemd credential that may hold the MQTT password, and
// the environment variable that names the folder of the credentials.
inline const char *passwordCredential() {
    return "mqtt-password";
}

// Checks a password file before the broker connection is made, so that a
// wrong file stops the host at start with a message: a regular file of at
// most maxPasswordFileBytes of UTF-8 text (no NUL or other control bytes
// but tab, CR and LF). A named pipe is left to the reader (reading it here
// would take its contents); a device, a folder or a socket is refused.
// `option` starts the message (the option or the credential's name).
bool checkPasswordFile(const QString &path, const QString &option, QString *error);

// The credential file $CREDENTIALS_DIRECTORY/mqtt-password when systemd
// passed one whose first line is not empty; else an empty string. (The
// unit's fallback, for an instance without a password file, is a
// credential of one empty line: no password, as without a credential.)
QString passwordCredentialFile();

} // namespace os350host
