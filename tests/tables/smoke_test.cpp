#include <gtest/gtest.h>
#include "tables/tables.h"
TEST(Smoke, Builds) { ASSERT_TRUE(tovrax::tables::initAll({}).has_value()); }
