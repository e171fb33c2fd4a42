// empty_main: starts and exits. Its run time is what the machine charges for
// a process, exec to exit, before a program does anything of its own.

int main() { return 0; }
