#pragma once

#include "itemsource.h"
#include "runtimeerror.h"

#include <QObject>
#include <QString>

namespace rill {

class SocketControl;

// The server's own connection to a host and port, on sckRemote: a TCP connection, or a UDP
// socket bound to a local port with a fixed remote end. At most one at a time: a new connect
// closes the old one first. What arrives on it is raised as arrivals from "outbound" and the
// peer (for UDP, each datagram's sender).
//
// connectTcp() waits for the outcome, letting events run meanwhile (other handlers run inside
// it); the socket control's own time limit (SocketControl::ConnectTimeoutMs) bounds the wait.
// disconnect() waits likewise until the socket reports closed. Data is held back and taken again
// as on the listening side (ClientListener).
class OutboundConnection : public QObject
{
    Q_OBJECT
public:
    struct Settings
    {
        QString host;             // handed to the socket as it is (a port in brackets apart)
        QString portText;         // must pass the port check, unless host carries the port
        bool useLocalPort = false;
        QString localPortText;    // must pass the port check when used
    };

    // Where the settings point: the host and port text, where an IPv6 address in brackets with a
    // port ([::1]:8088) gives the address and its port, which wins over portText.
    struct Target
    {
        QString host;
        QString portText;
    };
    static Target targetOf(const Settings &settings);

    explicit OutboundConnection(QObject *parent = nullptr);

    SocketControl &sckRemote() const { return *m_sckRemote; }

    // Closes, sets up and connects; logs "Connecting to <host> Port <port>" (the host as given,
    // the port the one used) and then "Server is now Connected" or the warning that it could not
    // connect: "Host or Port is not available.", or, when the chosen local port was what failed
    // (10048), the socket's words for that. True when connected.
    bool connectTcp(const Settings &settings);
    // Closes, sets up and binds; the line "UDP Connection to <host> Port <port>" (setupLine),
    // or, when the bind failed, the warning with the system's words. True when bound.
    bool connectUdp(const Settings &settings);
    // Closes and waits until closed: "Closing connection is in process", then "Connection is
    // now closed".
    void disconnect();
    // The error that ended the last attempt or connection (number 0 for none).
    RuntimeError lastError() const { return m_lastError; }

    void setTakingData(bool taking);
    bool isTakingData() const { return m_taking; }

    ItemSource source() const;

Q_SIGNALS:
    void statusLine(const QString &line);
    void setupLine(const QString &line);
    void arrival(const QByteArray &data, const ItemSource &source);
    // "connected", "closed", "reset" or "error", with the system's words as detail.
    void connectionEvent(const ItemSource &source, const QString &event, const QString &detail);
    void bytesSent(qint64 bytes);

private:
    bool take();

    SocketControl *m_sckRemote;
    RuntimeError m_lastError;
    bool m_taking = true;
};

// "<host> Port <port>" with the port in the signed number form.
QString hostAndPortText(const QString &host, const QString &portText);

} // namespace rill
