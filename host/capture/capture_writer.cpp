// SPDX-License-Identifier: MIT
#include "capture/capture_writer.h"

#include "output/log.h"

#include <QFileInfo>

#include <pcap/pcap.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace os350host {

namespace {

// The size of a pcap file's header and of each packet's record header.
constexpr qint64 fileHeaderBytes = 24;
constexpr qint64 packetHeaderBytes = 16;

// A stream can report an error while errno is still 0, and strerror(0) would then describe a
// success. Callers clear errno before the write so that an older code is not reported.
QString systemError(int code) {
    return code != 0 ? QString::fromLocal8Bit(std::strerror(code))
                     : QStringLiteral("a write failed");
}

} // namespace

CaptureWriter::CaptureWriter(const CaptureSettings &settings) : settings_(settings) {
    // A default that the owner may replace; do so before open(), because the writer thread reads
    // it without a lock.
    onProblem = [](const QString &text) { log::write(LogLevel::Warning, text); };
}

// The thread is joined first, since it still uses dead_ to begin files and read error texts.
CaptureWriter::~CaptureWriter() {
    close();
    if (dead_)
        pcap_close(dead_);
}

QString CaptureWriter::fileName(const CaptureSettings &settings, int index) {
    if (settings.fileBytes <= 0)
        return settings.path;
    const QString number = QStringLiteral("%1").arg(index, 3, 10, QLatin1Char('0'));
    // The number goes before the extension of the file's own name (not of a
    // folder with a dot in its name).
    const int slash = int(settings.path.lastIndexOf(QLatin1Char('/')));
    const int dot = int(settings.path.lastIndexOf(QLatin1Char('.')));
    // "line.pcap" with index 7 becomes "line.007.pcap", and "a.b/line" becomes "a.b/line.007". A
    // name that starts with its only dot, such as ".pcap", has no extension and becomes
    // ".pcap.007".
    if (dot > slash + 1)
        return settings.path.left(dot) + QLatin1Char('.') + number + settings.path.mid(dot);
    return settings.path + QLatin1Char('.') + number;
}

bool CaptureWriter::open(QString *error) {
    // This handle reads nothing; it supplies the link type and snap length that libpcap writes
    // into each file's header.
    dead_ = pcap_open_dead(captureLinkType, captureSnapLength);
    if (!dead_) {
        *error = QStringLiteral("--capture: libpcap could not make a capture");
        return false;
    }
    queue_.reserve(std::size_t(qMax(1, settings_.queueRecords)));
    QString why;
    // Done before the thread exists, so a bad path is returned to the caller, and the file members
    // need no lock from then on because only the writer thread uses them.
    if (!beginFile(0, &why)) {
        *error = QStringLiteral("--capture %1: %2").arg(fileName(settings_, 0), why);
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

// Expects the previous file to be closed. On failure dumper_ is null and index_ still names the
// previous file.
bool CaptureWriter::beginFile(int index, QString *error) {
    const QString name = fileName(settings_, index);
    errno = 0;
    dumper_ = pcap_dump_open(dead_, QFile::encodeName(name).constData());
    if (!dumper_) {
        // libpcap says "NAME: reason"; the caller names the file.
        QString why = QString::fromLocal8Bit(pcap_geterr(dead_));
        if (why.startsWith(name + QStringLiteral(": ")))
            why = why.mid(name.size() + 2);
        *error = QStringLiteral("cannot create it: %1").arg(why);
        return false;
    }
    // The file's header reaches the disk now: a file that cannot be written
    // is told at once.
    if (pcap_dump_flush(dumper_) != 0 || std::ferror(pcap_dump_file(dumper_))) {
        *error = QStringLiteral("cannot write it: %1").arg(systemError(errno));
        pcap_dump_close(dumper_);
        dumper_ = nullptr;
        return false;
    }
    index_ = index;
    fileSize_ = fileHeaderBytes;
    // Only what stats() reads from other threads is set under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    file_ = name;
    ++filesBegun_;
    return true;
}

void CaptureWriter::endFile() {
    if (dumper_)
        pcap_dump_close(dumper_);
    dumper_ = nullptr;
}

bool CaptureWriter::push(const CaptureRecord &record, qint64 wallUs) {
    // Spares the lock once the capture has stopped. A late view of the flag does no harm: the
    // record is queued and writeBatch counts it as dropped.
    if (!failed_.load(std::memory_order_relaxed)) {
        const qint64 bytes = record.bytes.size();
        std::unique_lock<std::mutex> lock(mutex_);
        if (!stop_ && int(queue_.size()) < settings_.queueRecords &&
            queuedBytes_ + bytes <= settings_.queueBytes) {
            queue_.push_back(Item{record, wallUs});
            queuedBytes_ += bytes;
            const bool halfFull = halfFullLocked();
            // Unlocked before the notify, so the woken writer does not run straight into a held
            // mutex.
            lock.unlock();
            if (halfFull)
                wake_.notify_one();
            return true;
        }
    }
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

bool CaptureWriter::halfFullLocked() const {
    // Doubling avoids the rounding of a division: with a bound of 5 records the writer is woken at
    // 3, not at 2.
    return int(queue_.size()) * 2 >= settings_.queueRecords ||
           queuedBytes_ * 2 >= settings_.queueBytes;
}

void CaptureWriter::run() {
    std::vector<Item> batch;
    batch.reserve(std::size_t(qMax(1, settings_.queueRecords)));
    auto lastCheck = std::chrono::steady_clock::now();
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(settings_.flushIntervalMs),
                           [this] { return stop_ || halfFullLocked(); });
            // The cleared batch goes back as the new queue with its capacity kept, so the two
            // buffers take turns without allocating.
            batch.swap(queue_);
            queuedBytes_ = 0;
            // Read under the same lock as the swap: push() refuses records once stop_ is set, so
            // this batch holds the last of them and the loop may end after writing it.
            stopping = stop_;
        }
        writeBatch(batch);
        batch.clear();
        const auto now = std::chrono::steady_clock::now();
        if (now - lastCheck >= std::chrono::seconds(1)) {
            lastCheck = now;
            checkFileThere();
        }
        if (stopping)
            break;
    }
    endFile();
}

void CaptureWriter::writeBatch(std::vector<Item> &batch) {
    if (failed_.load()) {
        dropped_.fetch_add(qint64(batch.size()));
        return;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!dumper_) {
            dropped_.fetch_add(qint64(batch.size() - i));
            return;
        }
        const Item &item = batch[i];
        const QByteArray packet = encodeCaptureRecord(item.record);
        pcap_pkthdr header{};
        header.ts.tv_sec = time_t(item.wallUs / 1000000);
        header.ts.tv_usec = suseconds_t(item.wallUs % 1000000);
        header.len = bpf_u_int32(packet.size());
        header.caplen = bpf_u_int32(qMin<qint64>(packet.size(), captureSnapLength));
        // pcap_dump returns no result, so a failed write shows only when flushFile checks the
        // stream.
        pcap_dump(reinterpret_cast<u_char *>(dumper_), &header,
                  reinterpret_cast<const u_char *>(packet.constData()));
        ++unflushed_;
        fileSize_ += packetHeaderBytes + header.caplen;
        // A packet of 16 bytes adds 32 to the 24 of a new file, giving 56. With a limit of 56 the
        // file goes on, and the next such packet (88) ends it.
        if (settings_.fileBytes > 0 && fileSize_ > settings_.fileBytes) {
            // This file has passed the size: it ends, the next begins.
            if (!flushFile()) {
                // Packet i is already in unflushed_, which fail() counts; only those after it are
                // added. If packet 3 of a batch of 10 fails, that is 6 here.
                dropped_.fetch_add(qint64(batch.size() - i - 1));
                return;
            }
            endFile();
            // With 3 files the index runs 0, 1, 2, 0, and opening a name again empties the old
            // file.
            const int next = settings_.files > 0 ? (index_ + 1) % settings_.files : index_ + 1;
            QString why;
            if (!beginFile(next, &why)) {
                fail(QStringLiteral("the capture %1: %2").arg(fileName(settings_, next), why));
                dropped_.fetch_add(qint64(batch.size() - i - 1));
                return;
            }
        }
    }
    if (dumper_ && unflushed_ > 0)
        flushFile();
}

bool CaptureWriter::flushFile() {
    errno = 0;
    const bool ok = pcap_dump_flush(dumper_) == 0 && !std::ferror(pcap_dump_file(dumper_));
    // Saved at once, since building the message could change errno.
    const int code = errno;
    if (!ok) {
        fail(QStringLiteral("writing the capture %1 failed: %2")
                 .arg(fileName(settings_, index_), systemError(code)));
        return false;
    }
    // Packets count as written only after a good flush, so each one ends up in either packets_ or
    // dropped_.
    packets_.fetch_add(unflushed_);
    unflushed_ = 0;
    return true;
}

// A file removed while it is written (or its folder) takes the packets into
// nowhere: it is begun again under its name.
void CaptureWriter::checkFileThere() {
    if (!dumper_)
        return;
    struct stat open {
    }, named{};
    const QByteArray name = QFile::encodeName(fileName(settings_, index_));
    if (::fstat(fileno(pcap_dump_file(dumper_)), &open) != 0)
        return;
    // Device and inode tell whether the name still leads to the open file; another file put in its
    // place counts as removed too.
    if (::stat(name.constData(), &named) == 0 && named.st_dev == open.st_dev &&
        named.st_ino == open.st_ino)
        return;
    endFile();
    QString why;
    // Keeps the same index, but the size starts again from the file header.
    if (!beginFile(index_, &why)) {
        fail(QStringLiteral("the capture %1 was removed and cannot be begun again: %2")
                 .arg(fileName(settings_, index_), why));
        return;
    }
    if (!lostReported_) {
        lostReported_ = true;
        problem(QStringLiteral("the capture %1 was removed while it was written; a new file of "
                               "that name was begun")
                    .arg(fileName(settings_, index_)));
    }
}

// The capture stops: what was not flushed and everything after is dropped.
void CaptureWriter::fail(const QString &error) {
    endFile();
    dropped_.fetch_add(unflushed_);
    unflushed_ = 0;
    failed_.store(true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = error;
    }
    // Called after the lock is released, so a handler may call stats() without a deadlock.
    problem(error + QStringLiteral("; the capture stopped (the run goes on)"));
}

void CaptureWriter::problem(const QString &text) {
    if (onProblem)
        onProblem(text);
}

void CaptureWriter::close() {
    // Makes a second call, or one without a started thread, do nothing; the destructor relies on
    // this.
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that the writer cannot miss it between testing its condition and
        // going to sleep.
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

CaptureStats CaptureWriter::stats() const {
    // While the thread runs, the counters are read one after another and may be from slightly
    // different moments; records still queued are in neither count.
    CaptureStats s;
    s.packets = packets_.load();
    s.dropped = dropped_.load();
    std::lock_guard<std::mutex> lock(mutex_);
    s.files = filesBegun_;
    s.file = file_;
    s.error = error_;
    return s;
}

} // namespace os350host
