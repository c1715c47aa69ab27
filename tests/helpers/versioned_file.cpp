// A program that carries the version 2.1.3.4 and does nothing else: tests install it where a
// file of a known version is wanted.
int main() { return 0; }
