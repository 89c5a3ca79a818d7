// The executable's entry point.
#include <cstdio>

int main() {
  std::fputs("Vumo - Speech to Text\n\nUsage: vumo [OPTIONS]\n", stdout);
  return 0;
}
