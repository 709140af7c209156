// SPDX-License-Identifier: MIT
#include "config_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace os350host {

namespace {

// Callers have to test isFalse() as well: a word that neither function takes, such as "maybe", is
// an error for a flag but an ordinary value for an OptionalValue option.
bool isTrue(const QString &v) {
    const QString t = v.toLower();
    return t == QLatin1String("true") || t == QLatin1String("yes") || t == QLatin1String("on") ||
           t == QLatin1String("1");
}
bool isFalse(const QString &v) {
    const QString t = v.toLower();
    return t == QLatin1String("false") || t == QLatin1String("no") || t == QLatin1String("off") ||
           t == QLatin1String("0");
}

// Finds --config in the command line: its value, and the arguments without it.
bool takeConfigOption(const QStringList &arguments, QString *file, QStringList *rest,
                      QString *error) {
    rest->clear();
    file->clear();
    int found = 0;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments.at(i);
        // Index 0 is the program name and is copied as it stands. From a bare "--" on everything
        // is positional, so a --config behind it is not taken, and the "--" itself is kept.
        if (i > 0 && a == QLatin1String("--")) {
            *rest += arguments.mid(i);
            break;
        }
        if (i > 0 && a == QLatin1String("--config")) {
            if (i + 1 >= arguments.size()) {
                *error = QStringLiteral("--config: expected a file name");
                return false;
            }
            *file = arguments.at(++i);
            ++found;
            continue;
        }
        if (i > 0 && a.startsWith(QLatin1String("--config="))) {
            *file = a.mid(9);
            ++found;
            continue;
        }
        rest->append(a);
    }
    if (found > 1) {
        *error = QStringLiteral("--config may be given once");
        return false;
    }
    return true;
}

// Whether the command line (program first) names a variable file.
bool hasPositional(const QStringList &arguments,
                   const std::function<OptionKind(const QString &)> &kindOf) {
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &a = arguments.at(i);
        if (a == QLatin1String("--"))
            return i + 1 < arguments.size();
        if (!a.startsWith(QLatin1Char('-')) || a == QLatin1String("-"))
            return true;
        QString name = a.mid(a.startsWith(QLatin1String("--")) ? 2 : 1);
        if (name.contains(QLatin1Char('=')))
            continue;
        // A Value option written without "=" takes the next argument, which must not be mistaken
        // for the variable file: in "--opt x", x is passed over. An OptionalValue option takes its
        // value only with "=", so the argument after it is judged on its own.
        if (kindOf(name) == OptionKind::Value)
            ++i; // its value
    }
    return false;
}

} // namespace

// Builds the list from the program name, the options made from the file's lines and the command
// line's own arguments without --config, in this order. *expanded is written only on success; the
// first wrong line ends the work.
bool expandConfigText(const QString &text, const QString &fileName, const QStringList &arguments,
                      const std::function<OptionKind(const QString &)> &kindOf,
                      QStringList *expanded, QString *error) {
    QString configFile;
    QStringList rest;
    if (!takeConfigOption(arguments, &configFile, &rest, error))
        return false;
    QStringList fromFile;
    QString variables;
    QString normalized = text;
    // CRLF has to be replaced first: were lone CRs replaced before it, each CRLF would become two
    // line ends and the line numbers in messages would run ahead.
    normalized.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normalized.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    const QStringList lines = normalized.split(QLatin1Char('\n'));
    for (int n = 0; n < lines.size(); ++n) {
        const QString line = lines.at(n).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        auto bad = [&](const QString &what) {
            *error = QStringLiteral("%1, line %2: %3").arg(fileName).arg(n + 1).arg(what);
            return false;
        };
        // Only the first "=" separates, so a value may hold more of them: "write = setpoints=1,2"
        // gives the name write and the value setpoints=1,2.
        const int eq = int(line.indexOf(QLatin1Char('=')));
        QString name = (eq < 0 ? line : line.left(eq)).trimmed();
        const QString value = eq < 0 ? QString() : line.mid(eq + 1).trimmed();
        if (name.startsWith(QLatin1String("--")))
            name = name.mid(2);
        // Kept aside instead of being added to the options, because its use depends on what the
        // command line names. A later line replaces an earlier one.
        if (name == QLatin1String("variables")) {
            if (value.isEmpty())
                return bad(QStringLiteral("'variables' needs a file name"));
            variables = value;
            continue;
        }
        if (name == QLatin1String("config"))
            return bad(QStringLiteral("a configuration file cannot name another one"));
        if (name == QLatin1String("help") || name == QLatin1String("version"))
            return bad(QStringLiteral("'%1' is not an option for a configuration file").arg(name));
        switch (kindOf(name)) {
        case OptionKind::Unknown:
            return bad(QStringLiteral("unknown option '%1'").arg(name));
        case OptionKind::Flag:
            // A bare name or a true word adds the flag and a false word adds nothing. "name ="
            // with nothing behind it is refused, as an empty value is neither.
            if (eq < 0 || isTrue(value))
                fromFile.append(QStringLiteral("--") + name);
            else if (!isFalse(value))
                return bad(QStringLiteral("'%1' is a flag: expected true or false, not '%2'")
                               .arg(name, value));
            break;
        case OptionKind::OptionalValue:
            // The true and false words act as switches here and never reach the option as its
            // value: "name = on" yields a bare --name, "name = abc" yields --name=abc.
            if (eq < 0 || isTrue(value))
                fromFile.append(QStringLiteral("--") + name);
            else if (value.isEmpty())
                return bad(QStringLiteral("'%1' needs a value, or none: %1 = VALUE, or %1 alone")
                               .arg(name));
            else if (!isFalse(value))
                fromFile.append(QStringLiteral("--%1=%2").arg(name, value));
            break;
        case OptionKind::Value:
            if (eq < 0)
                return bad(QStringLiteral("'%1' needs a value: %1 = VALUE").arg(name));
            // Name and value stay one argument, so a value that starts with a dash is not read as
            // an option. An empty value after the "=" is passed on.
            fromFile.append(QStringLiteral("--%1=%2").arg(name, value));
            break;
        }
    }
    *expanded = QStringList{rest.value(0)} + fromFile + rest.mid(1);
    // The "--" in front keeps a file name that starts with a dash from being read as an option.
    if (!variables.isEmpty() && !hasPositional(rest, kindOf))
        *expanded += QStringList{QStringLiteral("--"), variables};
    return true;
}

bool expandConfigFile(const QStringList &arguments,
                      const std::function<OptionKind(const QString &)> &kindOf,
                      QStringList *expanded, QString *error) {
    QString file;
    QStringList rest;
    if (!takeConfigOption(arguments, &file, &rest, error))
        return false;
    // An empty name alone does not tell a missing option from "--config="; only when nothing was
    // taken out are the two sizes equal.
    if (file.isEmpty() && rest.size() == arguments.size()) {
        *expanded = arguments;
        return true;
    }
    if (file.isEmpty()) {
        *error = QStringLiteral("--config: expected a file name");
        return false;
    }
    QFile f(file);
    if (QFileInfo(file).isDir() || !f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("--config %1: %2")
                     .arg(file, QFileInfo(file).isDir() ? QStringLiteral("is a folder")
                                                        : f.errorString());
        return false;
    }
    // One byte past the limit is enough to detect a file that is too large without loading it
    // whole: the limit is 262144 bytes, so at most 262145 are read.
    const QByteArray bytes = f.read(maxConfigBytes + 1);
    if (bytes.size() > maxConfigBytes) {
        *error = QStringLiteral("--config %1: larger than %2 KiB, not a configuration file")
                     .arg(file)
                     .arg(maxConfigBytes / 1024);
        return false;
    }
    if (bytes.contains('\0')) {
        *error = QStringLiteral("--config %1: not a text file").arg(file);
        return false;
    }
    return expandConfigText(QString::fromUtf8(bytes), file, arguments, kindOf, expanded, error);
}

bool checkPasswordFile(const QString &path, const QString &option, QString *error) {
    const auto refuse = [&](const QString &why) {
        *error = QStringLiteral("%1 %2: %3").arg(option, path, why);
        return false;
    };
    // The type is looked up before anything is opened, because opening a pipe or a device can
    // block or have effects of its own.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return refuse(QStringLiteral("no such file, or not readable"));
    if (S_ISFIFO(st.st_mode))
        return true;
    if (!S_ISREG(st.st_mode))
        return refuse(S_ISDIR(st.st_mode) ? QStringLiteral("a folder, not a password file")
                                          : QStringLiteral("a device or socket, not a password "
                                                           "file (one line of text)"));
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return refuse(f.errorString());
    const QByteArray bytes = f.read(maxPasswordFileBytes + 1);
    if (bytes.size() > maxPasswordFileBytes)
        return refuse(QStringLiteral("longer than %1 bytes, not a password file (one line of "
                                     "text)")
                          .arg(maxPasswordFileBytes));
    for (const char c : bytes) {
        // As a signed char, a UTF-8 byte such as 0xC3 would be negative and be taken for a control
        // byte below 0x20.
        const uchar u = uchar(c);
        if ((u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7f)
            return refuse(QStringLiteral("not a text file (byte 0x%1), not a password file")
                              .arg(u, 2, 16, QLatin1Char('0')));
    }
    // Decoding replaces malformed sequences with U+FFFD, so encoding the result again gives other
    // bytes and the comparison fails.
    if (QString::fromUtf8(bytes).toUtf8() != bytes)
        return refuse(QStringLiteral("not UTF-8 text, not a password file"));
    return true;
}

QString passwordCredentialFile() {
    const QByteArray folder = qgetenv("CREDENTIALS_DIRECTORY");
    if (folder.isEmpty())
        return QString();
    const QFileInfo info(QDir(QFile::decodeName(folder)), QLatin1String(passwordCredential()));
    QFile f(info.filePath());
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    // The unit's fallback, for an instance without a password file, is a
    // credential of one empty line.
    const QByteArray start = f.read(2);
    // Two bytes are enough to see an LF or a CRLF at the start. A file without any content counts
    // as no password too.
    if (start.isEmpty() || start.startsWith('\n') || start == QByteArrayLiteral("\r\n"))
        return QString();
    return info.filePath();
}

} // namespace os350host
