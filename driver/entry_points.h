// The driver's exported functions, as a host declares them.
//
// Every function has an undecorated C name. Qt strings, byte arrays and
// lists owned by the host are passed by pointer; a null pointer is refused
// with the function's "nothing done" result (0 or null). Records returned by
// pointer stay owned by the driver.
//
// Threads: ComCommunication and DataCom belong to one host thread (the
// exchange thread) and are called alternately. The list and data functions
// may be called from any other thread. SetComInfo and RegistCallBackFuncIntf
// are called before the exchange loop starts.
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
OS350_EXPORT int OS350_CALL RegistCallBackFuncIntf(OS350Callback callback, int user);

// Stores three values the driver does not interpret. Returns the third.
OS350_EXPORT int OS350_CALL FlashLocalRegister(int arg0, int arg1, int arg2);

// Always returns 1.
OS350_EXPORT int OS350_CALL QueryFinishFlag();

// Converts a 1-based decimal address text into a 0-based address; -1 when
// the text is null, not a number, or below 1. The first argument is ignored.
OS350_EXPORT int OS350_CALL PLCAddressChangeIntef(int reserved, const QString *addressText);

} // extern "C"
