// SPDX-License-Identifier: MIT
#include "variable_file.h"

#include <QFile>
#include <QSet>
#include <QStringList>

namespace os350host {

int modbusOffset(int areaType) {
    static const int offsets[10] = {0, 0, 2000, 2000, 7000, 0, 8000, 0, 2000, 5000};
    return areaType >= 0 && areaType <= 9 ? offsets[areaType] : 0;
}

bool isDiscreteInputArea(int areaType) {
    return areaType == 0 || areaType == 3;
}

int singleStationAreaSize(int areaType) {
    static const int sizes[10] = {128, 128, 1024, 256, 256, 32, 32, 1024, 256, 256};
    return areaType >= 0 && areaType <= 9 ? sizes[areaType] : 0;
}

namespace {

bool parseInt(const QString &text, int *value) {
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    if (ok)
        *value = v;
    return ok;
}

} // namespace

bool parseVariables(const QString &text, const QString &fileName, int defaultStation,
                    QList<HostVariable> *out, QString *error) {
    QList<HostVariable> result;
    QSet<QString> names;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNo = i + 1;
        const QString line = lines.at(i).trimmed();
        auto fail = [&](const QString &why) {
            *error = QStringLiteral("%1:%2: %3").arg(fileName).arg(lineNo).arg(why);
            return false;
        };
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        QStringList fields = line.split(QLatin1Char(','));
        for (QString &f : fields)
            f = f.trimmed();
        if (result.isEmpty() && names.isEmpty() &&
            fields.at(0).compare(QLatin1String("name"), Qt::CaseInsensitive) == 0)
            continue; // header line
        if (fields.size() < 4 || fields.size() > 5)
            return fail(QStringLiteral("expected 4 or 5 fields (name, area type, address, count"
                                       "[, station]), found %1")
                            .arg(fields.size()));
        HostVariable v;
        v.line = lineNo;
        v.name = fields.at(0);
        if (v.name.isEmpty())
            return fail(QStringLiteral("the name is empty"));
        if (names.contains(v.name))
            return fail(QStringLiteral("the name '%1' is used twice").arg(v.name));
        if (!parseInt(fields.at(1), &v.areaType) || v.areaType < 0 || v.areaType > 9)
            return fail(
                QStringLiteral("area type '%1' is not a number from 0 to 9").arg(fields.at(1)));
        v.addressText = fields.at(2);
        int address1 = 0;
        if (!parseInt(v.addressText, &address1) || address1 < 1 || address1 > 65536)
            return fail(
                QStringLiteral("address '%1' is not a number from 1 to 65536").arg(v.addressText));
        v.address = address1 - 1;
        if (!parseInt(fields.at(3), &v.count) || v.count < 1)
            return fail(
                QStringLiteral("count '%1' is not a number of 1 or more").arg(fields.at(3)));
        if (v.address + v.count > 65536)
            return fail(QStringLiteral("address %1 plus count %2 runs past address 65536")
                            .arg(address1)
                            .arg(v.count));
        v.station = defaultStation;
        if (fields.size() == 5 && !fields.at(4).isEmpty()) {
            if (!parseInt(fields.at(4), &v.station) || v.station < 1 || v.station > 247)
                return fail(
                    QStringLiteral("station '%1' is not a number from 1 to 247").arg(fields.at(4)));
        }
        names.insert(v.name);
        result.append(v);
    }
    if (result.isEmpty()) {
        *error = QStringLiteral("%1: no variables in the file").arg(fileName);
        return false;
    }
    *out = result;
    return true;
}

bool readVariableFile(const QString &path, int defaultStation, QList<HostVariable> *out,
                      QString *error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error =
            QStringLiteral("%1: cannot read the variable file: %2").arg(path, file.errorString());
        return false;
    }
    return parseVariables(QString::fromUtf8(file.readAll()), path, defaultStation, out, error);
}

bool checkVariables(const QList<HostVariable> &variables, const QString &fileName,
                    bool multiStation, int defaultStation, QString *error) {
    if (multiStation)
        return true;
    for (const HostVariable &v : variables) {
        auto fail = [&](const QString &why) {
            *error = QStringLiteral("%1:%2: %3").arg(fileName).arg(v.line).arg(why);
            return false;
        };
        if (v.station != defaultStation)
            return fail(QStringLiteral("station %1 is not the default station %2; several "
                                       "stations need --multi-station")
                            .arg(v.station)
                            .arg(defaultStation));
        const int size = singleStationAreaSize(v.areaType);
        if (v.address + v.count > size)
            return fail(QStringLiteral("area %1 keeps addresses 1 to %2 with one station; "
                                       "%3 to %4 are past its end")
                            .arg(v.areaType)
                            .arg(size)
                            .arg(v.address + 1)
                            .arg(v.address + v.count));
    }
    return true;
}

QList<HostVarDesc> toHostVarDescs(const QList<HostVariable> &variables) {
    QList<HostVarDesc> list;
    for (const HostVariable &v : variables) {
        HostVarDesc d{};
        d.areaType = std::uint8_t(v.areaType);
        d.station = std::uint8_t(v.station);
        d.addressText = v.addressText;
        d.name = v.name;
        d.count = v.count;
        list.append(d);
    }
    return list;
}

} // namespace os350host
