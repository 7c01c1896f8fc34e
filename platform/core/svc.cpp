// Extended service calls: dispatched by service number to the handler a simulated service
// registered in this process.
#include "host.h"

#include <atomic>
#include <tk/tkse.h>

namespace qovhost {

namespace {
std::atomic<SvcHandler> g_handlers[256];
}

void register_svc(int svcno, SvcHandler handler)
{
    if (svcno >= 0 && svcno < 256)
        g_handlers[svcno].store(handler, std::memory_order_release);
}

} // namespace qovhost

extern "C" ER tkse_ext_svc(W fncd, const intptr_t *pk)
{
    qovhost::SvcHandler h = qovhost::g_handlers[fncd & 0xff].load(std::memory_order_acquire);
    if (!h)
        return E_NOEXS;
    return h(fncd, pk);
}
