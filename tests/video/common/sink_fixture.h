// Helpers of the display sink's tests: plugins registered in-process, the request log of this
// process, and a fixture holding one sink with the pools it proposed.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "video/mfw_gst_isink.h"

namespace qovtest {

// Registers the plugin of descriptor D, linked into the program.
inline void register_plugin(const GstPluginDesc &d)
{
    ASSERT_TRUE(gst_plugin_register_static(d.major_version, d.minor_version, d.name, d.description, d.plugin_init,
                                           d.version, d.license, d.source, d.package, d.origin));
}

struct Req {
    std::string dev;
    unsigned long req;
    unsigned long arg;
    long result;
};

// Device requests of this process logged since the last mark, in file NAME of the instance.
class ReqLog {
public:
    void open(const std::string &name)
    {
        path_ = qovhost::ns_dir() + "/" + name;
        unlink(path_.c_str());
        qovhost::reqlog_enable(path_.c_str());
        mark();
    }
    void mark()
    {
        struct stat st {};
        start_ = ::stat(path_.c_str(), &st) == 0 ? st.st_size : 0;
    }
    std::vector<Req> since() const
    {
        std::vector<Req> out;
        std::ifstream in(path_);
        in.seekg(start_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            int pid = 0;
            Req r;
            std::string req, arg;
            if (!(ls >> pid >> r.dev >> req >> arg >> r.result) || pid != getpid())
                continue;
            r.req = std::strtoul(req.c_str(), nullptr, 16);
            r.arg = std::strtoul(arg.c_str(), nullptr, 16);
            out.push_back(r);
        }
        return out;
    }
    // Requests REQ to device DEV (with argument ARG unless it is negative).
    int count(const std::string &dev, unsigned long req, long arg = -1) const
    {
        int n = 0;
        for (const Req &r : since())
            if (r.dev == dev && r.req == req && (arg < 0 || r.arg == static_cast<unsigned long>(arg)))
                ++n;
        return n;
    }

private:
    std::string path_;
    std::streamoff start_ = 0;
};

// One display sink, el, made by make_sink; at the end the pools it proposed are given up, then
// the sink is closed and released.
class SinkFixture : public ::testing::Test {
protected:
    void make_sink()
    {
        el = gst_element_factory_make("mfw_isink", nullptr);
        ASSERT_NE(el, nullptr);
        gst_object_ref_sink(el);
    }
    void TearDown() override
    {
        for (GstBufferPool *p : pools) {
            gst_buffer_pool_set_active(p, FALSE);
            gst_object_unref(p);
        }
        pools.clear();
        if (el) {
            // Through READY: the close gives up the last buffer, which may hold a frame.
            gst_element_set_state(el, GST_STATE_READY);
            gst_element_set_state(el, GST_STATE_NULL);
            gst_object_unref(el);
            el = nullptr;
        }
    }

    MfwGstISink *s() const { return MFW_GST_ISINK(el); }

    void set_caps(const std::string &str)
    {
        GstCaps *c = gst_caps_from_string(str.c_str());
        ASSERT_NE(c, nullptr) << str;
        EXPECT_TRUE(GST_BASE_SINK_GET_CLASS(el)->set_caps(GST_BASE_SINK(el), c));
        gst_caps_unref(c);
    }

    // The pool the sink proposes for CAPS, active.
    GstBufferPool *proposed_pool(const std::string &caps_str)
    {
        GstCaps *caps = gst_caps_from_string(caps_str.c_str());
        GstQuery *q = gst_query_new_allocation(caps, TRUE);
        GstPad *pad = gst_element_get_static_pad(el, "sink");
        EXPECT_TRUE(gst_pad_query(pad, q));
        gst_object_unref(pad);
        GstBufferPool *pool = nullptr;
        if (gst_query_get_n_allocation_pools(q) > 0)
            gst_query_parse_nth_allocation_pool(q, 0, &pool, nullptr, nullptr, nullptr);
        gst_query_unref(q);
        gst_caps_unref(caps);
        if (pool) {
            EXPECT_TRUE(gst_buffer_pool_set_active(pool, TRUE));
            pools.push_back(pool);
        }
        return pool;
    }

    GstFlowReturn render(GstBuffer *b) { return mfw_gst_isink_show_frame(GST_BASE_SINK(el), b); }

    GstElement *el = nullptr;
    std::vector<GstBufferPool *> pools;
};

} // namespace qovtest
