/*
 * Keeps values under lower-cased names, so reads, writes and lookups ignore case; writing a value
 * equal to its default removes the entry, and reads then return that default.
 */
#include "propertybag.h"

namespace rill {

PropertyBag::PropertyBag(std::initializer_list<std::pair<QString, QVariant>> values)
{
    for (const auto &[name, value] : values)
        m_values.insert(name.toLower(), value);
}

QVariant PropertyBag::ReadProperty(const QString &name, const QVariant &defaultValue) const
{
    return m_values.value(name.toLower(), defaultValue);
}

void PropertyBag::WriteProperty(const QString &name, const QVariant &value,
                                const QVariant &defaultValue)
{
    if (value == defaultValue)
        m_values.remove(name.toLower());
    else
        m_values.insert(name.toLower(), value);
}

} // namespace rill
