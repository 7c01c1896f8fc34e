/* The device's queue, built on the installed queue by subclassing (its header is private,
 * so the subclass knows the parent only through its type, its properties and its pads):
 * - "max-size-buffers", "max-size-bytes" and "max-size-time" are installed again on the
 *   subclass with the device's defaults and forwarded to the parent's properties; every new
 *   instance starts with these limits;
 * - the sink pad's chain and chain-list functions are wrapped: before GStreamer's chain runs,
 *   a leaky queue whose time level has reached a non-zero time limit holds the upstream
 *   thread for 100 ms without the queue lock. A flush that starts during the hold (or a
 *   deactivation, which leaves the pad flushing) ends the push with the flushing result and
 *   the buffer is dropped, never enqueued. The hold runs at most once per push. */
#include "framework/gstqueue.h"

#include <atomic>
#include <mutex>

#include "tk/tkse.h"

GST_DEBUG_CATEGORY_STATIC(queue_hold_debug);
#define GST_CAT_DEFAULT queue_hold_debug

namespace {

enum { PROP_0, PROP_MAX_SIZE_BUFFERS, PROP_MAX_SIZE_BYTES, PROP_MAX_SIZE_TIME, N_PROPS };
const char *const limit_names[N_PROPS] = {nullptr, "max-size-buffers", "max-size-bytes",
                                          "max-size-time"};

/* Our part of each instance, after the parent's instance record. */
struct QueueHold {
  std::atomic<guint> flush_starts;
};

GObjectClass *parent_class;
GParamSpec *parent_limits[N_PROPS];
GParamSpec *parent_leaky;
GParamSpec *parent_level_time;
gsize hold_offset;
GstPadChainFunction stock_chain;
GstPadChainListFunction stock_chain_list;
GstPadEventFunction stock_event;
std::atomic<guint64> holds;

QueueHold *queue_hold(gpointer queue)
{
  return reinterpret_cast<QueueHold *>(static_cast<guint8 *>(queue) + hold_offset);
}

void parent_get(GObject *queue, GParamSpec *pspec, GValue *value)
{
  g_value_init(value, G_PARAM_SPEC_VALUE_TYPE(pspec));
  parent_class->get_property(queue, pspec->param_id, value, pspec);
}

/* Whether a push into QUEUE must wait first: leaky, with a time limit, full by time, and still
 * taking data (GStreamer's chain returns at once when the queue is flushing or its source task
 * has stopped on a flow result). */
bool hold_needed(GstObject *queue, GstPad *sinkpad)
{
  if (GST_PAD_IS_FLUSHING(sinkpad))
    return false;
  GValue leaky = G_VALUE_INIT, max_time = G_VALUE_INIT, level_time = G_VALUE_INIT;
  parent_get(G_OBJECT(queue), parent_leaky, &leaky);
  parent_get(G_OBJECT(queue), parent_limits[PROP_MAX_SIZE_TIME], &max_time);
  parent_get(G_OBJECT(queue), parent_level_time, &level_time);
  guint64 max = g_value_get_uint64(&max_time);
  bool full = g_value_get_enum(&leaky) != 0 && max != 0 && g_value_get_uint64(&level_time) >= max;
  g_value_unset(&leaky);
  g_value_unset(&max_time);
  g_value_unset(&level_time);
  if (!full)
    return false;
  GstPad *srcpad = gst_element_get_static_pad(GST_ELEMENT(queue), "src");
  bool running = srcpad && gst_pad_get_task_state(srcpad) != GST_TASK_PAUSED;
  if (srcpad)
    gst_object_unref(srcpad);
  return running;
}

/* The hold; FALSE when the queue was flushed meanwhile. */
bool hold(GstObject *queue, GstPad *sinkpad)
{
  QueueHold *self = queue_hold(queue);
  guint flushes = self->flush_starts.load();
  holds++;
  GST_LOG_OBJECT(queue, "full by time, holding %d ms", GST_QUEUE_HOLD_MS);
  tkse_dly_tsk(GST_QUEUE_HOLD_MS);
  if (GST_PAD_IS_FLUSHING(sinkpad) || self->flush_starts.load() != flushes) {
    GST_DEBUG_OBJECT(queue, "flushed during the hold");
    return false;
  }
  return true;
}

GstFlowReturn gst_queue_chain(GstPad *pad, GstObject *parent, GstBuffer *buffer)
{
  if (hold_needed(parent, pad) && !hold(parent, pad)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_FLUSHING;
  }
  return stock_chain(pad, parent, buffer);
}

GstFlowReturn gst_queue_chain_list(GstPad *pad, GstObject *parent, GstBufferList *list)
{
  if (hold_needed(parent, pad) && !hold(parent, pad)) {
    gst_buffer_list_unref(list);
    return GST_FLOW_FLUSHING;
  }
  return stock_chain_list(pad, parent, list);
}

gboolean gst_queue_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START)
    queue_hold(parent)->flush_starts++;
  return stock_event(pad, parent, event);
}

void gst_queue_set_property(GObject *object, guint prop_id, const GValue *value,
                            GParamSpec *pspec)
{
  if (prop_id == 0 || prop_id >= N_PROPS) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    return;
  }
  GParamSpec *parent = parent_limits[prop_id];
  parent_class->set_property(object, parent->param_id, value, parent);
}

void gst_queue_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  if (prop_id == 0 || prop_id >= N_PROPS) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    return;
  }
  GParamSpec *parent = parent_limits[prop_id];
  parent_class->get_property(object, parent->param_id, value, parent);
}

void gst_queue_class_init(gpointer klass, gpointer)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  parent_class = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
  for (int id = PROP_MAX_SIZE_BUFFERS; id < N_PROPS; id++)
    parent_limits[id] = g_object_class_find_property(parent_class, limit_names[id]);
  parent_leaky = g_object_class_find_property(parent_class, "leaky");
  parent_level_time = g_object_class_find_property(parent_class, "current-level-time");

  gobject_class->set_property = gst_queue_set_property;
  gobject_class->get_property = gst_queue_get_property;

  auto flags = [](GParamSpec *p) {
    return static_cast<GParamFlags>(p->flags & (G_PARAM_READWRITE | GST_PARAM_MUTABLE_PLAYING |
                                                G_PARAM_STATIC_STRINGS));
  };
  GParamSpec *p = parent_limits[PROP_MAX_SIZE_BUFFERS];
  g_object_class_install_property(
      gobject_class, PROP_MAX_SIZE_BUFFERS,
      g_param_spec_uint(limit_names[PROP_MAX_SIZE_BUFFERS], g_param_spec_get_nick(p),
                        g_param_spec_get_blurb(p), 0, G_MAXUINT,
                        GST_QUEUE_DEFAULT_MAX_SIZE_BUFFERS, flags(p)));
  p = parent_limits[PROP_MAX_SIZE_BYTES];
  g_object_class_install_property(
      gobject_class, PROP_MAX_SIZE_BYTES,
      g_param_spec_uint(limit_names[PROP_MAX_SIZE_BYTES], g_param_spec_get_nick(p),
                        g_param_spec_get_blurb(p), 0, G_MAXUINT,
                        GST_QUEUE_DEFAULT_MAX_SIZE_BYTES, flags(p)));
  p = parent_limits[PROP_MAX_SIZE_TIME];
  g_object_class_install_property(
      gobject_class, PROP_MAX_SIZE_TIME,
      g_param_spec_uint64(limit_names[PROP_MAX_SIZE_TIME], g_param_spec_get_nick(p),
                          g_param_spec_get_blurb(p), 0, G_MAXUINT64,
                          GST_QUEUE_DEFAULT_MAX_SIZE_TIME, flags(p)));
}

void gst_queue_init(GTypeInstance *instance, gpointer)
{
  GObject *object = G_OBJECT(instance);
  new (queue_hold(instance)) QueueHold{};

  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_UINT);
  g_value_set_uint(&value, GST_QUEUE_DEFAULT_MAX_SIZE_BUFFERS);
  gst_queue_set_property(object, PROP_MAX_SIZE_BUFFERS, &value, nullptr);
  g_value_set_uint(&value, GST_QUEUE_DEFAULT_MAX_SIZE_BYTES);
  gst_queue_set_property(object, PROP_MAX_SIZE_BYTES, &value, nullptr);
  g_value_unset(&value);
  g_value_init(&value, G_TYPE_UINT64);
  g_value_set_uint64(&value, GST_QUEUE_DEFAULT_MAX_SIZE_TIME);
  gst_queue_set_property(object, PROP_MAX_SIZE_TIME, &value, nullptr);
  g_value_unset(&value);

  GstPad *sinkpad = gst_element_get_static_pad(GST_ELEMENT(instance), "sink");
  static std::once_flag stock_functions;
  std::call_once(stock_functions, [sinkpad] {
    stock_chain = GST_PAD_CHAINFUNC(sinkpad);
    stock_chain_list = GST_PAD_CHAINLISTFUNC(sinkpad);
    stock_event = GST_PAD_EVENTFUNC(sinkpad);
  });
  gst_pad_set_chain_function(sinkpad, gst_queue_chain);
  gst_pad_set_chain_list_function(sinkpad, gst_queue_chain_list);
  gst_pad_set_event_function(sinkpad, gst_queue_sink_event);
  gst_object_unref(sinkpad);
}

const char *hold_problem = "the device's queue was never registered (the core elements did not load)";

/* What the subclass needs of the installed queue's properties, or NULL when it is all there. */
const char *parent_problem(GType parent)
{
  struct Need {
    const char *name;
    GType type; /* G_TYPE_ENUM: any enumeration */
  };
  static const Need needs[] = {{"max-size-buffers", G_TYPE_UINT}, {"max-size-bytes", G_TYPE_UINT},
                               {"max-size-time", G_TYPE_UINT64}, {"leaky", G_TYPE_ENUM},
                               {"current-level-time", G_TYPE_UINT64}};
  auto *klass = static_cast<GObjectClass *>(g_type_class_ref(parent));
  const char *problem = nullptr;
  for (const Need &need : needs) {
    GParamSpec *p = g_object_class_find_property(klass, need.name);
    GType got = p ? G_PARAM_SPEC_VALUE_TYPE(p) : G_TYPE_INVALID;
    if (need.type == G_TYPE_ENUM ? !G_TYPE_IS_ENUM(got) : got != need.type) {
      problem = need.name;
      break;
    }
  }
  g_type_class_unref(klass);
  return problem;
}

} // namespace

extern "C" gboolean gst_queue_hold_register(GstPlugin *plugin)
{
  static GType type;
  if (!type) {
    GType parent = g_type_from_name("GstQueue");
    if (!parent || !g_type_is_a(parent, GST_TYPE_ELEMENT)) {
      hold_problem = "the core elements registered no GstQueue element";
      g_warning("queue seam: %s", hold_problem);
      return TRUE; /* the core elements stay usable */
    }
    if (const char *property = parent_problem(parent)) {
      /* A queue without these properties would break the subclass: the stock one stays. */
      static gchar *text;
      g_free(text);
      text = g_strdup_printf("GstQueue has no property \"%s\" of the expected type", property);
      hold_problem = text;
      g_warning("queue seam: %s; \"queue\" stays the stock queue", hold_problem);
      return TRUE;
    }
    GST_DEBUG_CATEGORY_INIT(queue_hold_debug, "queue_hold", 0, "queue limits and hold");
    GTypeQuery query;
    g_type_query(parent, &query);
    hold_offset = (query.instance_size + 7) & ~gsize{7};
    GTypeInfo info = {};
    info.class_size = static_cast<guint16>(query.class_size);
    info.class_init = gst_queue_class_init;
    info.instance_size = static_cast<guint16>(hold_offset + sizeof(QueueHold));
    info.instance_init = gst_queue_init;
    type = g_type_register_static(parent, "GstQueueHold", &info, GTypeFlags(0));
  }
  if (!gst_element_register(plugin, "queue", GST_RANK_NONE, type)) {
    hold_problem = "the device's queue could not be registered as \"queue\"";
    g_warning("queue seam: %s", hold_problem);
    return TRUE;
  }
  hold_problem = nullptr;
  return TRUE;
}

extern "C" const char *gst_queue_hold_problem(void)
{
  return hold_problem;
}

extern "C" guint64 gst_queue_hold_count(void)
{
  return holds.load();
}
