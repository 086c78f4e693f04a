#include "common/log.hpp"

int main() {
  common::init_log();
  return 0;
}
