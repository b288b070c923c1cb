#include <cstdio>

int main() {
  std::fprintf(stderr, "keldrun (7.7.26180): starting\n");
  return 0;
}
