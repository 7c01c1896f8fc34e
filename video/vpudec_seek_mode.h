// Seek mode of the hardware decoder: while "seek_mode" is non-zero, only the first I or IDR
// picture output after each seek goes downstream.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define VPUDEC_PROP_SEEK_MODE 100

// Shared by every decoder of the process; they live as long as the process.
extern gint32 seek_mode_enable; // value of "seek_mode"
extern gint32 seek_on;          // armed: a seek passed while on, no I or IDR picture since

// Installs "seek_mode" on the decoder class (call it last in class set-up).
void gst_vpudec_seek_mode_install(GObjectClass *klass);
// Property access for id VPUDEC_PROP_SEEK_MODE; FALSE for any other id.
gboolean gst_vpudec_seek_mode_set_property(guint prop_id, const GValue *value);
gboolean gst_vpudec_seek_mode_get_property(guint prop_id, GValue *value);
// An event going upstream through the decoder's source pad: a seek arms the gate when it is on.
void gst_vpudec_seek_mode_src_event(GstEvent *event);
// The gate for one picture that the decoder's own tests let through, given its picture type
// (0 I, 1 P, 2 B, 3 IDR, 4 BI, 5 skipped, 6 unknown): TRUE to push it, FALSE to withhold it.
gboolean gst_vpudec_seek_mode_pass(gint pic_type);
// Whether the gate is on.
gboolean gst_vpudec_seek_mode_on(void);
// Whether a picture could pass the gate as it stands, without changing it: any picture while
// the gate is off; while it is on, an I or IDR picture (KEY) while armed, and nothing else.
gboolean gst_vpudec_seek_mode_may_pass(gboolean key);

G_END_DECLS
