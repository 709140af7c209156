// SPDX-License-Identifier: MIT
// Writes a line capture (see capture_format.h) through libpcap, on a thread
// of its own, so that the line is never slowed by the disk.
//
// push() only appends the record to a bounded queue (records and bytes
// bounded) under a lock that the writer thread holds just long enough to
// swap the queue out: no I/O, no allocation once the queue has grown, no
// waiting for a write. When the queue is full the record is dropped and
// counted. The writer thread takes what is queued every flushIntervalMs (or
// sooner once the queue is half full), writes it and flushes the file.
//
// Files: without a size limit, the one file named. With one, a file ends
// once it has passed the size (the packet that passed it is its last), and
// the files are numbered before the extension: "line.pcap" is written as
// "line.000.pcap", "line.001.pcap", ... ("line" as "line.000", ...). With a
// file count N as well the numbers go round 0 .. N-1, the oldest file
// overwritten.
//
// Trouble is reported once through onProblem, from the writer thread, and
// the capture stops there (every later record is dropped and counted): a
// file that cannot be written (a full disk) or opened (a rotation into a
// folder that is gone). A file removed while it is written (checked every
// second) is begun again under its name; that is reported once as well.
#pragma once

#include "capture/capture_format.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct pcap;
struct pcap_dumper;

namespace os350host {

struct CaptureSettings {
    QString path;
    // A file ends once it has passed this many bytes; 0: one file, no limit.
    qint64 fileBytes = 0;
    // With fileBytes: at most this many files, the oldest overwritten; 0:
    // no limit.
    int files = 0;
    // The queue between the line and the writer thread.
    int queueRecords = 8192;
    qint64 queueBytes = 8 * 1024 * 1024;
    int flushIntervalMs = 50;
};

struct CaptureStats {
    qint64 packets = 0; // written and flushed
    qint64 dropped = 0; // not in any file: queue full, or after an error
    int files = 0;      // files begun
    QString file;       // the one written now (or last)
    QString error;      // the error that stopped the capture; empty if none
};

class CaptureWriter {
  public:
    explicit CaptureWriter(const CaptureSettings &settings);
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter &) = delete;
    CaptureWriter &operator=(const CaptureWriter &) = delete;

    // The name of file number `index` (0 first) under `settings`.
    static QString fileName(const CaptureSettings &settings, int index);

    // Creates the first file and starts the writer thread; false with the
    // reason when the file cannot be created or written.
    bool open(QString *error);
    // Queues `record`, stamped `wallUs` (microseconds since 1970); any
    // thread, never blocks on the writer. False when it was dropped.
    bool push(const CaptureRecord &record, qint64 wallUs);
    // Writes what is queued, closes the file and stops the thread.
    void close();
    // The counts so far (final after close()).
    CaptureStats stats() const;

    // Told once of the trouble that stopped the capture, and once of a file
    // removed while written. Called on the writer thread (or in open()).
    std::function<void(const QString &)> onProblem;

  private:
    struct Item {
        CaptureRecord record;
        qint64 wallUs = 0;
    };
    void run();
    bool beginFile(int index, QString *error);
    void endFile();
    // Whether the queue holds half of its records or bytes: the writer is
    // woken before the flush interval ends. Under mutex_.
    bool halfFullLocked() const;
    void writeBatch(std::vector<Item> &batch);
    // Flushes the file and counts the packets since the last flush as
    // written; on failure the capture stops (fail) and false is returned.
    bool flushFile();
    void checkFileThere();
    void fail(const QString &error);
    void problem(const QString &text);

    CaptureSettings settings_;
    pcap *dead_ = nullptr;
    pcap_dumper *dumper_ = nullptr;
    int index_ = 0;       // of the file written now
    qint64 fileSize_ = 0; // bytes of the file written now
    qint64 unflushed_ = 0;
    bool lostReported_ = false;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Item> queue_; // guarded by mutex_
    qint64 queuedBytes_ = 0;  // guarded by mutex_
    bool stop_ = false;       // guarded by mutex_
    QString error_;           // guarded by mutex_
    QString file_;            // guarded by mutex_
    int filesBegun_ = 0;      // guarded by mutex_
    std::atomic<bool> failed_{false};
    std::atomic<qint64> packets_{0};
    std::atomic<qint64> dropped_{0};
    std::thread thread_;
};

} // namespace os350host
