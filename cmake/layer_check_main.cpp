// The empty program that cmake/layers.cmake links each layer into.
int main() { return 0; }
