// The instance under hostile use, through the real programs.
#include <gtest/gtest.h>

#include "tests/system/common/session.h"

using namespace qovsys;
