#pragma once

#include <QHash>
#include <QString>
#include <QVariant>

namespace rill {

// The stored settings of a control, as its window's layout keeps them. Names are matched
// without regard to case; a value equal to its default is not written.
class PropertyBag
{
public:
    PropertyBag() = default;
    PropertyBag(std::initializer_list<std::pair<QString, QVariant>> values);

    QVariant ReadProperty(const QString &name, const QVariant &defaultValue) const;
    void WriteProperty(const QString &name, const QVariant &value, const QVariant &defaultValue);
    bool contains(const QString &name) const { return m_values.contains(name.toLower()); }

private:
    QHash<QString, QVariant> m_values; // keyed by the lower-case name
};

} // namespace rill
