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

inline QString writeStateText(WriteState state) {
    switch (state) {
    case WriteState::Queued:
        return QStringLiteral("queued");
    case WriteState::Confirmed:
        return QStringLiteral("confirmed");
    case WriteState::Failed:
        return QStringLiteral("failed");
    case WriteState::Refused:
        return QStringLiteral("refused");
    case WriteState::Sent:
        return QStringLiteral("sent");
    case WriteState::Cached:
        return QStringLiteral("cached");
    }
    return QString();
}

inline QString onceOutcomeText(OnceOutcome outcome) {
    switch (outcome) {
    case OnceOutcome::Success:
        return QStringLiteral("success");
    case OnceOutcome::Failure:
        return QStringLiteral("failure");
    case OnceOutcome::Refused:
        return QStringLiteral("refused");
    }
    return QString();
}

} // namespace os350host
