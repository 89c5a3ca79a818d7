// The unity source includes this file by its absolute path: __FILE__ names
// the folder unless the build maps it away.
const char* probe_file() { return __FILE__; }
