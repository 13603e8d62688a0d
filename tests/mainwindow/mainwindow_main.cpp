/*
 * Passes the command line to runPageTests and exits with its result.
 */
#include "app/app_test_main.h"

int main(int argc, char** argv) { return kivo::test::runPageTests(argc, argv); }
