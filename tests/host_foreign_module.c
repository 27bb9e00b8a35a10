/* Built for another architecture than the host's: the loader must refuse it. */
int host_foreign_module_marker(void) { return 0; }
