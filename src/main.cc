#include <cstdio>

int main() {
  std::puts("tovrix " TOVRIX_VERSION);
  return 0;
}
