// SPDX-License-Identifier: MIT
// The one place that chooses how a session's reports are written to a text
// stream.
#include "output/json_reporter.h"
#include "output/reporter.h"
#include "output/table_reporter.h"

namespace os350host {

std::unique_ptr<Reporter> makeStreamReporter(bool json, QTextStream &out) {
    if (json)
        return std::make_unique<JsonReporter>(out);
    return std::make_unique<TableReporter>(out);
}

} // namespace os350host
