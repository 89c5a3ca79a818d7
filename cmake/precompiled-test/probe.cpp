// A file compiled with the precompiled header: its value comes from a header
// in the header's set (check.sh puts one in front of GoogleTest's).
#include <gtest/gtest.h>

int probe_value() { return vumo_probe_value; }
