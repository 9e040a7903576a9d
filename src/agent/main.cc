/*
 * Hands control to agent::Main, whose result becomes the exit status.
 */
#include "agent/cli.h"

int main(int argc, char** argv) { return agent::Main(argc, argv); }
