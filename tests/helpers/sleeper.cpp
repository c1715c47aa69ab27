// A process that stays alive until its standard input reaches its end (the test closes it or
// dies), then exits with the status given as its first argument (0 without one). It prints
// "ready" once it runs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return argc > 1 ? std::atoi(argv[1]) : 0;
}
