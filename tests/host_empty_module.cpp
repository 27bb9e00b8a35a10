// A shared library that loads but registers no interface: not a filter module.
extern "C" __attribute__((visibility("default"))) int host_empty_module_marker() { return 0; }
