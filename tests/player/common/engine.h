// Test helpers for the engine in-process: one initialisation, recorded client events.
#pragma once

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "player/qovmf_qovplay.h"
#include "tests/player/common/service.h"

namespace qovtest {

// Runs the player engine inside the test process and records what it reports and what it sets on
// the display sink. engine_reset comes first in a test: it registers record_event with the engine,
// forces the shared player into a known stopped state and empties both recordings. The test then
// drives the engine and reads the results through wait_events, event_codes and sink_last. Events
// and sink settings each have their own mutex, apart from the engine's lock, and readers work on
// copies.
struct Event {
    int event;
    std::chrono::steady_clock::time_point when;
};

inline std::mutex &events_mutex()
{
    static std::mutex m;
    return m;
}
inline std::vector<Event> &events()
{
    static std::vector<Event> e;
    return e;
}
inline void record_event(int event)
{
    std::lock_guard<std::mutex> g(events_mutex());
    events().push_back({event, std::chrono::steady_clock::now()});
}
inline std::vector<int> event_codes()
{
    std::lock_guard<std::mutex> g(events_mutex());
    std::vector<int> r;
    for (auto &e : events())
        r.push_back(e.event);
    return r;
}
inline void clear_events()
{
    std::lock_guard<std::mutex> g(events_mutex());
    events().clear();
}
// N counts everything recorded since the last clear_events, not just new events. The time is
// checked before the count, so a limit of zero gives false even when enough events are there.
inline bool wait_events(size_t n, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (event_codes().size() >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline void sink_spy_install();
inline void sink_sets_clear();

// Initialises the engine once per process with the recording callback; then a stopped engine
// without pipeline, with both settings to be given.
inline void engine_reset()
{
    // A second _QOVMF_Init is refused, so the first result is kept in a static and tested again on
    // later calls.
    static int init = _QOVMF_Init(record_event);
    ASSERT_EQ(init, QOVMF_OK);
    (void)QOVMF_Stop();
    (void)QOVMF_Terminate();
    qovmf_player *p = &g_qovmf_player;
    pthread_mutex_lock(&p->lock);
    p->status = QOVMF_STATUS_STOP;
    p->pending_end = QOVMF_END_NONE;
    p->dirty = 3;
    // The area bit is set and the file bit clear, so the status query reports missing = 1 until a
    // file is given.
    p->complete = 2;
    p->area = qovmf_display_area{{0, 0, 1280, 800}, 0, 0};
    pthread_mutex_unlock(&p->lock);
    // Comes after the stop and terminate above, so that events they record do not count for the
    // test.
    clear_events();
    sink_spy_install();
    sink_sets_clear();
}

inline uint8_t engine_state(int32_t *missing = nullptr)
{
    uint8_t s;
    int32_t m;
    QOVMF_GetPlayerStatus(&s, &m);
    if (missing)
        *missing = m;
    return s;
}

inline GstState pipeline_state()
{
    GstElement *p = g_qovmf_player.gst_obj.pipeline;
    if (!p)
        return GST_STATE_VOID_PENDING;
    // A timeout of 0 returns at once with the current state, even in the middle of a state change.
    GstState s;
    gst_element_get_state(p, &s, nullptr, 0);
    return s;
}

inline int int_prop(GstElement *el, const char *name)
{
    int v = -1;
    if (el)
        g_object_get(el, name, &v, NULL);
    return v;
}

// Records the integer properties set on the display sink, whose properties read back nothing:
// the class's set_property is wrapped once per process.
struct SinkSpy {
    std::mutex m;
    std::vector<std::pair<std::string, int>> sets;
    void (*orig)(GObject *, guint, const GValue *, GParamSpec *) = nullptr;
};
inline SinkSpy &sink_spy()
{
    static SinkSpy s;
    return s;
}
inline void sink_spy_install()
{
    SinkSpy &spy = sink_spy();
    if (spy.orig)
        return;
    // This instance serves only to reach the class. If it cannot be made, orig stays null and the
    // next engine_reset tries again.
    GstElement *el = gst_element_factory_make("mfw_isink", nullptr);
    if (!el)
        return;
    GObjectClass *klass = G_OBJECT_GET_CLASS(el);
    // Saved before the wrapper goes in, because the wrapper calls through it.
    spy.orig = klass->set_property;
    klass->set_property = [](GObject *o, guint id, const GValue *v, GParamSpec *ps) {
        SinkSpy &sp = sink_spy();
        if (G_VALUE_HOLDS_INT(v)) {
            std::lock_guard<std::mutex> g(sp.m);
            sp.sets.emplace_back(ps->name, g_value_get_int(v));
        }
        sp.orig(o, id, v, ps);
    };
    // A new element has a floating reference; sinking it first makes the unref release it
    // properly.
    gst_object_unref(gst_object_ref_sink(el));
}
inline std::vector<std::pair<std::string, int>> sink_sets()
{
    std::lock_guard<std::mutex> g(sink_spy().m);
    return sink_spy().sets;
}
inline void sink_sets_clear()
{
    std::lock_guard<std::mutex> g(sink_spy().m);
    sink_spy().sets.clear();
}
// The last value set for NAME ('_' and '-' alike, as GLib keeps the names), or -1.
inline int sink_last(const char *name)
{
    std::string want = name;
    for (char &c : want)
        if (c == '_')
            c = '-';
    int v = -1;
    for (auto &[n, x] : sink_sets())
        if (n == want)
            v = x;
    return v;
}

inline bool bool_prop(GstElement *el, const char *name)
{
    // g_object_get writes a whole gboolean, which is wider than bool, so the value needs its own
    // variable.
    gboolean v = FALSE;
    if (el)
        g_object_get(el, name, &v, NULL);
    return v;
}

} // namespace qovtest
