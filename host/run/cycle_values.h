// SPDX-License-Identifier: MIT
// Reads the values of every variable of a run from the driver's cache in one
// pass, for the output of a cycle, without allocating once its buffers have
// grown. With one station the cache holds each area as one array, so the
// variables are read as a few runs of addresses (variables close together in
// an area share one call) and each variable's values are copied out of its
// run; with several stations a read creates the station blocks it touches,
// so each variable is read alone, as before, only into a reused buffer.
#pragma once

#include "input/variable_file.h"
#include "run/driver_api.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <vector>

namespace os350host {

class CycleValues {
  public:
    // `api` and `variables` must outlive this object and `variables` must
    // not change meanwhile.
    CycleValues(DriverApi &api, const QList<HostVariable> &variables, bool multiStation);

    // Appends every variable's values, in the order of the variables, to
    // `values`, and after each variable the end of its values to `ends`:
    // the values a read of that variable alone gives.
    void read(std::vector<int> &values, std::vector<int> &ends);

    // The values of `v` read alone.
    static QList<int> readOne(DriverApi &api, const HostVariable &v);

    // The calls to the driver one read makes (for tests).
    int driverCalls() const;

  private:
    // Addresses first .. first + count - 1 of an area, read by one call.
    struct Run {
        int areaType = 0;
        int station = 0;
        int count = 0;
        QString addressText; // of its first address
        int base = 0;        // where its values start in runValues_
    };
    void plan();
    // Reads `count` positions of `areaType` from the address in
    // `addressText` and appends them to `out`; zeros when the driver
    // copies nothing.
    void readInto(int areaType, const QString &addressText, int station, int count, int *out);

    DriverApi &api_;
    const QList<HostVariable> &variables_;
    const bool multiStation_;
    bool planned_ = false;
    std::vector<Run> runs_;
    std::vector<int> place_; // per variable: where its values start in runValues_, or -1
    int alone_ = 0;          // variables read alone, with values
    std::vector<int> runValues_;
    QByteArray buffer_;
};

} // namespace os350host
