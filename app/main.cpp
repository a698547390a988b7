#include "app/run.h"

int main() { return quillmar::runQuillmar(); }
