#include "common/json_decode.hpp"
