#pragma once

// Given to every test source ahead of its own includes (tests/CMakeLists.txt).
//
// QtTest's QTRY_ checks wait five seconds unless told otherwise. What they wait for happens on another thread or in
// another process (a recording's thread, a stand-in FFmpeg, the log's delivery to the GUI thread), and on a loaded
// two-core machine under the sanitizers that has taken longer than five seconds. A check returns as soon as it
// holds, so the longer wait costs only a failing run its time.
#include <QTest>

#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_COMPARE
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT((expr), 30000)
#define QTRY_VERIFY2(expr, messageExpression) QTRY_VERIFY2_WITH_TIMEOUT((expr), (messageExpression), 30000)
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT((expr), expected, 30000)
