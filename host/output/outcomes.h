// SPDX-License-Identifier: MIT
// The states a write and a one-off read go through, as the session tells
// every reporter (table, JSON lines, MQTT). The reporters turn them into
// their own words; the texts below are the ones JSON lines and MQTT
// payloads carry.
#pragma once

#include <QString>

namespace os350host {

// A write's progress: Queued (handed to the driver), Refused (not queued:
// bad request or refused by the driver), Cached (stored in the driver's
// cache only), then exactly one of Confirmed (the PLC answered every
// request), Sent (broadcast: sent, no confirmation) or Failed.
enum class WriteState { Queued, Confirmed, Failed, Refused, Sent, Cached };

// A one-off read's outcome: Success or Failure as the driver's callback
// reported it (or Failure when the driver finished it without a word, or
// it expired while the link was down), Refused when it could not be queued.
enum class OnceOutcome { Success, Failure, Refused };

// The words JSON lines and MQTT payloads carry; ASCII, for writers that
// take bytes.
inline const char *writeStateAscii(WriteState state) {
    switch (state) {
    case WriteState::Queued:
        return "queued";
    case WriteState::Confirmed:
        return "confirmed";
    case WriteState::Failed:
        return "failed";
    case WriteState::Refused:
        return "refused";
    case WriteState::Sent:
        return "sent";
    case WriteState::Cached:
        return "cached";
    }
    return "";
}

inline const char *onceOutcomeAscii(OnceOutcome outcome) {
    switch (outcome) {
    case OnceOutcome::Success:
        return "success";
    case OnceOutcome::Failure:
        return "failure";
    case OnceOutcome::Refused:
        return "refused";
    }
    return "";
}

inline QString writeStateText(WriteState state) {
    return QString::fromLatin1(writeStateAscii(state));
}

inline QString onceOutcomeText(OnceOutcome outcome) {
    return QString::fromLatin1(onceOutcomeAscii(outcome));
}

} // namespace os350host
