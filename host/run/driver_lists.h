// SPDX-License-Identifier: MIT
// The host's picture of the driver's write and once-read lists: one entry
// per request the driver will send for an item the host put there, in the
// lists' order. The driver says nothing when it finishes or drops an entry
// other than through the request in flight; this picture, kept in step
// with what the driver does (finish the head, drop every entry of a station
// that gave up, leave nothing once it has nothing to send), tells the host
// which of its writes and one-off reads an exchange belonged to.
#pragma once

#include <deque>
#include <vector>

namespace os350host {

// Host item keys: the driver adds the key (0 to 11) to its failure codes.
enum HostKey { CyclicKey = 0, WriteKey = 1, OnceKey = 2, ProbeKey = 3 };

// One request of an item the host put in the driver's write or once-read
// list. `id` is the write's or read's id, or the station for a probe.
struct DriverItem {
    int key = 0, id = 0;
    int station = 0, areaType = 0, address = 0, count = 0;
};

class DriverLists {
  public:
    // The most entries the driver keeps in its write or once-read list; it
    // drops what comes past that without a word.
    static constexpr int limit = 1024;

    // The requests the driver splits a write of `count` bits or words into:
    // one per bit, or one per block of words.
    static std::vector<DriverItem> writeItems(int id, int station, int areaType, int address,
                                              int count, int blockSize);
    // The requests of a one-off read: blocks of `blockSize` words, or of
    // `blockSize` bytes of bits from the byte holding the first bit.
    static std::vector<DriverItem> onceItems(int key, int id, int station, int areaType,
                                             int address, int count, int blockSize);
    static int onceItemCount(int areaType, int address, int count, int blockSize);

    // Whether the write list takes `items` whole and unmerged: within its
    // limit, and with no entry for the same place (the driver would replace
    // that one without a word).
    bool writeFits(const std::vector<DriverItem> &items) const;
    bool onceFits(int entries) const { return onceCount() + entries <= limit; }
    int writeCount() const { return int(writes_.size()); }
    int onceCount() const { return int(onces_.size()); }
    bool empty() const { return writes_.empty() && onces_.empty(); }

    void addWrite(const DriverItem &item) { writes_.push_back(item); }
    void addOnce(const DriverItem &item) { onces_.push_back(item); }

    // The driver finished the head of its write list; false when the
    // picture holds none.
    bool popWriteHead(DriverItem *head);
    // The driver finished the head of its once-read list, an entry of
    // `key` and `id`; false (nothing taken) when the head is another one,
    // for example because the callback already took it.
    bool popOnceHead(int key, int id, DriverItem *head);
    // Takes every once-read entry of `key` and `id`; how many there were.
    int dropOnce(int key, int id);

    struct Dropped {
        std::vector<DriverItem> writes, onces;
    };
    // Takes the entries of `station`, or every entry with `everyStation`:
    // what the driver drops after a give-up.
    Dropped dropStation(int station, bool everyStation);
    // Takes every entry.
    Dropped takeAll();

  private:
    std::deque<DriverItem> writes_, onces_;
};

} // namespace os350host
