#pragma once

#include <QString>
#include <functional>

class QObject;

namespace rill {

// The outcome of a lookup: error 0 and the text found, or an error code of getaddrinfo's
// (EAI_...), MalformedAddress, BadName (an international name that cannot be written for the
// resolver) or NoThread (the system could make no thread to run the lookup on), with a
// description.
struct Resolution
{
    static constexpr int MalformedAddress = -1000;
    static constexpr int NoThread = -1001;
    static constexpr int BadName = -1002;

    int error = 0;
    QString text;

    bool found() const { return error == 0; }
    bool notFound() const; // the name or address has no entry, as opposed to a failed lookup
};

// Which addresses of a name are wanted: Any takes its IPv4 address when it has one, else its
// IPv6 address; IPv4 and IPv6 take only that family's.
enum class AddressFamily { Any, IPv4, IPv6 };

// Name and address lookups, IPv4 and IPv6. Each one runs without blocking the caller: its
// outcome comes later to done, on the context object's thread, and never once the context is
// destroyed.
class NameResolver
{
public:
    using Done = std::function<void(const Resolution &)>;

    virtual ~NameResolver() = default;
    // The first address of the family asked for of a host name (or of an address given as the
    // name), as text (ipAddressText).
    virtual void addressOf(const QString &name, AddressFamily family, QObject *context, Done done) = 0;
    void addressOf(const QString &name, QObject *context, Done done)
    {
        addressOf(name, AddressFamily::Any, context, std::move(done));
    }
    // The host name of an IPv4 or IPv6 address given as text; an address without a name is not
    // found. International names come in Unicode.
    virtual void nameOf(const QString &address, QObject *context, Done done) = 0;
};

// Lookups through the system's resolver (getaddrinfo, getnameinfo), each on a thread of its own
// (callDetached); a lookup for which no thread can be made fails with NoThread, reported to done
// like any failure. An address given as a name is answered without a thread, and a malformed
// one is refused with the reason without any query, as is a name that no resolver could take.
//
// International names: a name with characters beyond ASCII is written in its ASCII form
// ("bücher.test" as "xn--bcher-kva.test", by QUrl::toAce) before it is looked up; one that
// cannot be written so is refused (BadName), naming the character or the part that is wrong.
// Names found are shown in Unicode: each "xn--" label of a name found is written back. ASCII
// names pass as they are, both ways.
class SystemResolver : public NameResolver
{
public:
    using NameResolver::addressOf;
    void addressOf(const QString &name, AddressFamily family, QObject *context, Done done) override;
    void nameOf(const QString &address, QObject *context, Done done) override;

    // The ASCII form of a host name for the resolver, or an empty text and the reason in why.
    static QString asciiName(const QString &name, QString *why);
    // A name found, its "xn--" labels in Unicode.
    static QString unicodeName(const QString &name);
};

} // namespace rill
