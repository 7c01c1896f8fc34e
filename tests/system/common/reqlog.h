// Reader of the request log that the host platform writes for a session: one line per driver
// request, "PID DEVICE REQUEST ...".
#pragma once

#include <cstddef>
#include <sstream>
#include <string>

namespace qovsys {

// Lines of request log LOG for device DEV and request REQ ("mxc_ipua", "0x490055"); a DEV ending
// in '*' stands for every device whose name begins with what comes before it ("mxc_ipu*").
inline size_t count_requests(const std::string &log, const std::string &dev, const std::string &req)
{
    const bool prefix = !dev.empty() && dev.back() == '*';
    const std::string name = prefix ? dev.substr(0, dev.size() - 1) : dev;
    size_t n = 0;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string pid, d, r;
        f >> pid >> d >> r;
        if ((prefix ? d.starts_with(name) : d == name) && r == req)
            n++;
    }
    return n;
}

} // namespace qovsys
