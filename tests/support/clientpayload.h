#pragma once

#include <string>

// What test client `id` sends: a line that names it, then bytes of every value in an order its
// own, 40 to 2,000 bytes in all, so a byte lost, doubled or given to the wrong client shows.
inline std::string clientPayload(long id)
{
    std::string payload = "client " + std::to_string(id) + "\n";
    const size_t size = 40 + size_t(id * 7919 % 1960);
    for (size_t i = payload.size(); i < size; ++i)
        payload.push_back(char((id * 131 + long(i) * 17) & 0xff));
    return payload;
}
