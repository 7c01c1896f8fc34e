// Configuration file of the video-surface control: any bytes as "/sdc/vssconfig", read by the
// section-and-key reader and turned into a device list.
#include "video/mfw_gst_vss_common_priv.h"

#include <kit/sconf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen(VS_CONFIG_FILE, "w");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    SConfSection *list = sconf_get_css_from_file(VS_CONFIG_FILE);
    for (SConfSection *s = list; s; s = s->next) {
        const char *name = sconf_cs_get_name(s, 0);
        if (!name || !name[0])
            abort(); // nameless sections are dropped
        if (!s->fields)
            abort(); // and so are sections without pairs
        for (SConfField *p = s->fields; p; p = p->next) {
            if (!p->key[0] || !p->value[0] || strlen(p->key) > 198 || strlen(p->value) > 198)
                abort();
            if (!sconf_cs_get_field(s, p->key, 0))
                abort();
        }
    }
    sconf_free_cs(list);

    SurfaceControlBlock block = {};
    int out = dup(1);
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    _initVSControl(&block);
    fflush(stdout);
    dup2(out, 1);
    close(out);
    for (const SurfaceDeviceRecord &d : block.devices) {
        if (d.fb_num != -1 && (d.fb_num < 0 || d.fb_num > 3 || d.main_fb_num < 0 || d.main_fb_num > 3))
            abort();
        if (d.mode_count < 0 || d.mode_count > 3 || d.name[7] != '\0')
            abort();
    }
    return 0;
}
