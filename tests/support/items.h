// SPDX-License-Identifier: MIT
// Items for tests, built field by field by name, and a record's every field
// as text so that one comparison checks a whole record.
#pragma once

#include "driver/records.h"

#include <QString>

namespace os350test {

// Builds a VarRecord: item().station(1).area(7).address(10).count(2).
// Fields not named stay as a new record has them.
class ItemBuilder {
  public:
    ItemBuilder &hostKey(int v) { return set(r_.hostKey, v); }
    ItemBuilder &hostSubKey(int v) { return set(r_.hostSubKey, v); }
    ItemBuilder &operation(int v) { return set(r_.operation, v); }
    ItemBuilder &read() { return set(r_.operation, 0); }
    ItemBuilder &write() { return set(r_.operation, 1); }
    ItemBuilder &encapsulated(int v) { return set(r_.encapsulated, v); }
    ItemBuilder &linkId(int v) { return set(r_.linkId, v); }
    ItemBuilder &status(int v) { return set(r_.status, v); }
    ItemBuilder &name(const QString &v) { return set(r_.name, v); }
    ItemBuilder &addressText(const QString &v) { return set(r_.addressText, v); }
    ItemBuilder &area(int v) { return set(r_.areaType, v); }
    ItemBuilder &address(int v) { return set(r_.address, v); }
    ItemBuilder &station(int v) { return set(r_.station, v); }
    ItemBuilder &count(int v) { return set(r_.count, v); }
    ItemBuilder &aux1(int v) { return set(r_.aux1, v); }
    ItemBuilder &aux2(int v) { return set(r_.aux2, v); }
    ItemBuilder &data(const QByteArray &v) { return set(r_.data, v); }

    operator VarRecord() const { return r_; }
    VarRecord record() const { return r_; }

  private:
    template <typename T, typename V> ItemBuilder &set(T &field, const V &value) {
        field = value;
        return *this;
    }
    VarRecord r_;
};

inline ItemBuilder item() {
    return ItemBuilder();
}

// An item of the tests that play host around the loop: the builder's
// fields, named "v" and its hostKey, with the address text that gives its
// address.
inline VarRecord loopItem(const ItemBuilder &fields) {
    VarRecord r = fields;
    r.name = QStringLiteral("v%1").arg(r.hostKey);
    r.addressText = QString::number(r.address + 1);
    return r;
}

// Every field of a record, in order, for comparing records whole.
inline QString describe(const VarRecord &r) {
    auto n = [](int v) { return QString::number(v); };
    return QStringLiteral("key ") + n(r.hostKey) + QLatin1Char('/') + n(r.hostSubKey) +
           QStringLiteral(" op ") + n(r.operation) + QStringLiteral(" enc ") + n(r.encapsulated) +
           QStringLiteral(" link ") + n(r.linkId) + QStringLiteral(" status ") + n(r.status) +
           QStringLiteral(" name '") + r.name + QStringLiteral("' text '") + r.addressText +
           QStringLiteral("' area ") + n(r.areaType) + QStringLiteral(" at ") + n(r.address) +
           QStringLiteral(" station ") + n(r.station) + QStringLiteral(" count ") + n(r.count) +
           QStringLiteral(" aux ") + n(r.aux1) + QLatin1Char('/') + n(r.aux2) +
           QStringLiteral(" data ") + QString::fromLatin1(r.data.toHex());
}

} // namespace os350test
