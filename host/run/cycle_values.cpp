// SPDX-License-Identifier: MIT
#include "run/cycle_values.h"

#include "areas.h"

#include <algorithm>
#include <numeric>

namespace os350host {

namespace {

// Variables at most this many positions apart in an area share a run: the
// positions between them are read and left unused, which costs less than a
// call of their own.
constexpr int runGap = 32;

constexpr int addressSpace = 65536;

// Whether the driver reads `v` from the address the host holds for it: a
// plain 1-based address text that agrees with `address`, inside the space.
bool readsAtAddress(const HostVariable &v) {
    return os350::isAreaType(v.areaType) && v.count > 0 && v.address >= 0 &&
           qint64(v.address) + v.count <= addressSpace &&
           v.addressText == QString::number(v.address + 1);
}

} // namespace

CycleValues::CycleValues(DriverApi &api, const QList<HostVariable> &variables, bool multiStation)
    : api_(api), variables_(variables), multiStation_(multiStation) {}

void CycleValues::plan() {
    planned_ = true;
    const int n = int(variables_.size());
    place_.assign(std::size_t(n), -1);
    runs_.clear();
    alone_ = 0;
    if (multiStation_) {
        for (const HostVariable &v : variables_)
            alone_ += v.count > 0;
        return;
    }
    std::vector<int> order;
    order.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i)
        if (readsAtAddress(variables_.at(i)))
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
        const HostVariable &x = variables_.at(a), &y = variables_.at(b);
        return x.areaType != y.areaType ? x.areaType < y.areaType : x.address < y.address;
    });
    // Runs over the sorted variables: a variable that starts within runGap
    // of the open run's end joins it.
    std::vector<int> firsts; // per run: its first address
    for (int i : order) {
        const HostVariable &v = variables_.at(i);
        const int end = v.address + v.count;
        if (runs_.empty() || runs_.back().areaType != v.areaType ||
            v.address > firsts.back() + runs_.back().count + runGap) {
            Run r;
            r.areaType = v.areaType;
            r.station = v.station;
            r.count = v.count;
            runs_.push_back(r);
            firsts.push_back(v.address);
        } else {
            runs_.back().count = std::max(runs_.back().count, end - firsts.back());
        }
    }
    int base = 0;
    for (std::size_t k = 0; k < runs_.size(); ++k) {
        runs_[k].addressText = QString::number(firsts[k] + 1);
        runs_[k].base = base;
        base += runs_[k].count;
    }
    runValues_.assign(std::size_t(base), 0);
    // Each variable's place in its run, found by walking the runs in the
    // same order as they were made.
    std::size_t k = 0;
    for (int i : order) {
        const HostVariable &v = variables_.at(i);
        while (runs_[k].areaType != v.areaType || v.address >= firsts[k] + runs_[k].count)
            ++k;
        place_[std::size_t(i)] = runs_[k].base + (v.address - firsts[k]);
    }
    alone_ = 0;
    for (int i = 0; i < n; ++i)
        alone_ += place_[std::size_t(i)] < 0 && variables_.at(i).count > 0;
}

void CycleValues::readInto(int areaType, const QString &addressText, int station, int count,
                           int *out) {
    if (count <= 0)
        return;
    const bool copied =
        api_.getRegisterData(0, areaType, &addressText, station, &buffer_, count) != 0 &&
        os350::isAreaType(areaType);
    if (!copied) {
        std::fill(out, out + count, 0);
        return;
    }
    // The driver has made `buffer_` long enough and written every position.
    const auto *bytes = reinterpret_cast<const unsigned char *>(buffer_.constData());
    if (os350::isBitArea(areaType)) {
        for (int i = 0; i < count; ++i)
            out[i] = bytes[i];
    } else {
        for (int i = 0; i < count; ++i)
            out[i] = bytes[2 * i] | bytes[2 * i + 1] << 8;
    }
}

void CycleValues::read(std::vector<int> &values, std::vector<int> &ends) {
    if (!planned_)
        plan();
    for (const Run &r : runs_)
        readInto(r.areaType, r.addressText, r.station, r.count, runValues_.data() + r.base);
    ends.reserve(ends.size() + std::size_t(variables_.size()));
    for (int i = 0; i < int(variables_.size()); ++i) {
        const HostVariable &v = variables_.at(i);
        const int at = place_[std::size_t(i)];
        if (at >= 0) {
            const int *p = runValues_.data() + at;
            values.insert(values.end(), p, p + v.count);
        } else if (v.count > 0) {
            const std::size_t begin = values.size();
            values.resize(begin + std::size_t(v.count));
            readInto(v.areaType, v.addressText, v.station, v.count, values.data() + begin);
        }
        ends.push_back(int(values.size()));
    }
}

int CycleValues::driverCalls() const {
    return int(runs_.size()) + alone_;
}

QList<int> CycleValues::readOne(DriverApi &api, const HostVariable &v) {
    QByteArray out;
    api.getRegisterData(0, v.areaType, &v.addressText, v.station, &out, v.count);
    QList<int> values;
    values.reserve(v.count);
    for (int i = 0; i < v.count; ++i) {
        int value = 0;
        if (os350::isBitArea(v.areaType))
            value = i < out.size() ? quint8(out.at(i)) : 0;
        else if (2 * i + 1 < out.size())
            value = quint8(out.at(2 * i)) | quint8(out.at(2 * i + 1)) << 8;
        values.append(value);
    }
    return values;
}

} // namespace os350host
