#pragma once

#include <QObject>
#include <QString>

namespace rill {

class NameResolver;
struct Resolution;

// The name/address lookup control: set LookupName and FindAddress to find the address, or
// LookupAddress and FindName to find the name. The result is in place when the setter returns;
// a failure comes as NameNotFound / AddressNotFound (no such entry) or LookupError (the lookup
// itself failed, or the address text is malformed), and leaves the result empty.
class IPDNSLookUp : public QObject
{
    Q_OBJECT
public:
    explicit IPDNSLookUp(NameResolver &resolver, QObject *parent = nullptr);

    QString LookupName() const { return m_name; }
    void setLookupName(const QString &name) { m_name = name; }
    QString LookupAddress() const { return m_address; }
    void setLookupAddress(const QString &address) { m_address = address; }

    bool FindName() const { return false; }
    void setFindName(bool find);
    bool FindAddress() const { return false; }
    void setFindAddress(bool find);

Q_SIGNALS:
    // flag: whether the host should show the message.
    void LookupError(bool &flag, QString &message);
    void NameNotFound(int reserved);
    void AddressNotFound(int reserved);

private:
    void reportFailure(const Resolution &result);

    NameResolver &m_resolver;
    QString m_name;
    QString m_address;
};

} // namespace rill
