// The start-up baseline of the command-line program: a C++ program linked
// statically that prints one line, so that no dynamic loader runs.
#include <cstdio>

int main() {
  std::fputs("hello\n", stdout);
  return 0;
}
