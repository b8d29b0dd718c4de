#include "fakes/test_child.h"

int main(int argc, char** argv) { return tovrax::testchild::main(argc, argv); }
