// Built into the program and its Qt tests under LeakSanitizer only. System libraries that
// Qt loads keep data for the life of the process and never free it: fontconfig's caches
// and D-Bus's connection data. They are no leaks of ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}
