// SPDX-License-Identifier: MIT
// The checks a write or a one-off read passes before the run takes it:
// the variable exists, its area can be written (in the write mode that
// sends), its values fit it, it is not a broadcast to be read, and the
// driver's list can hold all of its requests. A request that passes is
// made into a job for the books; one that does not gets a message naming
// it as --write NAME=VALUES or --once NAME.
#pragma once

#include "input/variable_file.h"
#include "run/run_books.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>

namespace os350host {

struct DriverSettings {
    int blockSize = 32;
    int retryLimit = 2;
    int defaultStation = 1;
    bool multiStation = false;
    bool encapsulated = false;
    int writeMode = 2;
    int linkId = 0;
};

class RequestChecks {
  public:
    // `variables` must outlive this object: jobs point into it.
    RequestChecks(const QList<HostVariable> &variables, const DriverSettings &driver);

    // The variable's index, the first of that name; -1 when there is none.
    int indexOf(const QString &name) const { return byName_.value(name, -1); }
    // Empty for an index out of range.
    QString nameOf(int index) const;
    // The station a request for `v` goes to.
    int stationOf(const HostVariable &v) const;
    // The requests a one-off read of `v` takes.
    int onceBlocks(const HostVariable &v) const;

    // A write of `values` to variable `index` (in range); `text` is how the
    // values were given, for messages, written out as numbers without it.
    bool write(int index, const QList<int> &values, const QString *text, WriteJob *job,
               QString *error) const;
    // A write of the variable `name` with the values as text
    // (VALUE[,VALUE...]); `values` gets them parsed.
    bool writeFromText(const QString &name, const QString &text, WriteJob *job, QList<int> *values,
                       QString *error) const;
    // A one-off read of variable `index`; `name` is what messages call it.
    bool once(int index, const QString &name, OnceJob *job, QString *error) const;

  private:
    // `given` is how the request is named in a message.
    bool checkWritable(const HostVariable &v, const std::function<QString()> &given,
                       QString *error) const;

    const QList<HostVariable> &variables_;
    const DriverSettings driver_;
    QHash<QString, int> byName_;
};

} // namespace os350host
