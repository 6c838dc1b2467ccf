#pragma once

#include "nameresolver.h"

#include <QObject>
#include <QString>

namespace rill {

// The name/address lookup control: set LookupName and FindAddress to find the address, or
// LookupAddress and FindName to find the name. The lookup runs without blocking; when it is
// over, a failure has come as NameNotFound / AddressNotFound (no such entry) or LookupError (the
// lookup itself failed, or the address text is malformed), the result property holds the answer
// (empty after a failure), and LookupComplete follows. One lookup runs at a time: a Find while
// one runs is refused (returns false). Addresses are IPv4 or IPv6: a name's IPv4 address when it
// has one, else its IPv6 address, unless a family is asked for (setFamily).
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
    bool setFindName(bool find);
    bool FindAddress() const { return false; }
    bool setFindAddress(bool find);

    // The family of the addresses FindAddress looks for (Any: as above).
    void setFamily(AddressFamily family) { m_family = family; }

    bool isBusy() const { return m_busy; }

    // The words for a lookup that found nothing: "The Domain name for :" + address +
    // " does not exist ", and "The IP Address for :" + name + " does not exist ".
    static QString nameNotFoundText(const QString &address);
    static QString addressNotFoundText(const QString &name);

Q_SIGNALS:
    // flag: whether the host should show the message.
    void LookupError(bool &flag, QString &message);
    void NameNotFound(int reserved);
    void AddressNotFound(int reserved);
    void LookupComplete();

private:
    void finish(const QString &input, const Resolution &result, QString &resultProperty,
                void (IPDNSLookUp::*notFound)(int));

    NameResolver &m_resolver;
    QString m_name;
    QString m_address;
    AddressFamily m_family = AddressFamily::Any;
    bool m_busy = false;
};

} // namespace rill
