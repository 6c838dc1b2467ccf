#pragma once

#include <QByteArray>

namespace rill {

// The payload the client starts with: 914 characters of filler ending in CR LF.
QByteArray defaultPayload();

// What Send Data Once puts into an empty payload.
inline constexpr char OneShotDefault[] = "TestDatal;sdfjlsdkfjlskdfjlfjlkjdlskj";

} // namespace rill
