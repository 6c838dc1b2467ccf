#pragma once

#include "socketcontrol.h"

#include <QObject>
#include <map>
#include <memory>

namespace rill {

// Socket controls under one name, indexed from 0; elements are loaded at run time and stay
// until the array goes. Each element's events come out of the array with its index.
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
    int upperBound() const;

Q_SIGNALS:
    void DataArrival(int index, qint64 bytesTotal);
    void ConnectionRequest(int index, long requestID);
    void Closed(int index);
    void Error(int index, int number, const QString &description);
    void SendProgress(int index, qint64 bytesSent, qint64 bytesRemaining);

private:
    std::map<int, std::unique_ptr<SocketControl>> m_elements;
};

} // namespace rill
