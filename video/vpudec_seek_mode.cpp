// Trick-play gate of the hardware decoder. The two words are read and written without a lock
// (relaxed atomic accesses): a race only decides whether the gate acts on this picture or the next.
#include "video/vpudec_seek_mode.h"

extern "C" {

gint32 seek_mode_enable = 0;
gint32 seek_on = 0;

void gst_vpudec_seek_mode_install(GObjectClass *klass)
{
    g_object_class_install_property(klass, VPUDEC_PROP_SEEK_MODE,
                                    g_param_spec_int("seek_mode", "seek_mode", "", 0, G_MAXINT32, 0,
                                                     static_cast<GParamFlags>(G_PARAM_READWRITE)));
}

gboolean gst_vpudec_seek_mode_set_property(guint prop_id, const GValue *value)
{
    if (prop_id != VPUDEC_PROP_SEEK_MODE)
        return FALSE;
    g_atomic_int_set(&seek_mode_enable, g_value_get_int(value));
    return TRUE;
}

gboolean gst_vpudec_seek_mode_get_property(guint prop_id, GValue *value)
{
    if (prop_id != VPUDEC_PROP_SEEK_MODE)
        return FALSE;
    g_value_set_int(value, g_atomic_int_get(&seek_mode_enable));
    return TRUE;
}

void gst_vpudec_seek_mode_src_event(GstEvent *event)
{
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK && g_atomic_int_get(&seek_mode_enable))
        g_atomic_int_set(&seek_on, 1);
}

gboolean gst_vpudec_seek_mode_pass(gint pic_type)
{
    if (!g_atomic_int_get(&seek_mode_enable))
        return TRUE;
    if (!g_atomic_int_get(&seek_on))
        return FALSE;
    if (pic_type == 0 || pic_type == 3) {
        g_atomic_int_set(&seek_on, 0);
        return TRUE;
    }
    return FALSE;
}

gboolean gst_vpudec_seek_mode_on(void)
{
    return g_atomic_int_get(&seek_mode_enable) != 0;
}

gboolean gst_vpudec_seek_mode_may_pass(gboolean key)
{
    return !gst_vpudec_seek_mode_on() || (key && g_atomic_int_get(&seek_on));
}

} // extern "C"
