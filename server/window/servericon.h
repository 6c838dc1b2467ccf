#pragma once

#include <QIcon>

namespace rill {

// The server window's own icon: 16 x 16 pixels in a few plain colours.
QIcon serverIcon();

} // namespace rill
