// ferrowisp-gui: the program entry.
#include "app/front.hpp"

int main(int argc, char** argv) { return app::lang_start(argc, argv); }
