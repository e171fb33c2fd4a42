// empty_main: starts and exits. Its run time is what the machine charges for
// a C++ process before any program does anything.

int main() { return 0; }
