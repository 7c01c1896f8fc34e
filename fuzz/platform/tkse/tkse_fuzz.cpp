// Message handling of the TKSE layer on arbitrary bytes: a message with any type and size
// fields sent to the own mailbox and received into a buffer of any size, clearing with any
// masks, the flag id and result addresses a message carries, the bytes as a global name and as
// an EUC string.
//
// Input: bytes 0-1 receive buffer size, 2-5 extra receive mask, 6-9 clear masks' seeds, then
// the message (its first eight bytes are the type and size fields).
#include "platform/tkse/tkse_host.h"

#include <tk/tkse.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kRoom = 4096; // more than the largest message

uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An instance of its own, and a live shared block for result addresses to hit.
    static uint8_t *block = [] {
        const char *ns = getenv("QOV_NS");
        if (!ns || !*ns)
            setenv("QOV_NS", "fuzz.tkse", 1);
        return static_cast<uint8_t *>(Smalloc(64));
    }();
    if (size < 10)
        return 0;
    const W me = tkse_get_pid();
    const size_t rsize = (data[0] | data[1] << 8) % (kRoom + 1);
    const W extra = static_cast<W>(rd32(data + 2));
    const uint32_t clr = rd32(data + 6);
    const uint8_t *body = data + 10;
    const size_t n = size - 10;

    std::vector<uint8_t> msg(kRoom, 0);
    memcpy(msg.data(), body, n < kRoom ? n : kRoom);
    int32_t type = static_cast<int32_t>(rd32(msg.data()));
    int32_t len = static_cast<int32_t>(rd32(msg.data() + 4));
    ER er = tkse_snd_msg(me, msg.data(), 0);
    if (er == E_OK) {
        check(type >= 1 && type <= 31 && len >= 0 && 8 + static_cast<size_t>(len) <= kRoom);
        // Clearing with masks that leave our message alone, then receiving it.
        W keep = ~(1 << (type - 1)) & MM_ALL;
        tkse_clr_msg(static_cast<W>(clr) & keep, static_cast<W>(clr >> 7));
        std::vector<uint8_t> out(rsize ? rsize : 1, 0);
        ER r = tkse_rcv_msg(extra | (1 << (type - 1)), out.data(), static_cast<W>(rsize), 0);
        if (rsize < 8) {
            check(r == E_PAR);
        } else {
            size_t total = 8 + static_cast<size_t>(len);
            size_t got = total < rsize ? total : rsize;
            check((r & 0xff) == type && ((r & 0x100) != 0) == (total > rsize));
            check(memcmp(out.data(), msg.data(), got) == 0);
            // What a service does with the fields of a command message.
            if (got >= 264) {
                tkse_set_flg(static_cast<W>(rd32(out.data() + 256)), rd32(out.data() + 260));
                for (int i = 0; i < 6; i++) {
                    uintptr_t a = rd32(out.data() + 16 + 4 * i);
                    if (tkse_chk_addr(a, 4, 4)) {
                        // Some live block of the instance (earlier runs leave theirs).
                        check(a % 4 == 0 && a >= qovtkse::heap_begin() && a + 4 <= qovtkse::heap_end());
                        auto b = reinterpret_cast<uintptr_t>(block);
                        if (a >= b && a + 4 <= b + 64)
                            *reinterpret_cast<int32_t *>(a) = 0;
                    }
                }
            }
        }
        tkse_clr_msg(MM_ALL, MM_ALL);
    } else {
        check(er == E_PAR);
        check(type < 1 || type > 31 || len < 0 || 8 + static_cast<size_t>(len) > qovtkse::kMsgMax);
    }

    // The bytes as a TRON-code name.
    std::vector<TC> name(n / 2 + 1, 0);
    memcpy(name.data(), body, (n / 2) * sizeof(TC));
    size_t nlen = 0;
    while (nlen < n / 2 && name[nlen])
        nlen++;
    er = tkse_cre_nam(name.data(), 7, 0x01000006);
    if (nlen >= 1 && nlen <= 255) {
        check(er == E_OK);
        W v = 0;
        check(tkse_get_nam(name.data(), &v) == E_OK && v == 7);
        check(tkse_del_nam(name.data()) == E_OK);
    } else {
        check(er == E_PAR);
    }

    // The bytes as an EUC string.
    std::vector<char> euc(n + 1, 0);
    memcpy(euc.data(), body, n);
    std::vector<TC> tcs(n + 1, 0xffff);
    W count = eucstotcs(tcs.data(), euc.data());
    check(count == E_PAR || (count >= 0 && static_cast<size_t>(count) <= strlen(euc.data()) && tcs[count] == 0));
    return 0;
}
