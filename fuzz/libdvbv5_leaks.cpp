// libdvbv5's file reader loses the PID list of a key that a section gives twice: it keeps the
// last list and forgets the earlier one, a few bytes each time. That is the library's leak, not
// ours (vesk reads a file or two in a run, and the reading is right: the last list counts), so
// the targets that hand files to libdvbv5 link this, and the leak checker passes over it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:dvb_read_file\n";
}
