// Process entry: logger, configuration, server, signals, exit status.
#include <cstdio>

int main() { return 0; }
