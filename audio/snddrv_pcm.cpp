// Sound-driver service calls.
#include "audio/snddrv_pcm.h"

#include <tk/tkse.h>

namespace {

template <class... A> int32_t svc(int fn, A... args)
{
    const intptr_t pk[] = {(intptr_t)args...};
    return tkse_ext_svc(SNDDRV_FNCD(fn, sizeof...(A)), pk);
}

} // namespace

extern "C" {

int32_t snddrv_pcm_open(snddrv_pcm_t *pcm, const char *name, int32_t stream, int32_t mode)
{
    return svc(SNDDRV_FN_PCM_OPEN, pcm, name, stream, mode);
}

int32_t snddrv_pcm_close(snddrv_pcm_t pcm) { return svc(SNDDRV_FN_PCM_CLOSE, pcm); }

int32_t snddrv_pcm_get_hw_params(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *hw)
{
    return svc(SNDDRV_FN_PCM_GET_HW_PARAMS, pcm, hw);
}

int32_t snddrv_pcm_hw_params_get_rate_min(const snddrv_pcm_hw_params_t *hw, uint32_t *rate, int32_t *dir)
{
    return svc(SNDDRV_FN_HW_GET_RATE_MIN, hw, rate, dir);
}

int32_t snddrv_pcm_hw_params_get_rate_max(const snddrv_pcm_hw_params_t *hw, uint32_t *rate, int32_t *dir)
{
    return svc(SNDDRV_FN_HW_GET_RATE_MAX, hw, rate, dir);
}

int32_t snddrv_pcm_hw_params_get_format_mask(const snddrv_pcm_hw_params_t *hw, snddrv_pcm_format_mask_t *mask)
{
    return svc(SNDDRV_FN_HW_GET_FORMAT_MASK, hw, mask);
}

int32_t snddrv_pcm_hw_params_get_channels_min(const snddrv_pcm_hw_params_t *hw, int32_t *channels)
{
    return svc(SNDDRV_FN_HW_GET_CHANNELS_MIN, hw, channels);
}

int32_t snddrv_pcm_hw_params_get_channels_max(const snddrv_pcm_hw_params_t *hw, int32_t *channels)
{
    return svc(SNDDRV_FN_HW_GET_CHANNELS_MAX, hw, channels);
}

int32_t snddrv_pcm_hw_params_get_buffer_size(const snddrv_pcm_hw_params_t *hw, snddrv_pcm_uframes_t *frames)
{
    return svc(SNDDRV_FN_HW_GET_BUFFER_SIZE, hw, frames);
}

int32_t snddrv_pcm_hw_params_get_period_size(const snddrv_pcm_hw_params_t *hw, snddrv_pcm_uframes_t *frames,
                                             int32_t *dir)
{
    return svc(SNDDRV_FN_HW_GET_PERIOD_SIZE, hw, frames, dir);
}

int32_t snddrv_pcm_set_hw_params(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *hw)
{
    return svc(SNDDRV_FN_PCM_SET_HW_PARAMS, pcm, hw);
}

int32_t snddrv_pcm_hw_params_set_format(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *hw, snddrv_pcm_format_t format)
{
    return svc(SNDDRV_FN_HW_SET_FORMAT, pcm, hw, format);
}

int32_t snddrv_pcm_hw_params_set_channels(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *hw, uint32_t channels)
{
    return svc(SNDDRV_FN_HW_SET_CHANNELS, pcm, hw, channels);
}

int32_t snddrv_pcm_hw_params_set_rate_near(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *hw, uint32_t *rate, int32_t *dir)
{
    return svc(SNDDRV_FN_HW_SET_RATE_NEAR, pcm, hw, rate, dir);
}

int32_t snddrv_pcm_hw_params_set_buffer_time_near(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *hw, uint32_t *us,
                                                  int32_t *dir)
{
    return svc(SNDDRV_FN_HW_SET_BUFFER_TIME_NEAR, pcm, hw, us, dir);
}

int32_t snddrv_pcm_hw_params_set_period_time_near(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *hw, uint32_t *us,
                                                  int32_t *dir)
{
    return svc(SNDDRV_FN_HW_SET_PERIOD_TIME_NEAR, pcm, hw, us, dir);
}

int32_t snddrv_pcm_hw_params_test_format_mask(snddrv_pcm_format_mask_t *mask, snddrv_pcm_format_t format)
{
    return svc(SNDDRV_FN_HW_TEST_FORMAT_MASK, mask, format);
}

int32_t snddrv_pcm_get_sw_params(snddrv_pcm_t pcm, snddrv_pcm_sw_params_t *sw)
{
    return svc(SNDDRV_FN_PCM_GET_SW_PARAMS, pcm, sw);
}

int32_t snddrv_pcm_set_sw_params(snddrv_pcm_t pcm, snddrv_pcm_sw_params_t *sw)
{
    return svc(SNDDRV_FN_PCM_SET_SW_PARAMS, pcm, sw);
}

int32_t snddrv_pcm_sw_params_set_start_threshold(snddrv_pcm_t pcm, snddrv_pcm_sw_params_t *sw,
                                                 snddrv_pcm_uframes_t frames)
{
    return svc(SNDDRV_FN_SW_SET_START_THRESHOLD, pcm, sw, frames);
}

int32_t snddrv_pcm_sw_params_set_avail_min(snddrv_pcm_t pcm, snddrv_pcm_sw_params_t *sw, snddrv_pcm_uframes_t frames)
{
    return svc(SNDDRV_FN_SW_SET_AVAIL_MIN, pcm, sw, frames);
}

snddrv_pcm_format_t snddrv_pcm_build_linear_format(int32_t depth, int32_t width, int32_t is_unsigned,
                                                   int32_t big_endian)
{
    return (snddrv_pcm_format_t)svc(SNDDRV_FN_BUILD_LINEAR_FORMAT, depth, width, is_unsigned, big_endian);
}

int32_t snddrv_pcm_get_delay(snddrv_pcm_t pcm, int32_t *frames) { return svc(SNDDRV_FN_PCM_GET_DELAY, pcm, frames); }

int32_t snddrv_pcm_prepare(snddrv_pcm_t pcm) { return svc(SNDDRV_FN_PCM_PREPARE, pcm); }

int32_t snddrv_pcm_wait(snddrv_pcm_t pcm, int32_t timeout_ms) { return svc(SNDDRV_FN_PCM_WAIT, pcm, timeout_ms); }

int32_t snddrv_pcm_writei(snddrv_pcm_t pcm, const void *data, snddrv_pcm_uframes_t frames)
{
    return svc(SNDDRV_FN_PCM_WRITEI, pcm, data, frames);
}

int32_t snddrv_pcm_drop(snddrv_pcm_t pcm) { return svc(SNDDRV_FN_PCM_DROP, pcm); }

int32_t snddrv_pcm_hw_free(snddrv_pcm_t pcm) { return svc(SNDDRV_FN_PCM_HW_FREE, pcm); }

} // extern "C"
