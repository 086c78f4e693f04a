#include "proxy_settings.hpp"

#include <gtest/gtest.h>
