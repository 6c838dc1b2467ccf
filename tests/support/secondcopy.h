#pragma once

#include <QString>

// Starts the program twice with a private runtime folder and checks that the second copy ends
// at once, silently and successfully, while the first runs on; then that a first copy killed
// like a crash does not block the next start. Fails the calling test otherwise.
void verifySecondCopyExitsAtOnce(const QString &program, const QString &lockName);
