#pragma once

#include <QtGlobal>
#include <arpa/inet.h>
#include <netinet/in.h>

// The IPv4 loopback address with a port, as the system's socket calls take it.
inline sockaddr_in loopbackAddress(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}
