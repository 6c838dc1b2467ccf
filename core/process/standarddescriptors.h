#pragma once

namespace rill {

// A program started with standard input, output or error closed would open its sockets and
// files on those numbers, and then write its lines into them: each closed one is opened on
// /dev/null before anything else is opened.
void openStandardDescriptors();

} // namespace rill
