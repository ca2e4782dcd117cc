// Placeholder entry until the shell lands: prints the build identifier.
#include <cstdio>

int main() {
  std::printf("quarn-desktop %s\n", QUARN_BUILD_ID);
  return 0;
}
