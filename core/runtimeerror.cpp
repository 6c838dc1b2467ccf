/*
 * Builds the three common errors, each pairing its ErrorNumber with a fixed description and the
 * caller's source.
 */
#include "runtimeerror.h"

namespace rill {

RuntimeError overflowError(const QString &source)
{
    return {ErrorNumber::Overflow, QStringLiteral("Overflow"), source};
}

RuntimeError typeMismatchError(const QString &source)
{
    return {ErrorNumber::TypeMismatch, QStringLiteral("Type mismatch"), source};
}

RuntimeError invalidPropertyValueError(const QString &source)
{
    return {ErrorNumber::InvalidPropertyValue, QStringLiteral("Invalid property value"), source};
}

} // namespace rill
