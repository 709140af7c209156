// SPDX-License-Identifier: MIT
// Records shared between the driver and its host.
//
// These structures cross the library boundary: the host fills ComInfo and
// HostVarDesc, and reads VarRecord and RequestRecord in place through the
// pointers the driver returns. Their field order and widths are the binary
// interface, so fields are never reordered, resized or inserted.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

static_assert(sizeof(int) == 4, "the records need 32-bit ints");

// One variable item: a read or a write of a run of bits or words at one
// station. Lists hold it by value.
struct VarRecord {
    int hostKey = 0;      // host's id; 0..11 also offsets the failure codes
    int hostSubKey = 0;   // second host id, handed back by the callback
    int operation = 0;    // 0 read, 1 write
    int encapsulated = 0; // ComInfo::encapsulated when the item was made
    int linkId = 0;       // ComInfo::linkId when the item was made
    int status = 0;       // result code; meaningful in the last-result record
    QString name;         // variable name as the host gave it
    QString addressText;  // address text as the host gave it (1-based)
    int areaType = 0;     // 0..4 bit areas, 5..9 word areas
    int address = 0;      // 0-based bit or word address within the area
    int station = 0;      // PLC station number
    int count = 0;        // bits or words (bytes of 8 bits in read lists)
    int aux1 = 0;         // carried for the host, not interpreted
    int aux2 = 0;         // carried for the host, not interpreted
    QByteArray data;      // values of a write item, host layout
};

// One queued request frame; the head of the send queue is in flight.
struct RequestRecord {
    QByteArray frame;          // bytes to send
    int frameLength = 0;       // number of bytes in frame
    int expectedLength = 0;    // reply bytes expected; 0 none, -1 any
    int replyHeaderLength = 0; // reply bytes ahead of the payload
    int replyDataLength = 0;   // payload bytes in the reply
    VarRecord item;            // copy of the item the frame was made from
    int reserved0 = 0;         // carried along, never read
    int reserved1 = 0;
    int reserved2 = 0;
};

// The host's settings and status block. The host owns it and keeps it alive
// while the driver is used; the driver reads the settings at every use and
// writes the status fields in place. host0..host3 and host5 are the host's.
struct ComInfo {
    int host0;
    int host1;
    int host2;
    int host3;
    int blockSize; // most words (or bytes of bits) one read carries
    int host5;
    int defaultStation;   // station of every item while multiStation is 0
    int retryLimit;       // repeats allowed for a failed request
    int retryCount;       // driver: repeats made for the request in flight
    int multiStation;     // nonzero: per-item stations, per-station cache
    int reserved40;       // driver: set to 0 by SetComInfo
    int framesPerRequest; // driver: frames queued for the current item
    int framesDone;       // driver: good replies so far for the current item
    int reserved52;       // driver: set to 0 by SetComInfo
    int encapsulated;     // nonzero: encapsulated framing instead of RTU
    int linkId;           // current link; replies of other links not stored
    int writeMode;        // 2: host writes are queued as write requests
    int cycleComplete;    // driver: 1 once a cyclic round has been answered
    int callbackArg;      // first argument of every completion callback
};

// The host's description of one variable to poll; the driver only reads it.
struct HostVarDesc {
    std::uint8_t host0;       // host's own
    std::uint8_t areaType;    // area type 0..9
    std::uint8_t station;     // station, used when multiStation is nonzero
    std::uint8_t host3to7[5]; // host's own
    QString addressText;      // 1-based decimal address text
    QString name;             // variable name
    std::int32_t count;       // bits (areas 0..4) or words (areas 5..9)
};

// Completion callback: (ComInfo::callbackArg, hostKey, hostSubKey, outcome),
// outcome 1 success, 2 failure.
typedef void (*OS350Callback)(int, int, int, int);

static_assert(sizeof(ComInfo) == 19 * 4, "ComInfo is 19 ints");
static_assert(offsetof(ComInfo, blockSize) == 16, "ComInfo layout");
static_assert(offsetof(ComInfo, reserved40) == 40, "ComInfo layout");
static_assert(offsetof(ComInfo, reserved52) == 52, "ComInfo layout");
static_assert(offsetof(ComInfo, callbackArg) == 72, "ComInfo layout");
static_assert(offsetof(HostVarDesc, areaType) == 1, "HostVarDesc layout");
static_assert(offsetof(HostVarDesc, station) == 2, "HostVarDesc layout");
static_assert(offsetof(HostVarDesc, addressText) == 8, "HostVarDesc layout");

// The offsets a 32-bit host sees, where a pointer and a Qt string are 4 bytes
// wide (Qt 5 and earlier). Other builds keep the same order with their own
// widths. OS350_HOST_LAYOUT is 1 in the builds that have these offsets.
#if QT_VERSION < 0x060000 && ((defined(_WIN32) && !defined(_WIN64)) ||                             \
                              (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4))
#define OS350_HOST_LAYOUT 1
#else
#define OS350_HOST_LAYOUT 0
#endif

#if OS350_HOST_LAYOUT
static_assert(sizeof(QString) == 4 && sizeof(QByteArray) == 4, "one pointer wide");
static_assert(offsetof(HostVarDesc, name) == 12, "HostVarDesc layout");
static_assert(offsetof(HostVarDesc, count) == 16, "HostVarDesc layout");
static_assert(sizeof(HostVarDesc) == 20, "HostVarDesc layout");
static_assert(offsetof(VarRecord, name) == 24, "VarRecord layout");
static_assert(offsetof(VarRecord, areaType) == 32, "VarRecord layout");
static_assert(offsetof(VarRecord, data) == 56, "VarRecord layout");
static_assert(sizeof(VarRecord) == 60, "VarRecord layout");
static_assert(offsetof(RequestRecord, item) == 20, "RequestRecord layout");
static_assert(offsetof(RequestRecord, reserved0) == 80, "RequestRecord layout");
static_assert(sizeof(RequestRecord) == 92, "RequestRecord layout");
#endif
