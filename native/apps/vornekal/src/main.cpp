#include <cstdio>

int main() {
  std::puts("vornekal starting");
  return 0;
}
