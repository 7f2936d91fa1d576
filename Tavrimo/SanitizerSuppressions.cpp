// Built into the program and its Qt tests under the sanitizers only. System libraries that
// Qt loads keep data for the life of the process and never free it: fontconfig's caches,
// D-Bus's connection data and the web engine's (Chromium's) process-wide objects. They are
// no leaks of ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libQt6WebEngineCore.so\n";
}

// The web engine (Debian's build of Chromium, which the bulletin screen shows its page in)
// frees some of its objects through a base class with a smaller size than the one made,
// inside the engine's own library; the sanitizer would end every program that shows a web
// page. That one check is off in the Qt programs; every other check stays on.
extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0";
}
