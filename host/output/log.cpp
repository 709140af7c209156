// SPDX-License-Identifier: MIT
#include "output/log.h"

#include <QStringList>

#include <atomic>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace os350host {

namespace log {

namespace {

// Stays false until init() runs. Atomic because write() may read it from several threads.
std::atomic<bool> journal{false};

} // namespace

// Both numbers must parse in full, so "8:1234" can match while "8:", ":1234" and "8:12x" give
// false, as does a descriptor that fstat cannot read.
bool isJournalStream(int fd, const QByteArray &journalStream) {
    const int colon = int(journalStream.indexOf(':'));
    if (colon <= 0)
        return false;
    bool devOk = false, inoOk = false;
    const qulonglong device = journalStream.left(colon).toULongLong(&devOk);
    const qulonglong inode = journalStream.mid(colon + 1).toULongLong(&inoOk);
    struct stat st {};
    if (!devOk || !inoOk || ::fstat(fd, &st) != 0)
        return false;
    // The variable alone proves nothing, since a process inherits it even when its standard error
    // has been redirected. Both numbers are compared because an inode number is unique only within
    // its device.
    return qulonglong(st.st_dev) == device && qulonglong(st.st_ino) == inode;
}

QByteArray formatLine(LogLevel level, const QString &text, bool toJournal) {
    QByteArray line =
        toJournal ? '<' + QByteArray::number(int(level)) + '>' : QByteArrayLiteral("os350-host: ");
    line += text.toUtf8();
    line += '\n';
    return line;
}

void init() {
    journal.store(isJournalStream(STDERR_FILENO, qgetenv("JOURNAL_STREAM")));
}

void write(LogLevel level, const QString &text) {
    const bool toJournal = journal.load();
    // Each part gets its own prefix, so every line of a longer text carries the priority. Empty
    // parts are skipped: "a\n\nb" gives two lines, and a trailing newline adds none.
    for (const QString &part : text.split(QLatin1Char('\n'))) {
        if (part.isEmpty())
            continue;
        const QByteArray line = formatLine(level, part, toJournal);
        qsizetype done = 0;
        // write(2) may take only part of the line; the loop then sends the remainder.
        while (done < line.size()) {
            const ssize_t n =
                ::write(STDERR_FILENO, line.constData() + done, std::size_t(line.size() - done));
            if (n <= 0)
                break; // nowhere to report it
            done += n;
        }
    }
}

} // namespace log

LogReporter::LogReporter(Reporter &data) : data_(data) {}

// The wording in words_ reaches text_ through stream_, which buffers: without the flush text_
// could still be incomplete. Clearing it afterwards keeps this report out of the next one.
void LogReporter::emitText(LogLevel level) {
    stream_.flush();
    log::write(level, text_);
    text_.clear();
}

void LogReporter::station(const StationReport &r) {
    words_.station(r);
    emitText(r.state == QLatin1String("demoted") ? LogLevel::Warning : LogLevel::Info);
}

void LogReporter::link(const LinkReport &r) {
    words_.link(r);
    emitText(r.state == QLatin1String("restored") ? LogLevel::Info : LogLevel::Warning);
}

void LogReporter::notice(const QString &text) {
    words_.notice(text);
    emitText(LogLevel::Info);
}

} // namespace os350host
