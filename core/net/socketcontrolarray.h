#pragma once

#include "socketcontrol.h"

#include <QObject>
#include <map>
#include <memory>

namespace rill {

// Socket controls under one name, indexed from 0; elements are loaded at run time and stay
// until they are unloaded or the array goes. Each element's events come out of the array with
// its index (raised by the element itself, before its own, so an element costs no connections).
class SocketControlArray : public QObject
{
    Q_OBJECT
public:
    explicit SocketControlArray(QObject *parent = nullptr);
    ~SocketControlArray() override;

    // Creates the element with this index, a new closed socket. Raises an error if it exists.
    SocketControl &load(int index);
    SocketControl &operator[](int index) const; // raises an error for an index not loaded
    bool isLoaded(int index) const { return m_elements.count(index) != 0; }
    // The element with this index, or nullptr where none is loaded.
    SocketControl *find(int index) const;
    // Removes the element: its events stop coming out of the array at once, and it is deleted
    // (which closes it, as ~SocketControl does) once control returns to the event loop: it may
    // be the one raising an event now. The index can be loaded again at once. Nothing happens
    // for an index not loaded.
    void unload(int index);
    int upperBound() const; // the highest index loaded, -1 for none
    int loadedCount() const { return int(m_elements.size()); }
    // Calls visit(index, element) for every element loaded, lowest index first. visit must not
    // load or unload elements.
    template <typename Visit>
    void forEach(Visit &&visit) const
    {
        for (const auto &[index, element] : m_elements)
            visit(index, *element);
    }

Q_SIGNALS:
    void DataArrival(int index, qint64 bytesTotal);
    void DatagramsArrived(int index, int count);
    void ConnectionRequest(int index, long requestID);
    void Closed(int index);
    void Error(int index, int number, const QString &description);
    void SendProgress(int index, qint64 bytesSent, qint64 bytesRemaining);

private:
    std::map<int, std::unique_ptr<SocketControl>> m_elements;
};

} // namespace rill
