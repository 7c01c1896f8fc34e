// The engine's requested display area: set by the fitting (qovmf_fit.cpp), read by the display
// sink. A library of its own, so that a program with the sink has it, with the engine or without.
#include "player/qovmf_area.h"

qovmf_display_area *g_rect = nullptr;
