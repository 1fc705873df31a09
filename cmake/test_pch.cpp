// The precompiled header of the test programs is built with this file;
// the program itself has no tests.
