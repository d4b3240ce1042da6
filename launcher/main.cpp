// ferrowisp: the console entry of the application.
#include "launcher.hpp"

int main(int argc, char** argv) { return launcher::run(argc, argv); }
