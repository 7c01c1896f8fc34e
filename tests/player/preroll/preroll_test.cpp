// A preroll that never completes, though nothing shows that it cannot (every branch got its
// stream; the sound's data is held back): the build fails at the 30 s limit of the state wait.
#include <gtest/gtest.h>

#include "tests/player/common/engine.h"
#include "tests/player/common/preroll_hold.h"

using namespace qovtest;

TEST(PlayerPreroll, NeverCompletingPrerollFailsAfterTheLimit)
{
    engine_reset();
    QOV_NEED_ELEMENTS(true);
    std::string file = media("clip10.mp4");
    AudioHold hold;

    qovmf_player *p = &g_qovmf_player;
    ASSERT_EQ(QOVMF_SetVideoFile(file.c_str()), QOVMF_OK);
    auto t0 = std::chrono::steady_clock::now();
    int32_t total = -1;
    EXPECT_EQ(QOVMF_GetTotalPlayTime(&total), QOVMF_ERR_STATE);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(total, -1);
    EXPECT_GE(hold.held(), 1u) << "the sound was not held";
    // 30 s to 31.2 s of polling, plus the 50 ms mute before it and the release after it.
    EXPECT_GE(took, 30.0);
    EXPECT_LE(took, 31.2 + 0.5);
    EXPECT_EQ(p->gst_obj.pipeline, nullptr) << "set to NULL and released";
    EXPECT_EQ(p->gst_obj.bus_watch_id, 0u);
    EXPECT_EQ(p->dirty & 1u, 1u) << "the next request tries again";
    EXPECT_EQ(engine_state(), QOVMF_STATUS_STOP);
}
