// SPDX-License-Identifier: MIT
// The driver's exported functions, as a host declares them.
//
// Every function has an undecorated C name. Qt strings, byte arrays and
// lists owned by the host are passed by pointer; a null pointer is refused
// with the function's "nothing done" result (0 or null). Records returned by
// pointer stay owned by the driver.
//
// Threads: ComCommunication and DataCom belong to one host thread (the
// exchange thread) and are called alternately. The list and data functions
// may be called from any other thread. SetComInfo is called before the
// exchange loop starts; RegistCallBackFuncIntf may be called at any time.
//
// The completion callback runs on the exchange thread, inside DataCom or
// ComCommunication, while the driver holds its list lock. From inside it:
//   - GetRegisterData, SetRegisterData with a writeMode other than 2,
//     RegistCallBackFuncIntf, FlashLocalRegister, QueryFinishFlag and
//     PLCAddressChangeIntef work as anywhere else;
//   - AddListWriteVar, AddListOnceReadVar, ReCreatReadVarList, AddListReadVar
//     and SetRegisterData with writeMode 2 do nothing and return 0, and
//     ComCommunication returns null and DataCom returns the last-result record
//     unchanged: they would need the list lock the callback's caller holds.
//     Queue such work after DataCom has returned;
//   - SetComInfo belongs before the exchange loop, not in the callback.
// The same functions called from another thread while the callback runs wait
// for the list lock and then work as usual.
#pragma once

#include "export.h"
#include "records.h"

extern "C" {

// Stores the host's settings block; the driver keeps only the pointer and
// sets reserved40 and reserved52 to 0. Returns the same pointer. Before the
// first call every function that needs the settings does nothing.
OS350_EXPORT ComInfo *OS350_CALL SetComInfo(ComInfo *info);

// Registers the once-read completion callback (may be null: no callback is
// made) and a user value that is stored but not used. Returns the user value.
// Takes no lock. A callback that DataCom or ComCommunication has already
// picked up may still run once after the call returns.
//
// The callback gets ComInfo.callbackArg, the item's hostKey and hostSubKey,
// and 1 when the once-read succeeded or 2 when it failed: given up after its
// repeats, no frame possible for it, or dropped from the once-read list when
// another item was given up (with several stations only those of that
// item's station are dropped). Of several queued once-reads with the same
// hostKey and hostSubKey only the last one reports, and only reads made
// under the current ComInfo.linkId report. Writes dropped after a give-up
// are not reported.
OS350_EXPORT int OS350_CALL RegistCallBackFuncIntf(OS350Callback callback, int user);

// Stores three values the driver does not interpret. Returns the third.
OS350_EXPORT int OS350_CALL FlashLocalRegister(int arg0, int arg1, int arg2);

// Always returns 1.
OS350_EXPORT int OS350_CALL QueryFinishFlag();

// Converts a 1-based decimal address text into a 0-based address; -1 when
// the text is null, not a number, or below 1. The first argument is ignored.
OS350_EXPORT int OS350_CALL PLCAddressChangeIntef(int reserved, const QString *addressText);

// Exchange thread. The request to send next: its frame (frameLength bytes)
// goes to the PLC, its reply to DataCom. The same request is returned until
// DataCom finishes it. Null when there is nothing to send or no settings.
OS350_EXPORT RequestRecord *OS350_CALL ComCommunication();

// Exchange thread. Hands over the reply to the request in flight: `length`
// bytes of `reply` (0: no reply arrived; a null reply counts as no bytes).
// Returns the driver's last-result record, whose status is the result code:
// 1 or 100 success, 0 retry pending, any other value a failure.
OS350_EXPORT VarRecord *OS350_CALL DataCom(const QByteArray *reply, int length);

// Any thread. Queues a write item (a copy). A queued write to the same
// station, area, address and count is replaced, except the one in flight;
// appendDirect 1 always appends. Returns the length of the write list, 0 for
// a null item.
OS350_EXPORT int OS350_CALL AddListWriteVar(const VarRecord *item, int appendDirect);

// Any thread. With appendDirect 0, queues a one-off read of the variable
// that `item` describes (addressText, areaType, count, station, hostKey,
// hostSubKey), split into blocks of at most blockSize units; the record is
// updated to the last block. Returns the length of the once-read list; 0 for
// a null item, an address text that gives no address, address + count past
// 65536, or a block size below 1 (the record is then left as it was).
// With appendDirect 1 the record is appended as it stands: no address
// conversion, no split and no checks, so its `address` must already be the
// 0-based address (and, for bits, the byte boundary and a count in bytes)
// that the request is to carry; an item whose address field was left at 0
// reads address 0.
OS350_EXPORT int OS350_CALL AddListOnceReadVar(VarRecord *item, int appendDirect);

// Any thread. Rebuilds the cyclic read list from the host's variables: with
// one station, variables of an area are sorted and merged into blocks of at
// most blockSize units; with several, each variable gives its own blocks,
// duplicates dropped. Variables whose address text gives no address, of no
// length or ending past the 16-bit address space are skipped. Returns the
// length of the read list; 0 for a null or empty list or a block size below 1
// (the read list is then empty, but for a null list, which changes nothing).
OS350_EXPORT int OS350_CALL ReCreatReadVarList(const QList<HostVarDesc> *list);

// Any thread. Appends a copy of `item` to the cyclic read list as it stands.
// Returns the length of the read list, 0 for a null item.
OS350_EXPORT int OS350_CALL AddListReadVar(const VarRecord *item);

// Any thread. Copies `count` cached bits or words from the 1-based address
// into `out` in the host layout (one byte per bit; words low byte first),
// extending `out` where needed and leaving its other bytes. `reserved` is
// ignored; `station` is used with several stations. Returns 1, or 0 when a
// pointer is null, the text gives no address, or address + count passes
// 65536.
OS350_EXPORT int OS350_CALL GetRegisterData(int reserved, int areaType, const QString *addressText,
                                            int station, QByteArray *out, int count);

// Any thread. Writes `count` bits or words from `data` (host layout) at the
// 1-based address. With writeMode 2 the values are queued as write items (one
// per bit; words in chunks of blockSize) and the length of the write list is
// returned; areas that cannot be written return 0. With any other writeMode
// the values go straight into the cache and 1 is returned. Returns 0 when a
// pointer is null, the text gives no address, or address + count passes
// 65536.
OS350_EXPORT int OS350_CALL SetRegisterData(const QString *name, int areaType,
                                            const QString *addressText, int station,
                                            const QByteArray *data, int count, int hostKey,
                                            int hostSubKey);

} // extern "C"

// The entry points as function pointer types, for a host that loads the
// library at run time and looks the functions up by name (dlsym,
// GetProcAddress):
//
//     auto comCommunication = reinterpret_cast<OS350ComCommunicationFn>(
//         GetProcAddress(library, "ComCommunication"));
typedef ComInfo *(OS350_CALL *OS350SetComInfoFn)(ComInfo *info);
typedef int(OS350_CALL *OS350RegistCallBackFuncIntfFn)(OS350Callback callback, int user);
typedef int(OS350_CALL *OS350FlashLocalRegisterFn)(int arg0, int arg1, int arg2);
typedef int(OS350_CALL *OS350QueryFinishFlagFn)();
typedef int(OS350_CALL *OS350PLCAddressChangeIntefFn)(int reserved, const QString *addressText);
typedef RequestRecord *(OS350_CALL *OS350ComCommunicationFn)();
typedef VarRecord *(OS350_CALL *OS350DataComFn)(const QByteArray *reply, int length);
typedef int(OS350_CALL *OS350AddListWriteVarFn)(const VarRecord *item, int appendDirect);
typedef int(OS350_CALL *OS350AddListOnceReadVarFn)(VarRecord *item, int appendDirect);
typedef int(OS350_CALL *OS350ReCreatReadVarListFn)(const QList<HostVarDesc> *list);
typedef int(OS350_CALL *OS350AddListReadVarFn)(const VarRecord *item);
typedef int(OS350_CALL *OS350GetRegisterDataFn)(int reserved, int areaType,
                                                const QString *addressText, int station,
                                                QByteArray *out, int count);
typedef int(OS350_CALL *OS350SetRegisterDataFn)(const QString *name, int areaType,
                                                const QString *addressText, int station,
                                                const QByteArray *data, int count, int hostKey,
                                                int hostSubKey);
