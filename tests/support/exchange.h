// SPDX-License-Identifier: MIT
// One turn of the host's exchange loop against the scripted PLC, as the loop,
// concurrency and whole-loop tests play it.
#pragma once

#include "driver/ostrel_os350.h"
#include "tests/support/scripted_plc.h"

#include <QString>
#include <QStringList>

namespace os350test {

struct Exchange {
    bool sent = false; // false: the driver had nothing to send
    QByteArray frame;  // the request the driver handed out
    QByteArray reply;  // what the PLC gave back
    int status = -1;   // DataCom's result code
    VarRecord result;  // a copy of the last-result record
};

// ComCommunication, the PLC's answer, DataCom. With nothing to send DataCom
// is not called. What the host can see is wrong (a frameLength that is not
// the frame's size, DataCom not returning the last-result record, a result
// that carries a write's data) is added to `problems`.
inline Exchange exchangeOnce(Ostrel_OS350 &driver, ScriptedPlc &plc, QStringList &problems) {
    Exchange e;
    RequestRecord *request = driver.comCommunication();
    if (!request)
        return e;
    e.sent = true;
    e.frame = request->frame;
    if (request->frameLength != e.frame.size())
        problems << QStringLiteral("frameLength %1 for a frame of %2 bytes")
                        .arg(request->frameLength)
                        .arg(e.frame.size());
    e.reply = plc.exchange(e.frame);
    const VarRecord *result = driver.dataCom(&e.reply, int(e.reply.size()));
    if (result != &driver.lastResult)
        problems << QStringLiteral("DataCom did not return the last-result record");
    if (result->operation == 1 && !result->data.isEmpty())
        problems << QStringLiteral("lastResult carries the data of a write");
    e.status = result->status;
    e.result = *result;
    return e;
}

} // namespace os350test
