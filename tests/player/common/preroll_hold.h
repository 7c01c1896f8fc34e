// Test helper: holds the data of the engine's demuxer audio pads (a blocking probe put on each
// when the demuxer adds it), so that a preroll does not complete while held although every
// branch of the pipeline got its stream: a slow preroll, not an impossible one.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include <gst/gst.h>

namespace qovtest {

class AudioHold {
public:
    AudioHold()
    {
        signal_ = g_signal_lookup("pad-added", GST_TYPE_ELEMENT);
        hook_ = g_signal_add_emission_hook(signal_, 0, &AudioHold::on_pad_added, this, nullptr);
    }
    ~AudioHold()
    {
        stop_holding_new_pads();
        release();
    }
    AudioHold(const AudioHold &) = delete;
    AudioHold &operator=(const AudioHold &) = delete;

    // Pads added from now on are no longer held.
    void stop_holding_new_pads()
    {
        if (hook_) {
            g_signal_remove_emission_hook(signal_, hook_);
            hook_ = 0;
        }
    }
    // Lets the held data go.
    void release()
    {
        std::lock_guard<std::mutex> g(m_);
        for (auto &[pad, probe] : held_) {
            gst_pad_remove_probe(pad, probe);
            gst_object_unref(pad);
        }
        held_.clear();
    }
    size_t held()
    {
        std::lock_guard<std::mutex> g(m_);
        return held_.size();
    }

private:
    static gboolean on_pad_added(GSignalInvocationHint *, guint n, const GValue *values, gpointer data)
    {
        auto *self = static_cast<AudioHold *>(data);
        if (n < 2)
            return TRUE;
        GObject *element = static_cast<GObject *>(g_value_get_object(&values[0]));
        GObject *pad = static_cast<GObject *>(g_value_get_object(&values[1]));
        // Elements add pads while they are made, before they have a name.
        if (!element || !pad || g_strcmp0(GST_OBJECT_NAME(element), "qt-demuxer") != 0 ||
            !GST_OBJECT_NAME(pad) || !g_str_has_prefix(GST_OBJECT_NAME(pad), "audio"))
            return TRUE;
        gulong probe = gst_pad_add_probe(GST_PAD(pad), GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
                                         [](GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_OK; },
                                         nullptr, nullptr);
        std::lock_guard<std::mutex> g(self->m_);
        self->held_.emplace_back(GST_PAD(gst_object_ref(pad)), probe);
        return TRUE;
    }

    guint signal_ = 0;
    gulong hook_ = 0;
    std::mutex m_;
    std::vector<std::pair<GstPad *, gulong>> held_;
};

} // namespace qovtest
