// SPDX-License-Identifier: MIT
// The host's address texts: 1-based decimal numbers.
#pragma once

#include <QString>

namespace os350 {

// 1-based decimal address text to 0-based address; -1 when the text is not
// a number or its value is below 1.
int addressFromText(const QString &text);

} // namespace os350
