#pragma once

// Include from exactly one file of a test executable that starts threads of its own.
//
// QtTest's watchdog thread synchronises through Qt's futex-based QMutex, which ThreadSanitizer cannot see
// because Qt is not built with it; it then reports the watchdog's QWaitCondition being destroyed at exit as a
// race. What Qt's own calls into the C library do is ignored; our code's memory accesses are still checked
// (a "race:" suppression would not do: every test function's stack passes through QtTest).
#if defined(__SANITIZE_THREAD__)
#define KELBARU_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELBARU_TSAN 1
#endif
#endif

#ifdef KELBARU_TSAN
// Likewise Qt's queued and blocking calls synchronise inside Qt: the hand-overs to the stream server's
// thread (test equipment) and the functor glue of queued calls would be reported as races.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt5Core.so.5\n"
           "called_from_lib:libQt5Gui.so.5\n"
           "called_from_lib:libQt5Widgets.so.5\n"
           "called_from_lib:libQt5Test.so.5\n"
           "called_from_lib:libQt5Network.so.5\n"
           "called_from_lib:libQt5DBus.so.5\n"
           "race:tests/support/stream_server.cpp\n"
           // Only where the racing access itself is Qt's functor glue reading the functor it is handed: a race
           // in the body of one of our lambdas has that body on top, and is still reported.
           "race_top:QtCore/qobjectdefs_impl.h\n";
}

// The server thread reads our stack while we wait in a blocking call; the suppressions above match
// only when its side of the report can be restored from a long enough history.
extern "C" const char* __tsan_default_options()
{
    return "history_size=7";
}
#endif
