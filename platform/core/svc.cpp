// Extended service calls: dispatched by service number to the handler that a part of the
// platform linked into the program brings.
#include "host.h"

#include <array>
#include <tk/tkse.h>

namespace {

using qovhost::SvcHandler;

const std::array<SvcHandler, 256> &handlers()
{
    static const std::array<SvcHandler, 256> table = [] {
        std::array<SvcHandler, 256> t{};
        for (const qovhost::PlatformPart *const *p = qovhost::kPlatformParts; *p; p++)
            for (const qovhost::SvcEntry &e : (*p)->services)
                if (e.svcno >= 0 && e.svcno < 256)
                    t[e.svcno] = e.handler;
        return t;
    }();
    return table;
}

} // namespace

extern "C" ER tkse_ext_svc(W fncd, const intptr_t *pk)
{
    SvcHandler h = handlers()[fncd & 0xff];
    if (!h)
        return E_NOEXS;
    return h(fncd, pk);
}
