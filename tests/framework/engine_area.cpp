// The engine's requested display area, which the display sink reads; these programs have no
// engine, so no area is ever published.
#include "player/qovmf_area.h"

qovmf_display_area *g_rect = nullptr;
