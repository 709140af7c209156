// SPDX-License-Identifier: MIT
#include "run/request_checks.h"

#include "areas.h"
#include "input/values.h"
#include "run/driver_lists.h"

#include <QStringList>

namespace os350host {

namespace {

// The values of a write as --write takes them, for messages.
QString valuesText(const QList<int> &values) {
    QStringList text;
    text.reserve(values.size());
    for (int v : values)
        text.append(QString::number(v));
    return text.join(QLatin1Char(','));
}

} // namespace

RequestChecks::RequestChecks(const QList<HostVariable> &variables, const DriverSettings &driver)
    : variables_(variables), driver_(driver) {
    // QHash::insert replaces the value of a key it already holds, so the test before it is what
    // keeps the first index of a repeated name. The index is built once while variables_ stays a
    // reference, so the list must not be reordered or renamed afterwards.
    for (int i = 0; i < variables_.size(); ++i)
        if (!byName_.contains(variables_.at(i).name))
            byName_.insert(variables_.at(i).name, i);
}

QString RequestChecks::nameOf(int index) const {
    return index >= 0 && index < variables_.size() ? variables_.at(index).name : QString();
}

int RequestChecks::stationOf(const HostVariable &v) const {
    // With one station the variable's own number is ignored: station 5 with defaultStation 1 gives
    // 1.
    return driver_.multiStation ? v.station : driver_.defaultStation;
}

int RequestChecks::onceBlocks(const HostVariable &v) const {
    return DriverLists::onceItemCount(v.areaType, v.address, v.count, driver_.blockSize);
}

bool RequestChecks::checkWritable(const HostVariable &v, const std::function<QString()> &given,
                                  QString *error) const {
    // Only write mode 2 refuses an area here; in other modes any area passes. `given` is a
    // function so that the request's text is built only for a refusal.
    if (driver_.writeMode == 2 && !os350::isWritableArea(v.areaType)) {
        *error = (QStringLiteral("--write %1: area %2 cannot be written (only ") +
                  writableAreasText() + QStringLiteral(")"))
                     .arg(given())
                     .arg(v.areaType);
        return false;
    }
    return true;
}

// `text` is how the values were given, for messages; without it they are
// written out as numbers, only when a message needs them.
bool RequestChecks::write(int index, const QList<int> &values, const QString *text, WriteJob *job,
                          QString *error) const {
    const HostVariable &variable = variables_.at(index);
    const auto w = [&] {
        return variable.name + QLatin1Char('=') + (text ? *text : valuesText(values));
    };
    if (!checkWritable(variable, w, error))
        return false;
    QList<int> checked;
    QString why;
    // From here on the job is built from `checked`, not from the values as given.
    if (!checkWriteValues(values, variable, &checked, &why)) {
        *error = QStringLiteral("--write %1: %2").arg(w(), why);
        return false;
    }
    // The driver's write list holds DriverLists::limit requests; it would
    // drop the rest of a longer write without a word.
    const int requests =
        os350::isBitArea(variable.areaType)
            ? int(checked.size())
            : (int(checked.size()) + qMax(1, driver_.blockSize) - 1) / qMax(1, driver_.blockSize);
    // A bit area counts one request per value, a word area one per started block: 70 words with
    // blockSize 32 give (70 + 31) / 32 = 3. The qMax keeps a block size of 0 from dividing by
    // zero.
    if (driver_.writeMode == 2 && requests > DriverLists::limit) {
        *error = QStringLiteral("--write %1: %2 requests, more than the driver's write list "
                                "holds (%3)")
                     .arg(w())
                     .arg(requests)
                     .arg(DriverLists::limit);
        return false;
    }
    // The job is filled only after the last check, so a refused one is left as the caller passed
    // it. Its id, planned flag and arrival time are the caller's to set.
    job->variable = &variable;
    job->data = hostWriteData(checked, variable);
    job->count = int(checked.size());
    job->station = stationOf(variable);
    return true;
}

bool RequestChecks::writeFromText(const QString &name, const QString &text, WriteJob *job,
                                  QList<int> *values, QString *error) const {
    const QString w = name + QLatin1Char('=') + text;
    const int index = indexOf(name);
    if (index < 0) {
        *error = QStringLiteral("--write %1: no variable named '%2'").arg(w, name);
        return false;
    }
    const HostVariable &variable = variables_.at(index);
    // Tested before the values are parsed, so that a write to an area that cannot be written is
    // refused for its area and not for a value that does not parse. write makes the same test
    // again for callers that come with numbers.
    if (!checkWritable(
            variable, [&] { return w; }, error))
        return false;
    QString why;
    if (!parseWriteValues(text, variable, values, &why)) {
        *error = QStringLiteral("--write %1: %2").arg(w, why);
        return false;
    }
    // `values` is already filled here, so it holds the parsed numbers even when write then refuses
    // them.
    return write(index, *values, &text, job, error);
}

bool RequestChecks::once(int index, const QString &name, OnceJob *job, QString *error) const {
    // indexOf gives -1 for an unknown name, which ends here; the range test must come before the
    // list is indexed.
    if (index < 0 || index >= variables_.size()) {
        *error = QStringLiteral("--once %1: no variable of that name").arg(name);
        return false;
    }
    const HostVariable &v = variables_.at(index);
    // Asks for the station the request would go to, not v.station: with one station, a variable
    // marked station 0 goes to the default station and passes unless that is 0 too.
    if (stationOf(v) == 0) {
        *error = QStringLiteral("--once %1: station 0 is a broadcast, it cannot be read").arg(name);
        return false;
    }
    if (onceBlocks(v) > DriverLists::limit) {
        *error = QStringLiteral("--once %1: %2 requests, more than the driver's once-read "
                                "list holds (%3)")
                     .arg(name)
                     .arg(onceBlocks(v))
                     .arg(DriverLists::limit);
        return false;
    }
    job->variable = &v;
    return true;
}

} // namespace os350host
