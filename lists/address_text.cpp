// SPDX-License-Identifier: MIT
#include "lists/address_text.h"

namespace os350 {

int addressFromText(const QString &text) {
    // The common text, up to nine plain digits, is read here; anything else
    // (signs, spaces, other digits, long texts) by Qt's conversion, which
    // gives the same value for plain digits.
    const auto n = text.size();
    if (n > 0 && n <= 9) {
        const QChar *chars = text.constData();
        unsigned value = 0;
        bool digits = true;
        for (decltype(text.size()) i = 0; i < n; ++i) {
            const unsigned digit = unsigned(chars[i].unicode()) - unsigned('0');
            if (digit > 9) {
                digits = false;
                break;
            }
            value = value * 10 + digit;
        }
        if (digits)
            return value < 1 ? -1 : int(value) - 1;
    }
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (!ok || value < 1)
        return -1;
    return value - 1;
}

} // namespace os350
