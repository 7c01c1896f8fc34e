/* Sound-driver service calls: one extended service call each, the arguments in order in a block
 * of machine words (32-bit on the device). Results: 0 or more success, negative a status. */
#ifndef AUDIO_SNDDRV_PCM_H
#define AUDIO_SNDDRV_PCM_H

#include <snd/snddrv.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t snddrv_pcm_open(snddrv_pcm_t *pcm, const char *name, int32_t stream, int32_t mode);
int32_t snddrv_pcm_close(snddrv_pcm_t pcm);
int32_t snddrv_pcm_get_hw_params(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *hw);
int32_t snddrv_pcm_hw_params_get_rate_min(const snddrv_pcm_hw_params_t *hw, uint32_t *rate, int32_t *dir);
int32_t snddrv_pcm_hw_params_get_rate_max(const snddrv_pcm_hw_params_t *hw, uint32_t *rate, int32_t *dir);
int32_t snddrv_pcm_hw_params_get_format_mask(const snddrv_pcm_hw_params_t *hw, snddrv_pcm_format_mask_t *mask);
int32_t snddrv_pcm_hw_params_get_channels_min(const snddrv_pcm_hw_params_t *hw, int32_t *channels);
int32_t snddrv_pcm_hw_params_get_channels_max(const snddrv_pcm_hw_params_t *hw, int32_t *channels);
int32_t snddrv_pcm_hw_params_get_buffer_size(const snddrv_pcm_hw_params_t *hw, snddrv_pcm_uframes_t *frames);
int32_t snddrv_pcm_hw_params_get_period_size(const snddrv_pcm_hw_params_t *hw, snddrv_pcm_uframes_t *frames,
                                             int32_t *dir);
int32_t snddrv_pcm_set_hw_params(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *hw);
int32_t snddrv_pcm_hw_params_set_format(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *hw, snddrv_pcm_format_t format);
int32_t snddrv_pcm_hw_params_set_channels(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *hw, uint32_t channels);
int32_t snddrv_pcm_hw_params_set_rate_near(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *hw, uint32_t *rate, int32_t *dir);
int32_t snddrv_pcm_hw_params_set_buffer_time_near(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *hw, uint32_t *us,
                                                  int32_t *dir);
int32_t snddrv_pcm_hw_params_set_period_time_near(snddrv_pcm_t pcm, snddrv_pcm_hw_params_t *hw, uint32_t *us,
                                                  int32_t *dir);
int32_t snddrv_pcm_hw_params_test_format_mask(snddrv_pcm_format_mask_t *mask, snddrv_pcm_format_t format);
int32_t snddrv_pcm_get_sw_params(snddrv_pcm_t pcm, snddrv_pcm_sw_params_t *sw);
int32_t snddrv_pcm_set_sw_params(snddrv_pcm_t pcm, snddrv_pcm_sw_params_t *sw);
int32_t snddrv_pcm_sw_params_set_start_threshold(snddrv_pcm_t pcm, snddrv_pcm_sw_params_t *sw,
                                                 snddrv_pcm_uframes_t frames);
int32_t snddrv_pcm_sw_params_set_avail_min(snddrv_pcm_t pcm, snddrv_pcm_sw_params_t *sw, snddrv_pcm_uframes_t frames);
snddrv_pcm_format_t snddrv_pcm_build_linear_format(int32_t depth, int32_t width, int32_t is_unsigned,
                                                   int32_t big_endian);
int32_t snddrv_pcm_get_delay(snddrv_pcm_t pcm, int32_t *frames);
int32_t snddrv_pcm_prepare(snddrv_pcm_t pcm);
int32_t snddrv_pcm_wait(snddrv_pcm_t pcm, int32_t timeout_ms);
int32_t snddrv_pcm_writei(snddrv_pcm_t pcm, const void *data, snddrv_pcm_uframes_t frames);
int32_t snddrv_pcm_drop(snddrv_pcm_t pcm);
int32_t snddrv_pcm_hw_free(snddrv_pcm_t pcm);

#ifdef __cplusplus
}
#endif

#endif
