#pragma once

#include <QStringView>

namespace qv::updroverkit {

// A digest in a helper's reply: exactly 64 ASCII characters 0-9 and a-f. Other Unicode
// digits and letters are refused: they would pass a "numeric or letter" test yet never
// equal a digest this kit computes.
bool isValidDigest(QStringView text);

// A ready token the install helper issued: 43 to 128 ASCII letters, digits, "-" or "_".
bool isValidReadyToken(QStringView text);

} // namespace qv::updroverkit
